// CStringSetter: the kernel's IStringSetter. It is made for one host call
// that returns a string (usually on the stack), writes what the host assigns
// into the caller's string, and is destroyed after the call.
#pragma once

#include <cstdint>
#include <string>

#include "kp_common/com_utility/unknown_base.h"
#include "platform/host_api/string_setter.h"

class CStringSetter : public CUnknownSingleThread, public IStringSetter {
public:
    // `target` is the caller's string; it is not owned and must outlive the
    // setter's use by the host.
    explicit CStringSetter(std::string* target);

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    // Length 0 empties the target; otherwise the target becomes exactly
    // those characters. A non-zero length with no characters is refused
    // (E_POINTER) and leaves the target as it was; so does a length the
    // kernel cannot hold (E_OUTOFMEMORY).
    HRESULT assign(std::uint32_t length, const char* characters) override;

private:
    std::string* _target;
};
