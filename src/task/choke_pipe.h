// choke_pipe: the COM object that the host's choke service sees for one
// peer's upload (IChokePipe). It answers QueryInterface for IChokePipe and
// IUnknown; its derived class (emule_upload_pipe) implements the slots.
// Kernel thread only.
#pragma once

#include "kp_common/com_utility/unknown_base.h"
#include "platform/host_api/choke_service.h"

class choke_pipe : public CUnknownSingleThread, public IChokePipe {
public:
    choke_pipe() : CUnknownSingleThread("choke_pipe") {}
    ~choke_pipe() override = default;

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    // Slots 6, 7, 9, 16 and 28 give the same constants for every pipe.
    HRESULT QueryValue6(std::uint32_t* value) override;
    HRESULT QueryValue7(std::uint32_t* value) override;
    HRESULT QueryValue9(std::uint32_t* value) override;
    HRESULT QueryFlag16() override { return S_FALSE; }
    HRESULT QueryValue28(std::uint32_t* value) override;

    // The face handed to the choke service (not referenced for the caller).
    IChokePipe* choke_face() { return this; }
};
