// CAsynUdpSocket: the stand-in host's IAsynUdpSocket over an asio UDP
// socket of the service's loop. Used on the loop thread only.
//
// Bind uses the host's local address (host_io_service::local_address). A
// send goes to the operation's peer address (10039 when none was set, 10051
// when the policy does not allow it); a socket that sends before any Bind is
// bound to a port of the system's choice first. A receive delivers one
// datagram and its sender; a datagram longer than the window completes the
// receive with 10040 (message too long) and no bytes, and is dropped. Bind
// sets no SO_REUSEADDR: a port that another socket holds answers 10048.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>

#include "host/services/asyn_io_service_core.h"
#include "host/services/host_com_object.h"
#include "platform/host_api/asyn_io_device.h"

namespace kp_host_io {

class CAsynIoOperation;

class CAsynUdpSocket final : public host_com_object<IAsynUdpSocket>, private shutdown_target {
public:
    static HRESULT create(std::shared_ptr<service_core> core, IAsynUdpSocket** out);

    HRESULT QueryInterface(const IID& iid, void** out) override;

    HRESULT Receive(IAsynIoOperation* operation) override;
    HRESULT Send(IAsynIoOperation* operation) override;
    HRESULT ReceiveAll(IAsynIoOperation* operation) override;
    HRESULT SendAll(IAsynIoOperation* operation) override;
    HRESULT Close() override;

    HRESULT Bind(std::uint16_t port) override;

private:
    struct datagram_state {
        explicit datagram_state(asio::io_context& context) : socket(context) {}
        asio::ip::udp::socket socket;
        asio::ip::udp::endpoint sender;
        bool closed = false;
    };

    explicit CAsynUdpSocket(std::shared_ptr<service_core> core);
    ~CAsynUdpSocket();

    void close_for_shutdown() override { Close(); }
    HRESULT open_and_bind(std::uint16_t port);
    static void receive_one(const std::shared_ptr<datagram_state>& state, CAsynIoOperation* operation);

    std::shared_ptr<service_core> _core;
    std::shared_ptr<datagram_state> _state;
};

}  // namespace kp_host_io
