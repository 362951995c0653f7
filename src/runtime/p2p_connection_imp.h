// p2p_connection: an asyn_tcp_device over an outgoing connection of the
// host's transfer layer, with the connection's own controls; and
// p2p_connection_imp, the device over the host's IP2pConnection. The
// stream requests go to the connection's socket face (IAsynTcpSocket).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/host_api/p2p_transfer_layer.h"
#include "runtime/asyn_io_device.h"
#include "runtime/tcp_socket_device.h"

class p2p_connection : public asyn_tcp_device {
public:
    // Receives into the window through the connection itself (the same
    // stream as receive).
    virtual bool receive_through_connection(asyn_io_operation* operation, std::uint32_t length,
                                            std::uint32_t offset) = 0;
    // Sets the send time-out (the host's unit); true when the host took it.
    virtual bool set_timeout(std::uint32_t timeout) = 0;
    // True while the connection is connected.
    virtual bool is_connected() = 0;
    // The send time-out; 0 when none is set or the host does not say.
    virtual std::uint32_t get_timeout() = 0;
    // Three operations without meaning of their own here: they answer 0,
    // -1 and nothing.
    virtual std::int32_t reserved_value() = 0;
    virtual std::int32_t reserved_result() = 0;
    virtual void reserved_notice() = 0;
};

class p2p_connection_imp : public tcp_socket_device<p2p_connection> {
public:
    // Wraps `connection` (adding a reference) and its socket face.
    explicit p2p_connection_imp(IP2pConnection* connection);
    ~p2p_connection_imp() override;

    bool receive_through_connection(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) override;
    bool set_timeout(std::uint32_t timeout) override;
    bool is_connected() override;
    std::uint32_t get_timeout() override;
    std::int32_t reserved_value() override { return 0; }
    std::int32_t reserved_result() override { return -1; }
    void reserved_notice() override {}

    IP2pConnection* connection() const { return _connection_ptr; }

private:
    IP2pConnection* _connection_ptr = nullptr;
};
