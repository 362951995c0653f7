// asyn_udp_device: an asyn_io_device over a host UDP socket
// (IAsynUdpSocket), with the port it is bound to (0 until bound). The peer
// of a datagram to send is set on the operation by its owner; a receive
// leaves the sender there.
#pragma once

#include <cstdint>

#include "platform/host_api/asyn_io_service.h"
#include "runtime/asyn_io_device.h"

class asyn_udp_device : public asyn_io_device {
public:
    // Wraps `socket` (adding a reference), or makes a new socket when it is
    // null.
    explicit asyn_udp_device(IAsynUdpSocket* socket = nullptr);
    ~asyn_udp_device() override;

    asyn_udp_device(const asyn_udp_device&) = delete;
    asyn_udp_device& operator=(const asyn_udp_device&) = delete;

    bool receive(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) override;
    bool receive_all(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) override;
    bool send(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) override;
    bool send_all(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) override;
    void close() override;

    // Binds to `port` (0 lets the host choose). True when bound; the port
    // is remembered then and stays as it was otherwise.
    bool bind(std::uint16_t port);
    std::uint16_t get_port() const { return _port; }

    IAsynUdpSocket* socket() const { return _socket_ptr; }

private:
    IAsynUdpSocket* _socket_ptr = nullptr;
    std::uint16_t _port = 0;
};
