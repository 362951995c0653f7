// emule_p2p_tcp_handler, the callback and relay family: connect targets
// named by a peer (0xC5 0x99, 0xF8, 0xF9).

#include "emule/emule_p2p_tcp_handler.h"

#include <cstring>

#include "emule/emule_limits.h"
#include "emule/emule_p2p_environment.h"
#include "emule/emule_p2p_file.h"
#include "emule/emule_p2p_peer.h"
#include "emule/emule_p2p_tcp_handler_opcodes.h"
#include "emule/emule_package.h"
#include "emule/emule_socket_wrapper.h"

namespace {

// The first octet of an IPv4 address held in network byte order.
std::uint8_t first_octet(std::uint32_t ip) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &ip, sizeof bytes);
    return bytes[0];
}

}  // namespace

bool emule_p2p_tcp_handler::is_connect_target_allowed(std::uint32_t ip, std::uint16_t port) const {
    if (ip == 0 || port == 0) return false;
    const emule_p2p_peer* local = local_peer();
    const std::uint32_t own_ip = local != nullptr ? local->get_ip() : 0;
    const std::uint32_t own_id = local != nullptr && !local->is_low_id() ? local->get_client_id() : 0;
    // A callback to this client itself would only loop.
    if (ip == own_ip || ip == own_id) return false;
    // Loopback is this machine: only instances that run there call there.
    const std::uint32_t own_address = own_ip != 0 ? own_ip : own_id;
    if (first_octet(ip) == 127 && (own_address == 0 || first_octet(own_address) != 127)) return false;
    return true;
}

void emule_p2p_tcp_handler::on_callback(emule_package& packet) {
    packet.read_u128();
    // The file hash is read and not used.
    packet.read_hash();
    const std::uint32_t ip = packet.read_u32();
    const std::uint16_t port = packet.read_u16();
    if (packet.failed() || _environment == nullptr) return;
    // Only this client's Kad buddy passes Kad callbacks on to it.
    if (!_environment->is_buddy(_peer) || !is_connect_target_allowed(ip, port)) return;
    _environment->connect_callback_peer(ip, port);
}

void emule_p2p_tcp_handler::on_relayed_callback(emule_package& packet) {
    const kademlia_uint128 file_hash = packet.read_hash();
    const std::uint32_t ip = packet.read_u32();
    const std::uint16_t port = packet.read_u16();
    if (packet.failed() || _environment == nullptr) return;
    // A relay passes a callback on to a low-id client (a high id is called
    // directly), for the file of the task it shares with that client.
    const emule_p2p_peer* local = local_peer();
    emule_p2p_file* task_file = file();
    if (local == nullptr || !local->is_low_id() || task_file == nullptr || task_file->get_file_hash().is_zero() ||
        !(task_file->get_file_hash() == file_hash)) {
        return;
    }
    if (!is_connect_target_allowed(ip, port)) return;
    _environment->connect_callback_peer(ip, port);
}

void emule_p2p_tcp_handler::on_relay_request(emule_package& packet) {
    const kademlia_uint128 client = packet.read_hash();
    emule_p2p_file* task_file = file();
    if (packet.failed() || client.is_zero() || _peer == nullptr || task_file == nullptr ||
        task_file->get_file_hash().is_zero()) {
        return;
    }
    emule_p2p_tcp_handler* target = task_file->find_source_handler(client);
    if (target == nullptr || target == this || target->socket() == nullptr || !target->socket()->is_ready()) return;
    target->send_relayed_callback(task_file->get_file_hash(), _peer->get_ip(), _peer->get_port());
}

void emule_p2p_tcp_handler::send_relay_request(const kademlia_uint128& user_hash) {
    emule_package packet(op_relay_request, protocol_emule);
    packet.write_hash(user_hash);
    send_packet(packet);
}

void emule_p2p_tcp_handler::send_relayed_callback(const kademlia_uint128& file_hash, std::uint32_t ip,
                                                  std::uint16_t port) {
    emule_package packet(op_relayed_callback, protocol_emule);
    packet.write_hash(file_hash);
    packet.write_u32(ip);
    packet.write_u16(port);
    send_packet(packet);
}
