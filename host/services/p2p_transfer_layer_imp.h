// The host's peer-to-peer transfer layer (IP2pTransferLayer): the TCP port on
// which the instance accepts peer connections, the offer of each incoming
// connection to the registered acceptors, the outgoing peer connections, and
// the answers about the instance.
//
// The configuration: the instance's address (kp_host --address) is both its
// local and its public address (loopback instances see each other
// directly, with no NAT between them); the listen port is the setting
// host.listen_port (default 4662; 0 means any free port, and the listen-port
// query then answers the port the system chose); the peer id is made once,
// 32 upper-case hex digits from the system's random source, and kept in the
// statistics store under host.peer_id so that it stays the same across
// restarts. There is no mapped address, and the network state is 0 (ready).
// The instance is firewalled exactly while it has no listener.
//
// Incoming connections: each new connection is read until it has brought as
// many bytes as the largest sniff length among the acceptors registered when
// it arrived; when that has not happened within the sniff time-out (counted
// from the accept: bytes that trickle in do not extend it), or the peer
// closes, it is closed unseen. With the
// bytes in, each acceptor registered now, in registration order, is asked to
// Claim its own sniff length of them (one that registered later with a
// longer sniff length is skipped for this connection); the first that answers
// S_OK gets the connection through Accept, on the loop thread, and the first
// receives on it deliver the sniffed bytes again before the rest of the
// stream. A connection that no one claims is closed.
//
// Limits (this layer's share; the kernel bounds what one connection may make
// it hold and closes a connection whose peer does not complete its hello in
// time, see docs/host-abi.md): at most max_waiting_connections connections
// wait for their first bytes at a time, and at most max_waiting_per_address
// of them from one remote address; open incoming connections, waiting or
// handed over, are at most config.max_connections in total (and never more
// than the process's descriptor limit leaves room for) and at most
// config.max_connections_per_address from one remote address. A connection
// over any of these is closed at once (refused); one that closes frees its
// place. So a flood from one address holds a few places and never the ones
// that other peers need.
//
// Outgoing connections: Connect makes an unconnected connection over a new
// socket of the loop; its Connect (IAsynTcpSocket face) reaches only
// 127.0.0.0/8 unless the host runs with --network.
//
// Threads: the queries may be called from any thread. RegisterAcceptor,
// UnregisterAcceptor and Connect run on the loop thread (elsewhere they answer
// RPC_E_WRONG_THREAD), and the acceptors are called there. The layer may be
// released from any thread. The host_io_service that it runs on must outlive
// the running of its loop (its handlers only run inside that loop).
//
// The send time-out of a connection (IP2pConnection slots 14 and 15) is kept
// and answered, but not enforced: a send to a peer that stops reading waits
// until the kernel closes the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "host/host_settings.h"
#include "platform/host_api/p2p_transfer_layer.h"

class host_io_service;
class value_store;

inline constexpr std::uint16_t default_listen_port =
    static_cast<std::uint16_t>(host_key_of(host_setting_id::listen_port).number);
// How long a new connection may stay silent before it has brought the bytes
// that the acceptors look at.
// An honest peer's first bytes (its hello, or the start of its handshake) come
// with its first segment, within milliseconds of the connect.
inline constexpr std::uint32_t default_sniff_timeout_ms = 5000;
// Bounds what a flood of silent connections can hold: a socket and at most
// max_sniff_length bytes each.
inline constexpr std::size_t max_waiting_connections = 128;
inline constexpr std::size_t max_waiting_per_address = 8;
// Open incoming connections. A client keeps one connection to another;
// 32 from one address leaves room for a few dozen clients behind one NAT.
inline constexpr std::uint32_t default_max_connections =
    static_cast<std::uint32_t>(host_key_of(host_setting_id::max_connections).number);
inline constexpr std::uint32_t default_max_connections_per_address =
    static_cast<std::uint32_t>(host_key_of(host_setting_id::max_connections_per_address).number);
// Descriptors kept free of incoming connections under the process's limit
// (files, the settings database, outgoing connections, the listener).
inline constexpr std::uint32_t reserved_descriptors = 256;
// The longest sniff length an acceptor may ask for (the kernel's is 20).
inline constexpr std::uint32_t max_sniff_length = 4096;

// What became of one incoming connection, as the layer reports it to its
// observer (and to the host log).
struct incoming_event {
    enum class kind {
        waiting,       // read `bytes` of `needed`; the sniff time-out restarts
        accepted,      // claimed and handed over through Accept
        declined,      // no acceptor claimed it: closed
        timed_out,     // silent for the sniff time-out with `bytes`: closed
        closed_early,  // the peer closed (or failed) with `bytes`: closed
        refused,       // no acceptor registered, or over a limit: closed at once
    };
    kind what;
    std::uint16_t remote_port;  // the peer's port, to tell connections apart
    std::uint32_t bytes;
    std::uint32_t needed;
};

struct transfer_layer_config {
    std::uint32_t local_ipv4 = 0;                     // network byte order; 0: the loop's local address
    std::uint32_t public_ipv4 = 0;                    // network byte order; 0 when none
    std::uint16_t listen_port = default_listen_port;  // 0: any free port
    std::string peer_id;
    std::uint32_t network_type = 0;
    std::uint32_t sniff_timeout_ms = default_sniff_timeout_ms;
    // Settings host.max_connections and host.max_connections_per_address.
    std::uint32_t max_connections = default_max_connections;
    std::uint32_t max_connections_per_address = default_max_connections_per_address;
    // Called on the loop thread for every step of an incoming connection.
    std::function<void(const incoming_event&)> observer;
};

// The configuration of an instance at `ipv4` (network byte order): the listen
// port read from `settings` (an absent or out-of-range setting gives
// default_listen_port; 0 stays 0, any port), the connection limits read from
// `settings` (absent, 0 or negative: the defaults), the peer id read from `stats`,
// or made and written there when it is missing or not 32 hex digits.
transfer_layer_config read_transfer_layer_config(std::uint32_t ipv4, const value_store& settings, value_store& stats);

// A new transfer layer over `io`, answering from `config`, referenced once,
// listening on the configured address and port. When it cannot listen it
// still answers (firewalled, and the configured port), and `listen_error`
// says why in one line; it is empty when the layer listens.
HRESULT create_p2p_transfer_layer(host_io_service& io, const transfer_layer_config& config, IP2pTransferLayer** out,
                                  std::string& listen_error);
