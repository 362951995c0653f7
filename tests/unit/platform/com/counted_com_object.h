// counted_com_object: the IUnknown part of a test's COM stand-in that the
// test itself owns and whose references it checks. It answers IUnknown and
// `own_iid` with its one face and counts the references in `refs` (1 at
// first, the test's own); a count that falls to 0 deletes nothing.
#pragma once

#include "platform/com/com.h"

template <class interface_type, const IID& own_iid>
class counted_com_object : public interface_type {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == own_iid || iid == IID_IUnknown) {
            AddRef();
            *out = static_cast<interface_type*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }

    ULONG refs = 1;
};
