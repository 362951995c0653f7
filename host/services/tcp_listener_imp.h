// CAsynTcpListener: the stand-in host's IAsynTcpListener over an asio
// acceptor of the service's loop. Used on the loop thread only.
//
// Listen binds (address 0 means the host's local address) with the address
// reuse option, so that a port in TIME_WAIT after a restart can be bound
// again; a port that another socket listens on still answers 10048. Unless
// the network is allowed, a bind outside 127.0.0.0/8 is refused with 10049.
// Each accepted connection becomes a new CAsynTcpSocket, handed over as the
// accept operation's result object.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

#include "host/services/asyn_io_service_core.h"
#include "host/services/host_com_object.h"
#include "platform/host_api/asyn_io_device.h"

namespace kp_host_io {

class CAsynTcpListener final : public host_com_object<IAsynTcpListener>, private shutdown_target {
public:
    static HRESULT create(std::shared_ptr<service_core> core, IAsynTcpListener** out);

    HRESULT QueryInterface(const IID& iid, void** out) override;

    HRESULT Listen(std::uint32_t ipv4, std::uint16_t port, std::int32_t backlog) override;
    HRESULT GetLocalAddress(socket_address* address) override;
    HRESULT Accept(IAsynIoOperation* operation) override;
    HRESULT Close() override;

private:
    struct acceptor_state {
        explicit acceptor_state(asio::io_context& context) : acceptor(context) {}
        asio::ip::tcp::acceptor acceptor;
        bool listening = false;
        bool closed = false;
    };

    explicit CAsynTcpListener(std::shared_ptr<service_core> core);
    ~CAsynTcpListener();

    void close_for_shutdown() override { Close(); }

    std::shared_ptr<service_core> _core;
    std::shared_ptr<acceptor_state> _state;
};

}  // namespace kp_host_io
