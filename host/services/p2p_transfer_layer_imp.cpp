#include "host/services/p2p_transfer_layer_imp.h"

#include <atomic>
#include <random>

#include "host/services/host_log.h"
#include "host/services/value_store.h"
#include "platform/host_api/string_setter.h"

namespace {

constexpr std::string_view host_section = "host";
constexpr std::size_t peer_id_length = 32;

bool is_peer_id(const std::string& text) {
    if (text.size() != peer_id_length) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string make_peer_id() {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::random_device source;
    std::string id;
    while (id.size() < peer_id_length) {
        std::uint32_t word = source();
        for (int i = 0; i < 8 && id.size() < peer_id_length; ++i, word >>= 4) id.push_back(digits[word & 0xF]);
    }
    return id;
}

class CP2pTransferLayer final : public IP2pTransferLayer {
public:
    explicit CP2pTransferLayer(transfer_layer_config config) : _config(std::move(config)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IP2pTransferLayer) {
            AddRef();
            *out = static_cast<IP2pTransferLayer*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return _refs.fetch_add(1) + 1; }
    ULONG Release() override {
        const ULONG left = _refs.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }

    HRESULT reserved_3() override { return E_NOTIMPL; }
    // No listener yet: nobody can connect in.
    HRESULT IsFirewalled() override { return S_OK; }
    HRESULT reserved_5() override { return E_NOTIMPL; }
    HRESULT GetLocalIp(std::uint32_t* ipv4) override { return answer(ipv4, _config.local_ipv4); }
    HRESULT GetPublicIp(std::uint32_t* ipv4) override { return answer(ipv4, _config.public_ipv4); }
    HRESULT GetListenPort(std::uint16_t* port) override { return answer(port, _config.listen_port); }
    HRESULT GetNetworkType(std::uint32_t* type) override { return answer(type, _config.network_type); }
    HRESULT reserved_10() override { return E_NOTIMPL; }
    HRESULT GetLocalPeerId(IStringSetter* peer_id) override {
        if (peer_id == nullptr) return E_POINTER;
        peer_id->assign(static_cast<std::uint32_t>(_config.peer_id.size()), _config.peer_id.data());
        return S_OK;
    }
    HRESULT reserved_12() override { return E_NOTIMPL; }
    HRESULT GetMappedAddress(std::uint32_t* ipv4, std::uint16_t* port) override {
        if (ipv4 != nullptr) *ipv4 = 0;
        if (port != nullptr) *port = 0;
        return E_FAIL;
    }
    HRESULT GetNetworkState(std::uint32_t* state) override { return answer(state, std::uint32_t{0}); }

    HRESULT RegisterAcceptor(IP2pConnectionAcceptor*) override {
        host_log::write("transfer layer: RegisterAcceptor refused (no listener in this host yet)");
        return E_NOTIMPL;
    }
    HRESULT UnregisterAcceptor(IP2pConnectionAcceptor*) override { return E_NOTIMPL; }
    HRESULT Connect(std::uint32_t, const char*, std::uint8_t, IP2pConnection** out) override {
        if (out != nullptr) *out = nullptr;
        host_log::write("transfer layer: Connect refused (no peer connections in this host yet)");
        return E_NOTIMPL;
    }

private:
    ~CP2pTransferLayer() = default;

    template <typename Value>
    static HRESULT answer(Value* out, Value value) {
        if (out == nullptr) return E_POINTER;
        *out = value;
        return S_OK;
    }

    std::atomic<ULONG> _refs{1};
    const transfer_layer_config _config;
};

}  // namespace

transfer_layer_config read_transfer_layer_config(std::uint32_t ipv4, const value_store& settings, value_store& stats) {
    transfer_layer_config config;
    config.local_ipv4 = ipv4;
    config.public_ipv4 = ipv4;
    config.listen_port = default_listen_port;
    std::int64_t port = 0;
    if (SUCCEEDED(settings.get_int(host_section, "listen_port", port)) && port > 0 && port <= 65535)
        config.listen_port = static_cast<std::uint16_t>(port);
    if (FAILED(stats.get_string(host_section, "peer_id", config.peer_id)) || !is_peer_id(config.peer_id)) {
        config.peer_id = make_peer_id();
        stats.set_string(host_section, "peer_id", config.peer_id);
    }
    return config;
}

HRESULT create_p2p_transfer_layer(const transfer_layer_config& config, IP2pTransferLayer** out) {
    if (out == nullptr) return E_POINTER;
    *out = new CP2pTransferLayer(config);
    return S_OK;
}
