#include "emule/emule_udp_handler.h"

#include "emule/emule_list_codec.h"
#include "emule/emule_stream.h"

namespace {

// UDP version 4 and later carry a part status in re-asks and answers.
constexpr std::uint8_t status_udp_version = 4;

std::string bytes_of(const emule_stream& out) {
    if (!out.good()) return std::string();
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace

std::string emule_udp_handler::make_reask_answer(bool with_status, const std::vector<bool>& parts, std::uint16_t rank) {
    emule_stream out;
    out.write_u8(protocol);
    out.write_u8(reask_answer);
    if (with_status) write_part_status(out, parts);
    out.write_u16(rank);
    return bytes_of(out);
}

void emule_udp_handler::send_reask_answer(emule_udp_peer& peer) {
    if (!peer.has_download_pipe() || peer.requires_obfuscation()) return;
    const bool with_status = peer.udp_version() >= status_udp_version;
    const std::string packet = make_reask_answer(with_status, with_status ? peer.own_parts() : std::vector<bool>(), 1);
    if (!packet.empty()) _environment.send(peer.ip(), peer.udp_port(), packet);
}

bool emule_udp_handler::allow(std::uint32_t ip) {
    const std::uint32_t now = _environment.now();
    auto it = _rates.find(ip);
    if (it == _rates.end()) {
        if (_rates.size() >= max_senders) {
            std::erase_if(_rates, [now](const auto& entry) { return now - entry.second.first >= rate_period; });
            if (_rates.size() >= max_senders) return false;
        }
        it = _rates.emplace(ip, std::make_pair(now, 0u)).first;
    }
    auto& [start, count] = it->second;
    if (now - start >= rate_period) {
        start = now;
        count = 0;
    }
    return ++count <= rate_limit;
}

void emule_udp_handler::on_packet(std::uint8_t opcode, const std::uint8_t* body, std::size_t length, std::uint32_t ip,
                                  std::uint16_t port) {
    emule_stream in(body, length);
    switch (opcode) {
    case reask_file_ping: {
        emule_udp_peer* peer = _environment.find_peer(ip, port);
        if (peer == nullptr) return;
        const kademlia_uint128 hash = in.read_hash();
        if (!in.good()) return;
        const kademlia_uint128 task = peer->task_hash();
        if (!task.is_zero() && hash == task && peer->udp_version() >= status_udp_version) {
            std::vector<bool> parts;
            if (read_part_status(in, parts) && peer->has_download_pipe()) peer->set_peer_parts(parts);
        }
        // The complete-source count that follows is not used.
        send_reask_answer(*peer);
        return;
    }
    case reask_answer: {
        emule_udp_peer* peer = _environment.find_peer(ip, port);
        if (peer == nullptr) return;
        if (peer->udp_version() >= status_udp_version) {
            std::vector<bool> parts;
            if (!read_part_status(in, parts)) return;
            if (peer->has_download_pipe()) peer->set_peer_parts(parts);
        }
        const std::uint16_t rank = in.read_u16();
        peer->set_queue_rank(in.good() ? rank : 0);
        return;
    }
    case nat_connect_request:
        _environment.on_nat_connect(body, length, ip, port);
        return;
    case nat_connect_reply_request: {
        _environment.on_nat_connect(body, length, ip, port);
        in.read_u32();  // IPv4
        in.read_u16();  // port
        const kademlia_uint128 id = in.read_hash();
        const std::uint32_t value = in.read_u32();
        if (!in.good() || !allow(ip)) return;
        emule_stream out;
        out.write_u8(protocol);
        out.write_u8(nat_relay_request);
        out.write_hash(id);
        out.write_hash(_environment.local_user_hash());
        out.write_u32(value);
        _environment.send(ip, port, bytes_of(out));
        return;
    }
    case relayed_callback: {
        const kademlia_uint128 hash = in.read_hash();
        const std::uint32_t peer_ip = in.read_u32();
        const std::uint16_t peer_port = in.read_u16();
        if (!in.good() || peer_ip == 0 || peer_port == 0) return;
        if (!_environment.has_running_task(hash) || !allow(ip)) return;
        _environment.connect_peer(peer_ip, peer_port);
        return;
    }
    case nat_relay_request:
    case nat_reply_relay_request: {
        const kademlia_uint128 user = in.read_hash();
        const kademlia_uint128 id = in.read_hash();
        const std::uint32_t value = in.read_u32();
        if (!in.good() || !allow(ip)) return;
        _environment.forward_nat(user, opcode == nat_reply_relay_request, ip, port, id, value);
        return;
    }
    default:
        return;  // 0x92, 0x93, 0x94, 0xF4, 0xF5, 0xFE and the rest
    }
}
