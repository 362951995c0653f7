// CAsynTcpSocket: the stand-in host's IAsynTcpSocket over an asio TCP
// socket of the service's loop. Used on the loop thread only.
//
// Connect takes a dotted address or a host name (resolved as
// dns_resolver_imp.h says; a name that needs DNS is looked up on the
// resolver thread) and refuses, with error 10051, every address the policy
// does not allow, names included, before anything leaves the host. A failed
// connect leaves the socket closed, so Connect may be called again.
//
// The asio socket lives in a state shared with the handlers in flight, so
// releasing the COM object with requests pending is safe: it closes the
// socket and those requests end unseen (their completions go to operations
// that the kernel closes before releasing them).
//
// A connected socket (made by Connect, or wrapped) sends with TCP_NODELAY:
// each send is one whole packet, which goes out at once.
#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/services/asyn_io_service_core.h"
#include "platform/host_api/asyn_io_device.h"

namespace kp_host_io {

class CAsynIoOperation;

class CAsynTcpSocket final : public IAsynTcpSocket, private shutdown_target {
public:
    static HRESULT create(std::shared_ptr<service_core> core, IAsynTcpSocket** out);
    // A connected socket of the service's io_context; the first receives
    // deliver `replay` first.
    static HRESULT wrap(std::shared_ptr<service_core> core, asio::ip::tcp::socket socket, std::string replay,
                        IAsynTcpSocket** out);

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT Receive(IAsynIoOperation* operation) override;
    HRESULT Send(IAsynIoOperation* operation) override;
    HRESULT ReceiveAll(IAsynIoOperation* operation) override;
    HRESULT SendAll(IAsynIoOperation* operation) override;
    HRESULT Close() override;

    HRESULT Connect(IAsynIoOperation* operation, std::uint32_t host_length, const char* host, std::uint16_t port,
                    std::uint32_t flags) override;
    HRESULT GetLocalAddress(socket_address* address) override;
    HRESULT GetRemoteAddress(socket_address* address) override;
    HRESULT SetOption1(std::uint32_t value) override;
    HRESULT SetOption2(std::uint32_t value) override;
    HRESULT ReceiveFrom(IAsynIoOperation* operation) override;
    HRESULT SendTo(IAsynIoOperation* operation) override;

private:
    struct stream_state {
        explicit stream_state(asio::ip::tcp::socket s) : socket(std::move(s)) {}
        asio::ip::tcp::socket socket;
        std::string replay;
        bool closed = false;
        bool connecting = false;
    };

    CAsynTcpSocket(std::shared_ptr<service_core> core, asio::ip::tcp::socket socket, std::string replay);
    ~CAsynTcpSocket();

    void close_for_shutdown() override { Close(); }
    HRESULT start_receive(IAsynIoOperation* operation, bool whole_window);
    HRESULT start_send(IAsynIoOperation* operation);
    static void connect_to(const std::shared_ptr<service_core>& core, const std::shared_ptr<stream_state>& state,
                           CAsynIoOperation* operation, std::uint32_t error,
                           const std::vector<std::uint32_t>& addresses, std::uint16_t port);

    std::atomic<ULONG> _refs{1};
    std::shared_ptr<service_core> _core;
    std::shared_ptr<stream_state> _state;
};

// Fills a socket address record from an asio endpoint.
void fill_socket_address(const asio::ip::address& address, std::uint16_t port, socket_address* out);

}  // namespace kp_host_io
