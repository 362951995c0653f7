/*
 * Links the host's transfer layer to the connection manager: start registers the object, Claim
 * judges a connection by its first bytes, and Accept passes it on. _manager decides whether Accept
 * does anything, while _registered pairs each registration with one removal.
 */
#include "task/p2p_acceptor.h"

#include "kp_common/com_utility/query_interface.h"
#include "task/emule_connection_manager.h"

CP2pAcceptor::CP2pAcceptor(IP2pTransferLayer* transfer_layer)
    : CUnknownSingleThread("CP2pAcceptor"), _transfer_layer(transfer_layer) {
    // Held until the destructor, so stop can still unregister and start can be called again.
    if (_transfer_layer != nullptr) _transfer_layer->AddRef();
}

CP2pAcceptor::~CP2pAcceptor() {
    if (_transfer_layer != nullptr) _transfer_layer->Release();
}

HRESULT CP2pAcceptor::start(emule_connection_manager* manager) {
    _manager = manager;
    if (_transfer_layer != nullptr && !_registered)
        _registered = SUCCEEDED(_transfer_layer->RegisterAcceptor(static_cast<IP2pConnectionAcceptor*>(this)));
    // A failed registration isn't reported; _registered stays false, so another start tries again.
    return S_OK;
}

HRESULT CP2pAcceptor::stop() {
    if (_transfer_layer != nullptr && _registered)
        _transfer_layer->UnregisterAcceptor(static_cast<IP2pConnectionAcceptor*>(this));
    _registered = false;
    _manager = nullptr;
    return S_OK;
}

bool CP2pAcceptor::is_emule_stream(const std::uint8_t* bytes, std::uint32_t length) {
    if (bytes == nullptr || length == 0) return false;
    if (bytes[0] == protocol_edonkey || bytes[0] == protocol_emule || bytes[0] == protocol_packed) return true;
    if (length < 4) return false;
    const std::uint32_t word = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                               (static_cast<std::uint32_t>(bytes[2]) << 16) |
                               (static_cast<std::uint32_t>(bytes[3]) << 24);
    // In effect the third or fourth byte must be nonzero: 01 00 01 00 reads as 65537 and passes,
    // 01 02 00 00 reads as 513 and doesn't.
    return word > obfuscated_word_floor;
}

HRESULT CP2pAcceptor::QueryInterface(const IID& iid, void** out) {
    return query_interface(static_cast<IP2pConnectionAcceptor*>(this), iid, out,
                           {{IID_IP2pConnectionAcceptor, static_cast<IP2pConnectionAcceptor*>(this)}});
}

HRESULT CP2pAcceptor::GetSniffLength(std::uint32_t* length) {
    if (length == nullptr) return E_POINTER;
    *length = sniff_length;
    return S_OK;
}

HRESULT CP2pAcceptor::Claim(const std::uint8_t* bytes, std::uint32_t length) {
    return is_emule_stream(bytes, length) ? S_OK : S_FALSE;
}

HRESULT CP2pAcceptor::Accept(IP2pConnection* connection) {
    // After stop the connection is ignored, yet the answer is still S_OK.
    if (_manager != nullptr && connection != nullptr) _manager->add_incoming_peer(connection);
    return S_OK;
}
