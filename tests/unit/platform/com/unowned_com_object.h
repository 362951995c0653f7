// unowned_com_object: the IUnknown part of a test's COM stand-in that the
// test itself owns (on the stack or as a member). It answers no interface,
// and its reference count never reaches zero, so the code under test may
// add and release references as it likes without deleting it.
#pragma once

#include "platform/com/com.h"

template <class interface_type>
class unowned_com_object : public interface_type {
public:
    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
};
