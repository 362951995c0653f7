// emule_p2p_environment: what a peer protocol handler needs of the kernel
// beyond its own peer: the local identity that its hello announces, the eD2k
// server this client is logged on to, and the peer registry, which hears
// when a handler goes away.
#pragma once

#include <cstdint>

class emule_p2p_peer;
class emule_p2p_tcp_handler;

class emule_p2p_environment {
public:
    virtual ~emule_p2p_environment() = default;

    // The local identity; null while there is none (its fields then count
    // as 0).
    virtual const emule_p2p_peer* get_local_peer() = 0;
    // The server's IPv4 (network byte order) and port; false, with both 0,
    // when this client is not logged on.
    virtual bool get_logged_on_server(std::uint32_t& ip, std::uint16_t& port) = 0;
    // `handler` is being destroyed.
    virtual void on_handler_gone(emule_p2p_tcp_handler* handler) = 0;
};
