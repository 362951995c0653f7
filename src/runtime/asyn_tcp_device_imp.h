// asyn_tcp_device_imp: an asyn_tcp_device over a host TCP socket
// (IAsynTcpSocket), either an accepted connection handed to it or a new
// socket made by the host's asynchronous I/O service.
#pragma once

#include "platform/host_api/asyn_io_service.h"
#include "runtime/asyn_io_device.h"
#include "runtime/tcp_socket_device.h"

class asyn_tcp_device_imp : public tcp_socket_device<asyn_tcp_device> {
public:
    // Wraps `socket` (adding a reference), or makes a new socket when it is
    // null; without a service the device has no socket and every request
    // fails.
    explicit asyn_tcp_device_imp(IAsynTcpSocket* socket = nullptr);
};
