/*
 * Queries the host's transfer layer along two routes: the class methods use the pointer their
 * holder keeps, while the free functions fetch the layer for one call through
 * fetched_transfer_layer, whose destructor releases it. Failures become 0, false, null or an empty
 * string, so callers see no HRESULT. Only the peer id is kept between calls, under g_peer_id_lock,
 * until forget_local_peer_id empties it.
 */
#include "plugin/p2p_transfer_layer.h"

#include <mutex>

#include "kp_common/com_utility/string_setter.h"
#include "plugin/qv_interface_manager.h"

namespace {

// The peer id as last fetched; several threads may ask at once, so the copy
// is guarded.
std::mutex g_peer_id_lock;
std::string g_peer_id;

// The transfer layer, fetched anew and released by the destructor.
class fetched_transfer_layer {
public:
    fetched_transfer_layer() {
        if (qv_interface_manager* manager = qv_interface_manager::instance())
            manager->get_p2p_transfer_layer(&_layer_ptr);
    }
    ~fetched_transfer_layer() {
        if (_layer_ptr != nullptr) _layer_ptr->Release();
    }
    fetched_transfer_layer(const fetched_transfer_layer&) = delete;
    fetched_transfer_layer& operator=(const fetched_transfer_layer&) = delete;

    IP2pTransferLayer* operator->() const { return _layer_ptr; }
    explicit operator bool() const { return _layer_ptr != nullptr; }

private:
    IP2pTransferLayer* _layer_ptr = nullptr;
};

}  // namespace

std::uint32_t p2p_transfer_layer::get_local_ip() const {
    std::uint32_t ipv4 = 0;
    if (_service_ptr != nullptr && FAILED(_service_ptr->GetLocalIp(&ipv4))) ipv4 = 0;
    return ipv4;
}

IP2pConnection* p2p_transfer_layer::connect(std::string_view peer_id, std::uint8_t capability) {
    IP2pTransferLayer* layer = service();
    // The size is passed as 32 bits; without this check 4294967296 would become 0.
    if (layer == nullptr || peer_id.size() > 0xFFFFFFFFu) return nullptr;
    IP2pConnection* connection = nullptr;
    // A connection handed out along with a failure code is released here, so the caller gets null
    // and owes nothing.
    if (FAILED(layer->Connect(static_cast<std::uint32_t>(peer_id.size()), peer_id.data(), capability, &connection)) &&
        connection != nullptr) {
        connection->Release();
        connection = nullptr;
    }
    return connection;
}

std::string get_local_peer_id() {
    {
        std::lock_guard<std::mutex> guard(g_peer_id_lock);
        if (!g_peer_id.empty()) return g_peer_id;
    }
    // The host is called with the lock free, so several threads may fetch at the same time.
    fetched_transfer_layer layer;
    if (!layer) return std::string();
    std::string fetched;
    {
        CStringSetter setter(&fetched);
        // The setter may have written before the call failed; clearing keeps such text out of the
        // shared copy.
        if (FAILED(layer->GetLocalPeerId(&setter))) fetched.clear();
    }
    std::lock_guard<std::mutex> guard(g_peer_id_lock);
    // The first id stored wins, and threads that fetched at once return that one. An empty result
    // leaves the copy empty, so the next call fetches again.
    if (g_peer_id.empty()) g_peer_id = fetched;
    return g_peer_id;
}

bool read_local_peer_id(std::string& out) {
    out = get_local_peer_id();
    return !out.empty();
}

void forget_local_peer_id() {
    std::lock_guard<std::mutex> guard(g_peer_id_lock);
    g_peer_id.clear();
}

std::uint32_t get_local_ip() {
    fetched_transfer_layer layer;
    std::uint32_t ipv4 = 0;
    if (layer && FAILED(layer->GetLocalIp(&ipv4))) ipv4 = 0;
    return ipv4;
}

std::uint32_t get_public_ip() {
    fetched_transfer_layer layer;
    std::uint32_t ipv4 = 0;
    if (layer && FAILED(layer->GetPublicIp(&ipv4))) ipv4 = 0;
    return ipv4;
}

std::uint16_t get_listen_port() {
    fetched_transfer_layer layer;
    std::uint16_t port = 0;
    if (layer && FAILED(layer->GetListenPort(&port))) port = 0;
    return port;
}

bool is_firewalled() {
    fetched_transfer_layer layer;
    // S_FALSE is a success code too, so SUCCEEDED would take a no for a yes.
    return layer && layer->IsFirewalled() == S_OK;
}

std::uint32_t get_network_type() {
    fetched_transfer_layer layer;
    std::uint32_t type = 0;
    if (layer && FAILED(layer->GetNetworkType(&type))) type = 0;
    return type;
}

bool get_mapped_address(std::uint32_t& ipv4, std::uint16_t& port) {
    ipv4 = 0;
    port = 0;
    fetched_transfer_layer layer;
    if (!layer) return false;
    // Any other code, S_FALSE included, counts as no mapping, and the outs are cleared again in
    // case the call wrote them.
    if (layer->GetMappedAddress(&ipv4, &port) == S_OK) return true;
    ipv4 = 0;
    port = 0;
    return false;
}

std::uint32_t get_network_state() {
    fetched_transfer_layer layer;
    std::uint32_t state = 0;
    if (layer && FAILED(layer->GetNetworkState(&state))) state = 0;
    return state;
}
