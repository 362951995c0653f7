// Reference counting shared by the host's own COM objects: an interlocked
// count that starts at 1; the Release that brings it to 0 deletes the object.
// Each object answers QueryInterface itself, over its own faces.
#pragma once

#include <atomic>

#include "platform/com/com.h"

template <typename... Faces>
class host_com_object : public Faces... {
public:
    ULONG AddRef() override { return _refs.fetch_add(1) + 1; }
    ULONG Release() override {
        const ULONG left = _refs.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }

    host_com_object(const host_com_object&) = delete;
    host_com_object& operator=(const host_com_object&) = delete;

protected:
    host_com_object() = default;
    virtual ~host_com_object() = default;

private:
    std::atomic<ULONG> _refs{1};
};
