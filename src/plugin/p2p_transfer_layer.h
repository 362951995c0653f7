// `p2p_transfer_layer`: the holder of the host's peer-to-peer transfer layer
// (IP2pTransferLayer), and the transfer-layer queries.
//
// Each query fetches the transfer layer anew through qv_interface_manager,
// calls one operation and releases it again. Before the interface manager
// exists, or when the host has no transfer layer, they answer 0, false or
// an empty string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host_api/p2p_transfer_layer.h"
#include "plugin/service_holder.h"

class p2p_transfer_layer : public service_holder<p2p_transfer_layer, IP2pTransferLayer> {
public:
    explicit p2p_transfer_layer(IP2pTransferLayer* service) : service_holder(service) {}

    // The host's local IPv4 address (network byte order) through the held
    // pointer; 0 without one.
    std::uint32_t get_local_ip() const;

    // A new outgoing connection, not yet connected, to the peer named by
    // `peer_id` (its transfer-layer peer id; empty for a peer of another
    // family and for servers), with the capability byte (the low byte of the
    // kernel's peer capability word). Referenced for the caller; null
    // without a transfer layer, or when it gives none.
    static IP2pConnection* connect(std::string_view peer_id, std::uint8_t capability);
};

// The host's peer id. Fetched while the process-wide copy is empty, then
// served from that copy.
std::string get_local_peer_id();
// Copies the peer id into `out`; true when it is not empty.
bool read_local_peer_id(std::string& out);
// Empties the process-wide copy of the peer id (the plug-in's uninitialise:
// the next host may have another).
void forget_local_peer_id();
// The host's local IPv4 address, network byte order.
std::uint32_t get_local_ip();
// The host's public IPv4 address; 0 when it has none.
std::uint32_t get_public_ip();
// The TCP port on which the host accepts peer connections.
std::uint16_t get_listen_port();
// True exactly when the host says it is firewalled.
bool is_firewalled();
// The host's network type, passed on unchanged.
std::uint32_t get_network_type();
// The address and port that a NAT device maps to the listen port; true when
// the host knows a mapping (the outs are 0 otherwise).
bool get_mapped_address(std::uint32_t& ipv4, std::uint16_t& port);
// The host's network state (0, 2 and 3: ready for server connections).
std::uint32_t get_network_state();
