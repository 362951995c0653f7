// kademlia_socket_handler: the Kad node's UDP socket on the host's
// asynchronous I/O service: one reusable receive of 8192 bytes (a longer
// datagram completes the receive with an error and is not delivered), one
// operation per send, and the node's 1000 ms timer (id 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "runtime/asyn_io_handler.h"
#include "runtime/asyn_udp_device.h"
#include "runtime/timeout_handler.h"

// Sends one datagram; the address is IPv4 in network order. False when the
// host refuses (the datagram is dropped).
class kademlia_datagram_sender {
public:
    virtual ~kademlia_datagram_sender() = default;
    virtual bool send_datagram(std::uint32_t ip, std::uint16_t port, std::string_view bytes) = 0;
};

// What the socket hands to its owner (the Kad node).
class kademlia_socket_events {
public:
    virtual ~kademlia_socket_events() = default;
    // A received datagram (sender IPv4 in network order); null data with a
    // length past the buffer for a datagram that was too long.
    virtual void on_datagram(const std::uint8_t* data, std::size_t length, std::uint32_t ip, std::uint16_t port) = 0;
    virtual void on_tick() = 0;
    // False once the owner has stopped: no receive is armed again.
    virtual bool wants_datagrams() const = 0;
};

class kademlia_socket_handler : public asyn_io_handler, public timeout_handler, public kademlia_datagram_sender {
public:
    static constexpr std::uint32_t timer_tick = 0;
    // The host's code for a datagram longer than the receive window.
    static constexpr std::uint32_t error_message_size = 10040;
    static constexpr std::uint32_t receive_size = 8192;

    explicit kademlia_socket_handler(kademlia_socket_events& owner);
    ~kademlia_socket_handler() override;

    // Binds to `port`, port + 1, ... (`attempts` ports); the bound port, or
    // 0 when none binds.
    std::uint16_t bind(std::uint16_t port, std::uint16_t attempts);
    // Arms the receive; false when the host refuses it.
    bool post_receive();
    bool is_receive_armed() const { return _receive_armed; }
    void close();

    bool send_datagram(std::uint32_t ip, std::uint16_t port, std::string_view bytes) override;

    void on_complete(asyn_io_operation* operation) override;
    void on_timer(std::uint32_t timer_id) override;

private:
    kademlia_socket_events& _owner;
    std::unique_ptr<asyn_udp_device> _device_ptr;
    asyn_io_operation* _receive_ptr = nullptr;
    bool _receive_armed = false;
};
