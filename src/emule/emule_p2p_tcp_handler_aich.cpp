// emule_p2p_tcp_handler, the AICH family: roots and recovery data
// (0xC5 0x9B to 0x9E).

#include "emule/emule_p2p_tcp_handler.h"

#include "emule/emule_limits.h"
#include "emule/emule_p2p_file.h"
#include "emule/emule_p2p_listener.h"
#include "emule/emule_p2p_tcp_handler_opcodes.h"
#include "emule/emule_package.h"

void emule_p2p_tcp_handler::on_aich_file_hash_request() {
    // Answered with the file's own root, whatever hash the request names,
    // and only for a complete download.
    emule_p2p_file* task_file = file();
    if (task_file == nullptr || task_file->get_file_hash().is_zero() || !task_file->is_complete()) return;
    aich_hash root;
    if (!task_file->get_aich_root(root) || root.is_zero()) return;
    emule_package packet(op_aich_file_hash_answer, protocol_emule);
    packet.write_hash(task_file->get_file_hash());
    packet.write_aich_hash(root);
    send_packet(packet);
}

void emule_p2p_tcp_handler::on_aich_file_hash_answer(emule_package& packet) {
    const kademlia_uint128 file_hash = packet.read_hash();
    const aich_hash root = packet.read_aich_hash();
    if (packet.failed() || !check_file_hash(file_hash)) return;
    listener().on_aich_file_hash(_peer, root.to_string());
}

void emule_p2p_tcp_handler::on_aich_request(emule_package& packet) {
    // The upload side checks the file.
    const kademlia_uint128 file_hash = packet.read_hash();
    const std::uint16_t part = packet.read_u16();
    const aich_hash root = packet.read_aich_hash();
    if (packet.failed()) return;
    listener().on_aich_request(_peer, file_hash.to_string(), part, root.to_string());
}

void emule_p2p_tcp_handler::on_aich_answer(emule_package& packet) {
    // AICH recovery reads the part number, the root and the recovery data.
    const kademlia_uint128 file_hash = packet.read_hash();
    if (packet.failed() || !check_file_hash(file_hash)) return;
    listener().on_aich_answer(_peer, packet.current(), static_cast<std::uint32_t>(packet.remaining()));
}

void emule_p2p_tcp_handler::send_aich_file_hash_request() {
    emule_package packet(op_aich_file_hash_request, protocol_emule);
    if (write_file_hash(packet)) send_packet(packet);
}

void emule_p2p_tcp_handler::send_aich_request(std::uint16_t part) {
    emule_p2p_file* task_file = file();
    aich_hash root;
    if (task_file == nullptr || !task_file->get_aich_root(root) || root.is_zero()) return;
    emule_package packet(op_aich_request, protocol_emule);
    packet.write_hash(task_file->get_file_hash());
    packet.write_u16(part);
    packet.write_aich_hash(root);
    send_packet(packet);
}

void emule_p2p_tcp_handler::send_aich_answer(std::uint16_t part, const std::uint8_t* data, std::uint32_t length) {
    emule_p2p_file* task_file = file();
    aich_hash root;
    if (task_file == nullptr || (data == nullptr && length != 0) || task_file->get_file_hash().is_zero() ||
        !task_file->get_aich_root(root) || root.is_zero()) {
        return;
    }
    emule_package packet(op_aich_answer, protocol_emule);
    packet.write_hash(task_file->get_file_hash());
    packet.write_u16(part);
    packet.write_aich_hash(root);
    packet.write_bytes(data, length);
    send_packet(packet);
}
