// emule_p2p_environment: what a peer protocol handler needs of the kernel
// beyond its own peer: the local identity that its hello announces, the eD2k
// server this client is logged on to, and the peer registry, which hears
// when a handler goes away. The protocol extensions add the relay table,
// the connection manager's connect of a called-back peer, the Kad buddy,
// the NAT-traversal client and the UDP socket; each of these has a default
// that does nothing, for kernels (and tests) without that part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "emule/nat_relay_table.h"
#include "runtime/kademlia_uint128.h"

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

    // The kernel's relays of low-id clients; null keeps none.
    virtual nat_relay_table* get_relay_table() { return nat_relay_table::instance(); }
    // Connects a new peer at that IPv4 (network byte order) and TCP port, as
    // a callback asks: no obfuscation flags, no user hash, no server. The
    // handler has already refused targets it may not follow.
    virtual void connect_callback_peer(std::uint32_t ip, std::uint16_t port) {
        static_cast<void>(ip);
        static_cast<void>(port);
    }
    // `peer` is this client's Kad buddy, the one peer that passes Kad
    // callbacks on to it.
    virtual bool is_buddy(const emule_p2p_peer* peer) {
        static_cast<void>(peer);
        return false;
    }
    // The NAT-traversal client: a packet of `type` from (ip, UDP port), and
    // whether it holds a connection for `id` to that address.
    virtual void on_nat_packet(std::uint8_t type, const std::uint8_t* body, std::size_t length, std::uint32_t ip,
                               std::uint16_t port) {
        static_cast<void>(type);
        static_cast<void>(body);
        static_cast<void>(length);
        static_cast<void>(ip);
        static_cast<void>(port);
    }
    virtual bool has_nat_connection(const kademlia_uint128& id, std::uint32_t ip, std::uint16_t port) {
        static_cast<void>(id);
        static_cast<void>(ip);
        static_cast<void>(port);
        return false;
    }
    // Sends one datagram through the Kad socket to that IPv4 (network byte
    // order) and UDP port (host byte order).
    virtual void send_udp(std::uint32_t ip, std::uint16_t port, const std::string& bytes) {
        static_cast<void>(ip);
        static_cast<void>(port);
        static_cast<void>(bytes);
    }
};
