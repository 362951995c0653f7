// asyn_tcp_device_imp: an asyn_tcp_device over a host TCP socket
// (IAsynTcpSocket), either an accepted connection handed to it or a new
// socket made by the host's asynchronous I/O service.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/host_api/asyn_io_service.h"
#include "runtime/asyn_io_device.h"

class asyn_tcp_device_imp : public asyn_tcp_device {
public:
    // Wraps `socket` (adding a reference), or makes a new socket when it is
    // null; without a service the device has no socket and every request
    // fails.
    explicit asyn_tcp_device_imp(IAsynTcpSocket* socket = nullptr);
    ~asyn_tcp_device_imp() override;

    asyn_tcp_device_imp(const asyn_tcp_device_imp&) = delete;
    asyn_tcp_device_imp& operator=(const asyn_tcp_device_imp&) = delete;

    bool receive(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) override;
    bool receive_all(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) override;
    bool send(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) override;
    bool send_all(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) override;
    void close() override;

    bool connect(std::string_view host, std::uint16_t port, asyn_io_operation* operation, std::uint32_t flags) override;
    bool set_option2(std::uint32_t value) override;
    bool set_option1(std::uint32_t value) override;
    bool get_local_address(socket_address& address) override;
    bool get_remote_address(socket_address& address) override;
    IAsynTcpSocket* query_socket_interface() override;

    // The wrapped socket (not referenced for the caller); null when none.
    IAsynTcpSocket* socket() const { return _socket_ptr; }

private:
    IAsynTcpSocket* _socket_ptr = nullptr;
};
