// emule_p2p_tcp_handler, the NAT-traversal family: the requests passed
// on to the NAT-traversal client (0xC5 0xF6, 0xF7, 0xFA, 0xFB).

#include "emule/emule_p2p_tcp_handler.h"

#include <string>

#include "emule/emule_limits.h"
#include "emule/emule_p2p_environment.h"
#include "emule/emule_p2p_peer.h"
#include "emule/emule_p2p_tcp_handler_opcodes.h"
#include "emule/emule_package.h"

namespace {

// The UDP packet that asks a peer to pass a NAT reply on (protocol 0xC5).
constexpr std::uint8_t op_udp_nat_relay_request = 0xFC;

// A NAT-traversal request: u32 IPv4, u16 port, 16-byte id, u32 value. The
// NAT-traversal client is handed these bytes and no more.
constexpr std::size_t nat_request_size = 4 + 2 + hash_size + 4;

}  // namespace

void emule_p2p_tcp_handler::on_nat_connect_request(emule_package& packet) {
    if (_environment == nullptr || _peer == nullptr || packet.remaining() < nat_request_size) return;
    const std::uint16_t udp_port = static_cast<std::uint16_t>(_peer->get_tag_u32(emule_p2p_peer::tag_udp_ports));
    _environment->on_nat_packet(nat_packet_type, packet.current(), nat_request_size, _peer->get_ip(), udp_port);
}

void emule_p2p_tcp_handler::on_nat_reply_request(emule_package& packet) {
    if (_environment == nullptr || _peer == nullptr || packet.remaining() < nat_request_size) return;
    // The fields are read from a copy: the body goes on as well.
    emule_package copy(packet.current(), nat_request_size);
    const std::uint32_t ip = copy.read_u32();
    const std::uint16_t port = copy.read_u16();
    const kademlia_uint128 id = copy.read_hash();
    const std::uint32_t value = copy.read_u32();
    if (copy.good() && _environment->has_nat_connection(id, ip, port)) return;
    const std::uint16_t udp_port = peer_udp_port();
    const emule_p2p_peer* local = local_peer();
    if (copy.good() && udp_port != 0) {
        emule_package reply;
        reply.write_u8(protocol_emule);
        reply.write_u8(op_udp_nat_relay_request);
        reply.write_hash(id);
        reply.write_hash(local != nullptr ? local->get_user_hash() : kademlia_uint128());
        reply.write_u32(value);
        const std::uint8_t* bytes = reply.data();
        _environment->send_udp(_peer->get_ip(), udp_port,
                               std::string(reinterpret_cast<const char*>(bytes), reply.size()));
    }
    on_nat_connect_request(packet);
}

std::uint8_t emule_p2p_tcp_handler::nat_opcode(std::uint8_t normal, std::uint8_t low_id) const {
    const emule_p2p_peer* local = local_peer();
    const bool local_low = local == nullptr || local->is_low_id();
    if (_peer != nullptr && local_low && _peer->is_low_id() && _peer->get_transfer_peer_id().empty()) return low_id;
    return normal;
}

void emule_p2p_tcp_handler::send_nat_request(std::uint8_t opcode, std::uint32_t ip, std::uint16_t port,
                                             const kademlia_uint128& id, std::uint32_t value) {
    emule_package packet(opcode, protocol_emule);
    packet.write_u32(ip);
    packet.write_u16(port);
    packet.write_hash(id);
    packet.write_u32(value);
    send_packet(packet);
}

void emule_p2p_tcp_handler::send_nat_connect_request(std::uint32_t ip, std::uint16_t port, const kademlia_uint128& id,
                                                     std::uint32_t value) {
    send_nat_request(nat_opcode(op_nat_connect_request, op_nat_connect_request_low), ip, port, id, value);
}

void emule_p2p_tcp_handler::send_nat_reply_request(std::uint32_t ip, std::uint16_t port, const kademlia_uint128& id,
                                                   std::uint32_t value) {
    send_nat_request(nat_opcode(op_nat_reply_request, op_nat_reply_request_low), ip, port, id, value);
}
