// asyn_tcp_listener: the kernel's TCP listener over a host listener
// (IAsynTcpListener). An accept completes on its operation's handler; the
// new connection is the operation's result object.
#pragma once

#include <cstdint>

#include "platform/host_api/asyn_io_service.h"
#include "runtime/asyn_io_operation.h"

class asyn_tcp_listener {
public:
    // Wraps `listener` (adding a reference), or makes a new one when it is
    // null.
    explicit asyn_tcp_listener(IAsynTcpListener* listener = nullptr);
    virtual ~asyn_tcp_listener();

    asyn_tcp_listener(const asyn_tcp_listener&) = delete;
    asyn_tcp_listener& operator=(const asyn_tcp_listener&) = delete;

    // Binds to (`ipv4` in network byte order, 0 for the host's address;
    // `port`, 0 lets the host choose) and listens.
    bool listen(std::uint32_t ipv4, std::uint16_t port, std::int32_t backlog);
    // The bound address; false before listen.
    bool get_local_address(socket_address& address);
    // Waits for one connection on `operation`.
    bool accept(asyn_io_operation* operation);
    // Stops listening: a pending accept completes with error 995.
    void close();

    // The connection that the completed accept on `operation` produced,
    // referenced for the caller; null when there is none.
    static IAsynTcpSocket* get_accepted_socket(asyn_io_operation* operation);

    IAsynTcpListener* listener() const { return _listener_ptr; }

private:
    IAsynTcpListener* _listener_ptr = nullptr;
};
