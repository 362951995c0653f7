// CResource: the IResource face of one eMule peer, as the host's range
// dispatcher sees it. Every slot forwards to the peer's matching resource
// operation. The peer makes it on first request and keeps one reference;
// when the peer goes it detaches the object, so a reference the host still
// holds answers E_FAIL (or S_FALSE for answers) from then on. Kernel thread
// only.
#pragma once

#include "kp_common/com_utility/unknown_base.h"
#include "platform/host_api/resource.h"

class emule_peer;

class CResource : public CUnknownSingleThread, public IResource {
public:
    explicit CResource(emule_peer* peer);

    emule_peer* get_peer() const { return _peer; }
    // The peer is gone: later calls reach no one.
    void detach() { _peer = nullptr; }

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    HRESULT GetDataPipe(IDataPipe** pipe) override;
    HRESULT CloseDataPipe(IDataPipe* pipe) override;
    HRESULT QueryValue5(std::uint32_t* value) override;
    HRESULT QueryValue6(std::uint32_t* value) override;
    HRESULT GetKind(std::uint32_t* kind) override;
    HRESULT GetAddressText(IStringSetter* setter) override;
    HRESULT GetUrl(IStringSetter* setter) override;
    HRESULT QueryFlag10() override;
    HRESULT QueryFlag11() override;
    HRESULT QueryValue12(std::int32_t* value) override;
    HRESULT QueryValue13(std::int32_t* value) override;
    HRESULT GetTimeout(std::uint32_t* timeout_ms) override;
    HRESULT QueryValue15(std::int32_t* value) override;
    HRESULT Mark() override;
    HRESULT IsMarked() override;
    HRESULT QueryFlag18() override;
    HRESULT NextSequence(std::uint32_t* sequence) override;
    HRESULT QueryValues20(std::uint64_t* first, std::uint64_t* second) override;

private:
    emule_peer* _peer;
};
