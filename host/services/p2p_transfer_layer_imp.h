// The host's peer-to-peer transfer layer (IP2pTransferLayer), as far as the
// stand-in host has one: it answers the queries about the instance from its
// configuration, and refuses listening and connecting (E_NOTIMPL) until it
// runs a listener of its own.
//
// The configuration: the instance's address (kp_host --address) is both its
// local and its public address (loopback instances see each other
// directly, with no NAT between them); the listen port is the setting
// host.listen_port (default 4662); the peer id is made once, 32 upper-case
// hex digits from the system's random source, and kept in the statistics
// store under host.peer_id so that it stays the same across restarts.
// With no listener the instance cannot be reached, so it reports itself
// firewalled, with no mapped address and a ready network (state 0).
#pragma once

#include <cstdint>
#include <string>

#include "platform/host_api/p2p_transfer_layer.h"

class value_store;

struct transfer_layer_config {
    std::uint32_t local_ipv4 = 0;   // network byte order
    std::uint32_t public_ipv4 = 0;  // network byte order; 0 when none
    std::uint16_t listen_port = 0;
    std::string peer_id;
    std::uint32_t network_type = 0;
};

inline constexpr std::uint16_t default_listen_port = 4662;

// The configuration of an instance at `ipv4` (network byte order): the listen
// port read from `settings` (an absent or out-of-range setting gives
// default_listen_port), the peer id read from `stats`, or made and written
// there when it is missing or not 32 hex digits.
transfer_layer_config read_transfer_layer_config(std::uint32_t ipv4, const value_store& settings, value_store& stats);

// A new transfer layer answering from `config`, referenced once.
HRESULT create_p2p_transfer_layer(const transfer_layer_config& config, IP2pTransferLayer** out);
