// asyn_io_device: the kernel's asynchronous device (receive, send, close on
// a host I/O object), and asyn_tcp_device, which adds what a TCP stream
// has: connect, two socket options, local and remote addresses and its host
// socket face.
//
// Every request runs on an asyn_io_operation whose buffer holds the bytes:
// `length` bytes at `offset` in the buffer are received into or sent. A
// window that does not lie inside the buffer is refused before anything
// starts. A request that starts answers true and completes later on the
// operation's handler (on_complete), at most once; one that does not start
// answers false and never completes.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/host_api/asyn_io_device.h"
#include "runtime/asyn_io_operation.h"

class asyn_io_device {
public:
    virtual ~asyn_io_device() = default;

    // Completes when some bytes have arrived (on TCP, 0 bytes and no error:
    // the peer closed).
    virtual bool receive(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) = 0;
    // Completes when the whole window is filled, or the peer closed first.
    virtual bool receive_all(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) = 0;
    virtual bool send(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) = 0;
    virtual bool send_all(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) = 0;
    // Pending requests complete with error 995.
    virtual void close() = 0;
};

class asyn_tcp_device : public asyn_io_device {
public:
    // Connects to `host` (a dotted IPv4 address or a host name) at `port`;
    // `flags` pass through to the host.
    virtual bool connect(std::string_view host, std::uint16_t port, asyn_io_operation* operation,
                         std::uint32_t flags) = 0;
    // The host's two socket options, passed through (host socket slots 12
    // and 11).
    virtual bool set_option2(std::uint32_t value) = 0;
    virtual bool set_option1(std::uint32_t value) = 0;
    // The addresses of a connected socket: port at byte 2 and IPv4 address
    // at byte 4, both in network byte order. True when the host gave one.
    virtual bool get_local_address(socket_address& address) = 0;
    virtual bool get_remote_address(socket_address& address) = 0;
    // The host socket face, referenced for the caller; null when none.
    virtual IAsynTcpSocket* query_socket_interface() = 0;
};

// The request forms shared by the devices: the window is set, then the host
// request starts, and the operation's state becomes `state`.
namespace asyn_io_device_detail {

template <typename Request>
bool start_request(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset, std::int32_t state,
                   Request&& request) {
    if (operation == nullptr || !operation->set_window(offset, length)) return false;
    if (FAILED(request(operation->host_operation()))) return false;
    operation->set_state(state);
    return true;
}

}  // namespace asyn_io_device_detail
