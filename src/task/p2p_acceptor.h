// CP2pAcceptor: the kernel's acceptor of incoming connections. The host's
// transfer layer offers it the first bytes of every new connection; it
// claims those that start like eMule peer traffic (a plain eD2k or eMule
// header, or an obfuscation handshake) and hands each claimed connection to
// the connection manager, which makes a new peer over it.
//
// Between stop and start no connection is taken. Calls come on the kernel
// thread; accept hands the connection on directly, without posting it.
#pragma once

#include <cstdint>

#include "kp_common/com_utility/unknown_base.h"
#include "platform/host_api/p2p_transfer_layer.h"

class emule_connection_manager;

class CP2pAcceptor : public CUnknownSingleThread, public IP2pConnectionAcceptor {
public:
    // The first bytes of a connection that claim looks at.
    static constexpr std::uint32_t sniff_length = 20;
    // The protocol bytes of plain peer traffic.
    static constexpr std::uint8_t protocol_edonkey = 0xE3;
    static constexpr std::uint8_t protocol_emule = 0xC5;
    static constexpr std::uint8_t protocol_packed = 0xD4;
    // An obfuscation handshake starts with a random marker and key whose
    // first little-endian word is above this.
    static constexpr std::uint32_t obfuscated_word_floor = 0xFFFF;

    // Keeps a reference to `transfer_layer` (may be null: nothing is
    // registered then).
    explicit CP2pAcceptor(IP2pTransferLayer* transfer_layer);
    ~CP2pAcceptor() override;

    // Remembers the manager and registers with the transfer layer. 0.
    HRESULT start(emule_connection_manager* manager);
    // Unregisters and forgets the manager. 0.
    HRESULT stop();
    bool is_started() const { return _manager != nullptr; }

    // Whether a connection whose first `length` bytes are `bytes` is an
    // eMule peer's: the first byte is 0xE3, 0xC5 or 0xD4, or, with four
    // bytes or more, the first four read as a little-endian word exceed
    // 0xFFFF. With fewer than four bytes the first byte decides alone.
    static bool is_emule_stream(const std::uint8_t* bytes, std::uint32_t length);

    // IUnknown
    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    // IP2pConnectionAcceptor
    HRESULT GetSniffLength(std::uint32_t* length) override;
    HRESULT Claim(const std::uint8_t* bytes, std::uint32_t length) override;
    HRESULT Accept(IP2pConnection* connection) override;

private:
    IP2pTransferLayer* _transfer_layer;
    emule_connection_manager* _manager = nullptr;
    bool _registered = false;
};
