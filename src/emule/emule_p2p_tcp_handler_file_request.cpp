// emule_p2p_tcp_handler, the file-request family: the check of a named
// file hash, file status, file name, hash sets and the upload-queue
// packets (0xE3 0x48, 0x4F to 0x59, 0x5C).

#include "emule/emule_p2p_tcp_handler.h"

#include <algorithm>
#include <vector>

#include "emule/emule_limits.h"
#include "emule/emule_list_codec.h"
#include "emule/emule_p2p_file.h"
#include "emule/emule_p2p_listener.h"
#include "emule/emule_p2p_peer.h"
#include "emule/emule_p2p_tcp_handler_opcodes.h"
#include "emule/emule_package.h"

// A packet that names a file goes on when the peer has no task; when its
// task is the placeholder of incoming peers (all-zero hash), which then
// hears which file the peer wants; or when the hash is the task's. Any other
// hash is answered with file-not-found and stops the packet, except where
// the caller answers or raises its event all the same.
bool emule_p2p_tcp_handler::check_file_hash(const kademlia_uint128& file_hash) {
    emule_p2p_file* task_file = file();
    if (task_file == nullptr) return true;
    if (task_file->get_file_hash().is_zero()) {
        listener().on_file_requested(_peer, file_hash.to_string());
        return true;
    }
    if (file_hash == task_file->get_file_hash()) return true;
    send_file_not_found(file_hash);
    return false;
}

void emule_p2p_tcp_handler::on_file_status(emule_package& packet) {
    if (check_file_hash(packet.read_hash())) {
        std::vector<bool> parts;
        if (read_part_status(packet, parts) && _peer != nullptr) _peer->set_peer_parts(parts);
    }
    listener().on_file_status(_peer);
}

void emule_p2p_tcp_handler::on_file_name_request(emule_package& packet) {
    if (check_file_hash(packet.read_hash()) && packet.remaining() > 0) {
        std::vector<bool> parts;
        if (read_part_status(packet, parts) && _peer != nullptr) _peer->set_peer_parts(parts);
    }
    send_file_name();
    listener().on_file_status(_peer);
}

void emule_p2p_tcp_handler::on_hashset_answer(emule_package& packet) {
    if (!check_file_hash(packet.read_hash())) return;
    const std::uint16_t count = packet.read_u16();
    // The hashes must be there before room is made for them.
    if (packet.failed() || packet.remaining() < static_cast<std::size_t>(count) * hash_size) return;
    std::vector<kademlia_uint128> hashes;
    hashes.reserve(count);
    for (std::uint16_t part = 0; part < count; ++part) hashes.push_back(packet.read_hash());
    emule_p2p_file* task_file = file();
    if (packet.good() && task_file != nullptr) task_file->set_part_hashes(hashes);
}

void emule_p2p_tcp_handler::send_request_file_name() {
    emule_package packet(op_file_name_request, protocol_edonkey);
    if (!write_file_hash(packet)) return;
    const std::uint32_t version = _peer->get_extended_request_version();
    if (version >= 1) {
        std::vector<bool> parts;
        file()->get_part_status(parts);
        write_part_status(packet, parts);
    }
    if (version >= 2)
        packet.write_u16(static_cast<std::uint16_t>(std::min<std::uint32_t>(file()->get_source_count(), 0xFFFF)));
    send_packet(packet);
}

void emule_p2p_tcp_handler::send_file_name() {
    emule_package packet(op_file_name, protocol_edonkey);
    if (!write_file_hash(packet)) return;
    packet.write_string16(file()->get_file_name());
    send_packet(packet);
}

void emule_p2p_tcp_handler::send_set_req_file_id() {
    emule_package packet(op_set_requested_file, protocol_edonkey);
    if (write_file_hash(packet)) send_packet(packet);
}

void emule_p2p_tcp_handler::send_file_status() {
    emule_package packet(op_file_status, protocol_edonkey);
    if (!write_file_hash(packet)) return;
    std::vector<bool> parts;
    file()->get_part_status(parts);
    write_part_status(packet, parts);
    send_packet(packet);
}

void emule_p2p_tcp_handler::send_file_not_found(const kademlia_uint128& file_hash) {
    emule_package packet(op_file_not_found, protocol_edonkey);
    packet.write_hash(file_hash);
    send_packet(packet);
}

void emule_p2p_tcp_handler::send_hashset_request() {
    emule_package packet(op_hashset_request, protocol_edonkey);
    if (write_file_hash(packet)) send_packet(packet);
}

void emule_p2p_tcp_handler::send_hashset_answer() {
    emule_p2p_file* task_file = file();
    if (task_file == nullptr || !task_file->is_hash_set_complete()) return;
    const std::uint32_t count = task_file->get_part_count();
    if (count > 0xFFFF) return;
    emule_package packet(op_hashset_answer, protocol_edonkey);
    packet.write_hash(task_file->get_file_hash());
    packet.write_u16(static_cast<std::uint16_t>(count));
    // A list with a missing hash would not match its count: nothing is sent.
    for (std::uint32_t part = 0; part < count; ++part) {
        kademlia_uint128 hash;
        if (!task_file->get_part_hash(part, hash)) return;
        packet.write_hash(hash);
    }
    send_packet(packet);
}

void emule_p2p_tcp_handler::send_start_upload_request() {
    emule_package packet(op_start_upload_request, protocol_edonkey);
    if (write_file_hash(packet)) send_packet(packet);
}

void emule_p2p_tcp_handler::send_accept_upload() {
    emule_package packet(op_accept_upload, protocol_edonkey);
    send_packet(packet);
}

void emule_p2p_tcp_handler::send_cancel_transfer() {
    emule_package packet(op_cancel_transfer, protocol_edonkey);
    send_packet(packet);
}

void emule_p2p_tcp_handler::send_out_of_part_requests() {
    emule_package packet(op_out_of_part_requests, protocol_edonkey);
    send_packet(packet);
}

void emule_p2p_tcp_handler::send_queue_rank(std::uint32_t rank) {
    emule_package packet(op_queue_rank, protocol_edonkey);
    packet.write_u32(rank);
    send_packet(packet);
}
