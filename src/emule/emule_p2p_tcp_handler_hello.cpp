// emule_p2p_tcp_handler, the hello family: hello and hello answer
// (0xE3 0x01, 0x4C), eMule info and its answer (0xC5 0x01, 0x02).

#include "emule/emule_p2p_tcp_handler.h"

#include <cctype>
#include <cstring>

#include "emule/emule_limits.h"
#include "emule/emule_p2p_environment.h"
#include "emule/emule_p2p_listener.h"
#include "emule/emule_p2p_peer.h"
#include "emule/emule_p2p_tcp_handler_opcodes.h"
#include "emule/emule_package.h"
#include "emule/emule_socket_wrapper.h"
#include "emule/emule_tag_list.h"
#include "runtime/setting_accessors.h"

namespace {

// Tags of the eMule info, all u32 in the long form.
constexpr std::uint8_t info_compression = 0x20;
constexpr std::uint8_t info_udp_port = 0x21;
constexpr std::uint8_t info_udp_version = 0x22;
constexpr std::uint8_t info_source_exchange = 0x23;
constexpr std::uint8_t info_comments = 0x24;
constexpr std::uint8_t info_extended_requests = 0x25;
constexpr std::uint8_t info_features = 0x27;

// The tags of the local identity that every hello carries when present.
constexpr std::uint8_t hello_copied_tags[] = {
    emule_p2p_peer::tag_udp_ports,   emule_p2p_peer::tag_misc_options_1, emule_p2p_peer::tag_emule_version,
    emule_p2p_peer::tag_buddy_ip,    emule_p2p_peer::tag_buddy_port,     emule_p2p_peer::tag_misc_options_2,
    emule_p2p_peer::tag_mod_version, emule_p2p_peer::tag_nat_traversal,
};

// The trailer that marks an MLDonkey hello.
constexpr char mldonkey_trailer[4] = {'M', 'L', 'D', 'K'};

}  // namespace

std::string decorate_nick(std::string_view nick) {
    std::string result(nick);
    if (!is_tb_enable()) return result;
    std::string lower(nick);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t chn = lower.find("[chn]");
    if (lower.find("[tobrin]") == std::string::npos) result.insert(chn == std::string::npos ? 0 : chn + 5, "[Tobrin]");
    if (chn == std::string::npos) result.insert(0, "[CHN]");
    return result;
}

struct emule_p2p_tcp_handler::hello_fields {
    kademlia_uint128 user_hash;
    std::uint32_t client_id = 0;
    std::uint16_t port = 0;
    emule_tag_list tags{emule_tag_list::count_u32};
    std::uint32_t server_ip = 0;
    std::uint16_t server_port = 0;
};

void emule_p2p_tcp_handler::on_hello(emule_package& packet) {
    // The hash size byte; any value is taken.
    packet.read_u8();
    read_hello(packet);
    char trailer[4] = {};
    packet.read_bytes(trailer, sizeof trailer);
    if (packet.good() && std::memcmp(trailer, mldonkey_trailer, sizeof trailer) == 0 && _peer != nullptr &&
        _peer->has_emule_user_hash()) {
        send_emule_info();
    }
    send_hello_answer();
    listener().on_hello(_peer);
}

void emule_p2p_tcp_handler::read_hello(emule_package& packet) {
    hello_fields hello;
    hello.user_hash = packet.read_hash();
    hello.client_id = packet.read_u32();
    hello.port = packet.read_u16();
    hello.tags.read(packet);
    hello.server_ip = packet.read_u32();
    hello.server_port = packet.read_u16();
    // Nothing of a hello that does not read is kept.
    if (packet.failed() || _peer == nullptr) return;
    if (_socket_ptr != nullptr) _socket_ptr->mark_peer_known();

    _peer->set_user_hash(hello.user_hash);
    _peer->set_port(hello.port);
    _peer->set_server_ip(hello.server_ip);
    _peer->set_server_port(hello.server_port);
    if (hello.client_id != 0 && hello.client_id != _peer->get_client_id()) {
        listener().on_id_changed(_peer, hello.client_id);
        _peer->set_client_id(hello.client_id);
        // A high id is the address; the connection tells it.
        socket_address remote{};
        if (hello.client_id >= emule_p2p_peer::low_id_limit && _socket_ptr != nullptr &&
            _socket_ptr->get_remote_address(remote)) {
            _peer->set_ip(remote.ipv4);
        }
    }
    // The record holds at most as many tags as one hello carries, so that
    // hellos with ever new tag names cannot make it grow without end.
    for (const auto& [name, tag] : hello.tags.tags()) {
        const emule_tag_list& known = _peer->get_tags();
        if (known.find(name) == nullptr && known.size() >= max_tag_count) continue;
        _peer->set_tag(tag);
    }
}

void emule_p2p_tcp_handler::write_hello(emule_package& packet) {
    const emule_p2p_peer* local = local_peer();
    const std::uint32_t client_id = local != nullptr ? local->get_client_id() : 0;
    packet.write_hash(local != nullptr ? local->get_user_hash() : kademlia_uint128());
    packet.write_u32(client_id);
    // A low id cannot be called back on its port.
    packet.write_u16(client_id < emule_p2p_peer::low_id_limit ? 0xFFFF : local->get_port());

    emule_tag_list tags(emule_tag_list::count_u32);
    tags.set(emule_tag::make_string(emule_p2p_peer::tag_nick, decorate_nick(get_nick_name()), true));
    tags.set(emule_tag::make_u32(emule_p2p_peer::tag_version, hello_version, true));
    if (local != nullptr) {
        for (std::uint8_t name : hello_copied_tags) {
            if (const emule_tag* tag = local->get_tags().find(name)) tags.set(*tag);
        }
        // The host's peer id goes only to peers that announce their own.
        if (_peer != nullptr && !_peer->get_transfer_peer_id().empty()) {
            if (const emule_tag* tag = local->get_tags().find(emule_p2p_peer::tag_transfer_peer_id)) tags.set(*tag);
        }
    }
    tags.write(packet);

    std::uint32_t server_ip = 0;
    std::uint16_t server_port = 0;
    if (_environment == nullptr || !_environment->get_logged_on_server(server_ip, server_port)) {
        server_ip = 0;
        server_port = 0;
    }
    packet.write_u32(server_ip);
    packet.write_u16(server_port);
}

void emule_p2p_tcp_handler::send_hello() {
    emule_package packet(op_hello, protocol_edonkey);
    packet.write_u8(static_cast<std::uint8_t>(hash_size));
    write_hello(packet);
    send_packet(packet);
}

void emule_p2p_tcp_handler::send_hello_answer() {
    emule_package packet(op_hello_answer, protocol_edonkey);
    write_hello(packet);
    send_packet(packet);
}

// eMule info.

void emule_p2p_tcp_handler::write_emule_info(emule_package& packet) {
    // The minor version as two decimal digits, one per nibble: 48 is 0x48.
    std::int32_t minor = get_version_min() % 100;
    if (minor < 0) minor = -minor;
    packet.write_u8(static_cast<std::uint8_t>(((minor / 10) << 4) | (minor % 10)));
    packet.write_u8(1);

    const emule_p2p_peer* local = local_peer();
    const std::uint32_t udp_port = local != nullptr ? local->get_tag_u32(emule_p2p_peer::tag_udp_ports) & 0xFFFF : 0;
    emule_tag_list tags(emule_tag_list::count_u32);
    tags.set(emule_tag::make_u32(info_compression, 1, true));
    tags.set(emule_tag::make_u32(info_udp_port, udp_port, true));
    tags.set(emule_tag::make_u32(info_udp_version, 4, true));
    tags.set(emule_tag::make_u32(info_source_exchange, 3, true));
    tags.set(emule_tag::make_u32(info_comments, 1, true));
    tags.set(emule_tag::make_u32(info_extended_requests, 2, true));
    tags.set(emule_tag::make_u32(info_features, static_cast<std::uint32_t>(get_secure_ident()), true));
    tags.write(packet);
}

void emule_p2p_tcp_handler::read_emule_info(emule_package& packet) {
    packet.read_u8();
    packet.read_u8();
    emule_tag_list tags(emule_tag_list::count_u32);
    tags.read(packet);
    if (packet.failed() || _peer == nullptr) return;
    const emule_tag* peer_id = tags.find(emule_p2p_peer::tag_transfer_peer_id);
    if (peer_id != nullptr && peer_id->is_string()) _peer->set_tag(*peer_id);
}

void emule_p2p_tcp_handler::send_emule_info() {
    emule_package packet(op_emule_info, protocol_emule);
    write_emule_info(packet);
    send_packet(packet);
}

void emule_p2p_tcp_handler::send_emule_info_answer() {
    emule_package packet(op_emule_info_answer, protocol_emule);
    write_emule_info(packet);
    send_packet(packet);
}
