#include "emule/emule_p2p_tcp_handler.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "emule/emule_limits.h"
#include "emule/emule_link_error.h"
#include "emule/emule_list_codec.h"
#include "emule/emule_p2p_encryptor.h"
#include "emule/emule_p2p_environment.h"
#include "emule/emule_p2p_file.h"
#include "emule/emule_p2p_listener.h"
#include "emule/emule_p2p_peer.h"
#include "emule/emule_package.h"
#include "emule/emule_peer.h"
#include "emule/emule_random.h"
#include "emule/emule_part_transfer.h"
#include "emule/emule_socket_wrapper.h"
#include "emule/emule_tag_list.h"
#include "emule/nat_relay_table.h"
#include "platform/host_api/p2p_transfer_layer.h"
#include "runtime/setting_accessors.h"
#include "runtime/string_utility.h"

namespace {

// eDonkey opcodes (protocol 0xE3).
constexpr std::uint8_t op_hello = 0x01;
constexpr std::uint8_t op_sending_part = 0x46;
constexpr std::uint8_t op_request_parts = 0x47;
constexpr std::uint8_t op_file_not_found = 0x48;
constexpr std::uint8_t op_hello_answer = 0x4C;
constexpr std::uint8_t op_set_requested_file = 0x4F;
constexpr std::uint8_t op_file_status = 0x50;
constexpr std::uint8_t op_hashset_request = 0x51;
constexpr std::uint8_t op_hashset_answer = 0x52;
constexpr std::uint8_t op_start_upload_request = 0x54;
constexpr std::uint8_t op_accept_upload = 0x55;
constexpr std::uint8_t op_cancel_transfer = 0x56;
constexpr std::uint8_t op_out_of_part_requests = 0x57;
constexpr std::uint8_t op_file_name_request = 0x58;
constexpr std::uint8_t op_file_name = 0x59;
constexpr std::uint8_t op_queue_rank = 0x5C;

// eMule opcodes (protocol 0xC5, and 0xD4 once inflated).
constexpr std::uint8_t op_emule_info = 0x01;
constexpr std::uint8_t op_emule_info_answer = 0x02;
constexpr std::uint8_t op_compressed_part = 0x40;
constexpr std::uint8_t op_queue_ranking = 0x60;
constexpr std::uint8_t op_compressed_part_64 = 0xA1;
constexpr std::uint8_t op_sending_part_64 = 0xA2;
constexpr std::uint8_t op_request_parts_64 = 0xA3;
constexpr std::uint8_t op_request_sources = 0x81;
constexpr std::uint8_t op_answer_sources = 0x82;
constexpr std::uint8_t op_public_key = 0x85;
constexpr std::uint8_t op_signature = 0x86;
constexpr std::uint8_t op_secident_state = 0x87;
constexpr std::uint8_t op_callback = 0x99;
constexpr std::uint8_t op_aich_request = 0x9B;
constexpr std::uint8_t op_aich_answer = 0x9C;
constexpr std::uint8_t op_aich_file_hash_answer = 0x9D;
constexpr std::uint8_t op_aich_file_hash_request = 0x9E;
constexpr std::uint8_t op_nat_connect_request_low = 0xF6;
constexpr std::uint8_t op_nat_reply_request_low = 0xF7;
constexpr std::uint8_t op_relayed_callback = 0xF8;
constexpr std::uint8_t op_relay_request = 0xF9;
constexpr std::uint8_t op_nat_connect_request = 0xFA;
constexpr std::uint8_t op_nat_reply_request = 0xFB;
// The UDP packet that asks a peer to pass a NAT reply on (protocol 0xC5).
constexpr std::uint8_t op_udp_nat_relay_request = 0xFC;

// The source type of sources found through source exchange.
constexpr std::uint32_t source_type_exchange = 2;
// A NAT-traversal request: u32 IPv4, u16 port, 16-byte id, u32 value. The
// NAT-traversal client is handed these bytes and no more.
constexpr std::size_t nat_request_size = 4 + 2 + hash_size + 4;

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

std::uint32_t read_le32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

void write_offset(emule_package& packet, std::uint64_t value, bool large) {
    if (large)
        packet.write_u64(value);
    else
        packet.write_u32(static_cast<std::uint32_t>(value));
}

std::uint64_t read_offset(emule_package& packet, bool large) { return large ? packet.read_u64() : packet.read_u32(); }

// The hello tag 0xFA bits 12-15.
std::uint32_t source_exchange_version(const emule_p2p_peer* peer) {
    return peer != nullptr ? (peer->get_tag_u32(emule_p2p_peer::tag_misc_options_1) >> 12) & 0x0F : 0;
}

// Tag 0xEE with the NAT-traversal mark; without the tag, an eMule client.
bool supports_nat_traversal(const emule_p2p_peer& peer) {
    const emule_tag* tag = peer.get_tags().find(emule_p2p_peer::tag_nat_traversal);
    if (tag == nullptr) return peer.has_emule_user_hash();
    return tag->is_integer() && tag->get_integer() == emule_p2p_tcp_handler::nat_traversal_mark;
}

// The first octet of an IPv4 address held in network byte order.
std::uint8_t first_octet(std::uint32_t ip) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &ip, sizeof bytes);
    return bytes[0];
}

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

emule_p2p_tcp_handler::emule_p2p_tcp_handler(emule_p2p_environment* environment)
    : _environment(environment), _listener_ptr(&emule_p2p_null_listener::instance()) {}

emule_p2p_tcp_handler::~emule_p2p_tcp_handler() {
    if (_environment != nullptr) _environment->on_handler_gone(this);
    forget_relay();
    delete _socket_ptr;
    _compress.clear();
}

void emule_p2p_tcp_handler::set_listener(emule_p2p_listener* listener) {
    _listener_ptr = listener != nullptr ? listener : &emule_p2p_null_listener::instance();
}

const emule_p2p_peer* emule_p2p_tcp_handler::local_peer() const {
    return _environment != nullptr ? _environment->get_local_peer() : nullptr;
}

emule_p2p_file* emule_p2p_tcp_handler::file() const { return _peer != nullptr ? _peer->get_file() : nullptr; }

bool emule_p2p_tcp_handler::attach(emule_p2p_peer* peer, IP2pConnection* connection) {
    _peer = peer;
    delete _socket_ptr;
    _socket_ptr = new emule_socket_wrapper(this);
    if (connection != nullptr) {
        _socket_ptr->attach(connection);
        // An accepted connection may be obfuscated: its handshake is keyed
        // by this client's user hash.
        auto* encryptor = new emule_p2p_encryptor;
        const emule_p2p_peer* local = local_peer();
        encryptor->set_key_seed(local != nullptr ? local->get_user_hash().to_string() : kademlia_uint128().to_string());
        _socket_ptr->set_encryptor(encryptor);
        _socket_ptr->set_crypt_capability(peer != nullptr && peer->is_same_lan() ? 1 : 0);
        on_connected();
    }
    return true;
}

bool emule_p2p_tcp_handler::connect() {
    if (_connecting || (_socket_ptr != nullptr && _socket_ptr->is_connected())) return true;
    if (_socket_ptr == nullptr || _peer == nullptr) return false;
    emule_p2p_peer& peer = *_peer;
    // Recording a mode: the attempt runs from now on, and for a callback the
    // peer waits to be matched by the incoming connection.
    auto record_mode = [this, &peer](std::uint8_t mode) {
        _connecting = true;
        listener().on_connecting(&peer);
        if (mode != emule_peer::mode_direct) emule_peer::wait_for_callback(peer, mode);
    };
    auto connect_direct = [this, &peer](std::uint16_t port, const std::string& peer_id, bool peer_id_known,
                                        bool same_lan) {
        if (_socket_ptr->connect(ipv4_to_text(peer.get_ip()), port, peer_id, peer_id_known, same_lan)) return true;
        // The attempt never started, so no event will end it.
        _connecting = false;
        return false;
    };

    const std::string peer_id = peer.get_transfer_peer_id();
    // A high id is reached at its address; a low id of the host's own
    // family through the transfer layer by its peer id.
    if (!peer.is_low_id()) {
        record_mode(emule_peer::mode_direct);
        return connect_direct(peer.get_port(), peer_id, false, false);
    }
    if (!peer_id.empty()) {
        record_mode(emule_peer::mode_direct);
        return connect_direct(peer.get_port(), peer_id, true, peer.is_same_lan());
    }

    const emule_p2p_peer* local = local_peer();
    const bool local_low_id = local == nullptr || local->is_low_id();
    if (local_low_id) {
        // Two low ids meet only through the NAT-traversal service.
        if (!is_nat_traverse() || !peer.has_emule_user_hash()) return false;
        IP2pConnection* connection = open_nat_traversal_connection(peer);
        if (connection == nullptr) return false;
        _socket_ptr->attach(connection);
        connection->Release();
        record_mode(emule_peer::mode_direct);
        return connect_direct(0, std::string(), false, false);
    }

    // The client is logged on to the server this client is logged on to:
    // the server asks it to call back.
    std::uint32_t server_ip = 0;
    std::uint16_t server_port = 0;
    emule_peer* full = dynamic_cast<emule_peer*>(&peer);
    if (_environment != nullptr && _environment->get_logged_on_server(server_ip, server_port) && full != nullptr &&
        full->get_server_ip() == server_ip && full->get_server_port() == server_port) {
        if (send_server_callback_request(peer)) record_mode(emule_peer::mode_server_callback);
        return false;
    }

    // Its Kad buddy passes a callback request on.
    const std::string buddy_id = emule_peer::buddy_id_of(peer);
    if (buddy_id.size() == 16 && emule_peer::buddy_ip_of(peer) != 0 && emule_peer::buddy_port_of(peer) != 0) {
        emule_p2p_file* task_file = file();
        const kademlia_uint128 file_hash = task_file != nullptr ? task_file->get_file_hash() : kademlia_uint128();
        if (send_buddy_callback_request(peer, file_hash, local->get_port()))
            record_mode(emule_peer::mode_buddy_callback);
        return false;
    }

    // A connected source that named the client in source exchange relays a
    // callback request; one that traverses NATs is preferred.
    nat_relay_table* relays = relay_table();
    emule_p2p_file* task_file = file();
    if (peer.get_user_hash().is_zero() || relays == nullptr || task_file == nullptr) return false;
    const std::vector<nat_relay_record>* records = relays->find(peer.get_user_hash());
    if (records == nullptr || records->empty()) return false;
    const std::size_t count = records->size();
    const std::size_t first = emule_random_u32() % count;
    emule_p2p_tcp_handler* candidate = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const nat_relay_record& record = (*records)[(first + i) % count];
        emule_p2p_tcp_handler* relay = task_file->find_source_handler(record.user_hash);
        if (relay == nullptr || relay == this || relay->socket() == nullptr || !relay->socket()->is_ready() ||
            relay->peer() == nullptr)
            continue;
        candidate = relay;
        if (emule_peer::supports_nat_traversal(*relay->peer())) break;
    }
    if (candidate == nullptr) return false;
    record_mode(emule_peer::mode_relay_callback);
    candidate->send_relay_request(peer.get_user_hash());
    return false;
}

// Socket-handler operations.

bool emule_p2p_tcp_handler::parse_header(const std::uint8_t* header, std::size_t length, std::uint32_t& body_length) {
    if (header == nullptr || length < peer_header_size) return false;
    const std::uint8_t protocol = header[0];
    if (protocol != protocol_edonkey && protocol != protocol_emule && protocol != protocol_packed) return false;
    // The size counts the opcode, so a packet has at least one byte after
    // its header.
    const std::uint32_t size = read_le32(header + 1);
    if (size == 0 || size > max_peer_packet_size) return false;
    body_length = size;
    return true;
}

void emule_p2p_tcp_handler::on_packet(const std::uint8_t* header, std::size_t header_length,
                                      const std::uint8_t* body, std::size_t body_length) {
    if (header == nullptr || header_length < 1 || body == nullptr || body_length == 0) {
        on_error(link_error_bad_packet, link_text_bad_packet_size);
        return;
    }
    switch (header[0]) {
    case protocol_edonkey:
    case protocol_emule: {
        emule_package packet(body, body_length);
        dispatch(header[0], packet);
        return;
    }
    case protocol_packed: {
        // The opcode stays; the rest of the body is a zlib stream.
        emule_package packet;
        if (!packet.unpack(body, body_length, 1)) {
            on_error(link_error_bad_packet, link_text_bad_packed_body);
            return;
        }
        dispatch(protocol_packed, packet);
        return;
    }
    default:
        on_error(link_error_bad_packet, link_text_unknown_protocol);
        return;
    }
}

void emule_p2p_tcp_handler::prepare_encryption() {
    if (_socket_ptr == nullptr) return;
    auto* encryptor = dynamic_cast<emule_p2p_encryptor*>(_socket_ptr->get_encryptor());
    if (encryptor == nullptr) {
        encryptor = new emule_p2p_encryptor;
        _socket_ptr->set_encryptor(encryptor);
    }
    if (!_socket_ptr->is_obfuscated()) return;
    encryptor->reset();
    const emule_p2p_peer* local = local_peer();
    const std::string local_hash = local != nullptr ? local->get_user_hash().to_string() : std::string();
    const std::string peer_hash = _peer != nullptr ? _peer->get_user_hash().to_string() : std::string();
    // Without keys the connection goes on in plain form.
    if (!encryptor->make_initiator_keys(local_hash, peer_hash)) _socket_ptr->set_obfuscation(false);
}

void emule_p2p_tcp_handler::on_connected() {
    if (_socket_ptr != nullptr) _socket_ptr->set_timeout(connection_timeout_ms);
    listener().on_connected(_peer);
    _connecting = false;
}

void emule_p2p_tcp_handler::on_closed() {
    _connecting = false;
    _compress.clear();
    // A relay without its connection cannot pass a callback on.
    forget_relay();
    listener().on_closed(_peer);
}

void emule_p2p_tcp_handler::on_error(std::uint32_t code, std::string_view text) {
    listener().on_error(_peer, code, std::string(text));
    if (_socket_ptr != nullptr) _socket_ptr->close();
    _connecting = false;
}

void emule_p2p_tcp_handler::on_send_queue_empty() { listener().on_send_queue_empty(_peer); }

// Dispatch.

void emule_p2p_tcp_handler::dispatch(std::uint8_t protocol, emule_package& packet) {
    const std::uint8_t opcode = packet.read_u8();
    const packet_size_rule* rule = find_peer_packet_size(protocol, opcode);
    if (rule == nullptr) {
        listener().on_error(_peer, link_error_unrecognized_opcode, link_text_unrecognized_opcode);
        return;
    }
    const std::size_t body = packet.remaining();
    if (packet.failed() || body < rule->min_body || body > rule->max_body) {
        on_error(link_error_bad_packet, link_text_bad_packet_size);
        return;
    }
    if (protocol == protocol_edonkey)
        on_edonkey_packet(opcode, packet);
    else
        on_emule_packet(opcode, packet);
}

void emule_p2p_tcp_handler::on_edonkey_packet(std::uint8_t opcode, emule_package& packet) {
    switch (opcode) {
    case op_hello:
        on_hello(packet);
        return;
    case op_sending_part:
        on_sending_part(packet, false);
        return;
    case op_request_parts:
        on_request_parts(packet, false);
        return;
    case op_file_not_found:
        listener().on_error(_peer, link_error_file_not_found, link_text_file_not_found);
        return;
    case op_hello_answer:
        read_hello(packet);
        listener().on_hello(_peer);
        return;
    case op_set_requested_file:
        check_file_hash(packet.read_hash());
        send_file_status();
        return;
    case op_file_status:
        on_file_status(packet);
        return;
    case op_hashset_request:
        check_file_hash(packet.read_hash());
        send_hashset_answer();
        return;
    case op_hashset_answer:
        on_hashset_answer(packet);
        return;
    case op_start_upload_request:
        check_file_hash(packet.read_hash());
        listener().on_upload_request(_peer);
        return;
    case op_accept_upload:
        listener().on_upload_accepted(_peer);
        return;
    case op_cancel_transfer:
        listener().on_cancel_transfer(_peer);
        return;
    case op_out_of_part_requests:
        listener().on_out_of_parts(_peer);
        return;
    case op_file_name_request:
        on_file_name_request(packet);
        return;
    case op_file_name:
        // The name is read and not used.
        if (check_file_hash(packet.read_hash())) packet.read_string16();
        return;
    case op_queue_rank: {
        const std::uint32_t rank = packet.read_u32();
        if (packet.good()) listener().on_queue_rank(_peer, rank);
        return;
    }
    case 0x5B:
    case 0x5D:
    case 0x5E:
    case 0x5F:
    case 0x60:
    case 0x61:
        return;
    default:
        listener().on_error(_peer, link_error_unrecognized_opcode, link_text_unrecognized_opcode);
        return;
    }
}

void emule_p2p_tcp_handler::on_emule_packet(std::uint8_t opcode, emule_package& packet) {
    switch (opcode) {
    case op_emule_info:
        read_emule_info(packet);
        send_emule_info_answer();
        return;
    case op_emule_info_answer:
        read_emule_info(packet);
        return;
    case op_compressed_part:
        on_compressed_part(packet, false);
        return;
    case op_queue_ranking: {
        const std::uint16_t rank = packet.read_u16();
        if (packet.good()) listener().on_queue_rank(_peer, rank);
        return;
    }
    case op_compressed_part_64:
        on_compressed_part(packet, true);
        return;
    case op_sending_part_64:
        on_sending_part(packet, true);
        return;
    case op_request_parts_64:
        on_request_parts(packet, true);
        return;
    case op_request_sources:
        on_request_sources(packet);
        return;
    case op_answer_sources:
        on_answer_sources(packet);
        return;
    case op_public_key:
        on_public_key(packet);
        return;
    case op_signature:
        on_signature(packet);
        return;
    case op_secident_state:
        on_secident_state(packet);
        return;
    case op_callback:
        on_callback(packet);
        return;
    case op_aich_request:
        on_aich_request(packet);
        return;
    case op_aich_answer:
        on_aich_answer(packet);
        return;
    case op_aich_file_hash_answer:
        on_aich_file_hash_answer(packet);
        return;
    case op_aich_file_hash_request:
        on_aich_file_hash_request();
        return;
    case op_relayed_callback:
        on_relayed_callback(packet);
        return;
    case op_relay_request:
        on_relay_request(packet);
        return;
    case op_nat_connect_request:
        on_nat_connect_request(packet);
        return;
    case op_nat_reply_request:
        on_nat_reply_request(packet);
        return;
    case 0x9F:
    case 0xA0:
        return;
    default:
        listener().on_error(_peer, link_error_unrecognized_opcode, link_text_unrecognized_opcode);
        return;
    }
}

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

// Hello.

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

// File requests.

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

bool emule_p2p_tcp_handler::write_file_hash(emule_package& packet) {
    emule_p2p_file* task_file = file();
    if (task_file == nullptr) return false;
    packet.write_hash(task_file->get_file_hash());
    return true;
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
    if (version >= 2) packet.write_u16(static_cast<std::uint16_t>(std::min<std::uint32_t>(file()->get_source_count(), 0xFFFF)));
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

void emule_p2p_tcp_handler::send_packet(emule_package& packet, bool file_data, std::uint32_t tag) {
    if (_socket_ptr == nullptr || packet.failed() || packet.size() < tcp_header_with_opcode_size) return;
    const std::uint8_t* bytes = packet.data();
    // What this side sends fits the same table its readers use.
    if (!is_peer_packet_size_valid(bytes[0], bytes[tcp_header_size], packet.size() - tcp_header_with_opcode_size))
        return;
    _socket_ptr->send(packet, tag, file_data, true);
}

// Part transfer: receiving.

void emule_p2p_tcp_handler::on_request_parts(emule_package& packet, bool large) {
    if (!check_file_hash(packet.read_hash())) return;
    std::uint64_t starts[requested_blocks];
    std::uint64_t ends[requested_blocks];
    for (std::uint64_t& start : starts) start = read_offset(packet, large);
    for (std::uint64_t& end : ends) end = read_offset(packet, large);
    if (packet.failed()) return;
    // The upload side judges the ranges, empty and reversed ones included.
    for (std::size_t block = 0; block < requested_blocks; ++block)
        listener().on_range_requested(_peer, starts[block], ends[block]);
}

void emule_p2p_tcp_handler::on_sending_part(emule_package& packet, bool large) {
    const kademlia_uint128 file_hash = packet.read_hash();
    const std::uint64_t start = read_offset(packet, large);
    // The end field is not used: the data is what the packet holds.
    read_offset(packet, large);
    if (packet.failed() || !check_file_hash(file_hash)) return;
    deliver_data(start, packet.current(), packet.remaining());
}

void emule_p2p_tcp_handler::on_compressed_part(emule_package& packet, bool large) {
    const kademlia_uint128 file_hash = packet.read_hash();
    const std::uint64_t start = read_offset(packet, large);
    const std::uint32_t total = packet.read_u32();
    if (packet.failed() || !check_file_hash(file_hash)) return;

    // A block is never empty, and never takes more room than a zlib stream
    // of the largest block this side has asked for.
    if (total == 0 || total > max_deflated_size(_largest_request)) {
        _compress.clear();
        on_error(link_error_compressed_part, link_text_compress_too_large);
        return;
    }
    // A packet of another block (its size or its start differ) ends the
    // block in progress, which is incomplete, and starts its own.
    if (_compress.capacity() != 0 && (_compress.capacity() != total || _compress_start != start))
        fail_compressed_part(link_text_compress_incomplete);
    if (_compress.capacity() == 0) {
        _compress.allocate(total);
        _compress_start = start;
    }
    if (!_compress.append(packet.current(), packet.remaining())) {
        fail_compressed_part(link_text_compress_overflow);
        return;
    }
    if (!_compress.is_full()) return;

    // Inflation stops at the largest block asked for (never more than a
    // part): a block that would inflate further is refused.
    const auto room = static_cast<uLongf>(std::min<std::uint64_t>(_largest_request, part_size));
    std::vector<std::uint8_t> inflated(room);
    uLongf inflated_length = room;
    const int result = uncompress(inflated.data(), &inflated_length, _compress.data(),
                                  static_cast<uLong>(_compress.size()));
    _compress.clear();
    if (result != Z_OK) {
        fail_compressed_part(link_text_compress_inflate);
        return;
    }
    deliver_data(start, inflated.data(), inflated_length);
}

void emule_p2p_tcp_handler::fail_compressed_part(const char* text) {
    _compress.clear();
    listener().on_error(_peer, link_error_compressed_part, text);
}

bool emule_p2p_tcp_handler::deliver_data(std::uint64_t start, const std::uint8_t* data, std::size_t length) {
    // Data must lie inside the file, when its size is known.
    emule_p2p_file* task_file = file();
    const std::uint64_t size = task_file != nullptr ? task_file->get_file_size() : 0;
    if (size != 0 && (start > size || length > size - start)) {
        on_error(link_error_part_range, link_text_part_range);
        return false;
    }
    listener().on_data(_peer, start, data, static_cast<std::uint32_t>(length));
    return true;
}

// Part transfer: sending.

void emule_p2p_tcp_handler::send_request_parts(const range& first, const range& second, const range& third) {
    emule_p2p_file* task_file = file();
    if (task_file == nullptr) return;
    const std::uint64_t size = task_file->get_file_size();
    const bool large = _peer->supports_large_files() && size >= large_file_threshold;
    const range* blocks[requested_blocks] = {&first, &second, &third};
    std::uint64_t starts[requested_blocks];
    std::uint64_t ends[requested_blocks];
    for (std::size_t block = 0; block < requested_blocks; ++block) {
        // An open-ended range ends at the end of the file.
        starts[block] = std::min(blocks[block]->start, size);
        ends[block] = std::min(blocks[block]->end(), size);
        _largest_request = std::max(_largest_request, ends[block] - starts[block]);
    }
    emule_package packet(large ? op_request_parts_64 : op_request_parts, large ? protocol_emule : protocol_edonkey);
    packet.write_hash(task_file->get_file_hash());
    for (std::uint64_t start : starts) write_offset(packet, start, large);
    for (std::uint64_t end : ends) write_offset(packet, end, large);
    send_packet(packet);
}

void emule_p2p_tcp_handler::send_file_data(std::uint64_t start, std::uint32_t length, const std::uint8_t* bytes) {
    emule_p2p_file* task_file = file();
    if (task_file == nullptr || bytes == nullptr) return;
    // A file of exactly the threshold is requested in the 64-bit form but
    // its data goes in the 32-bit form.
    const bool large = _peer->supports_large_files() && task_file->get_file_size() > large_file_threshold;
    if (_peer->get_compression_version() == 1 && !is_archive_name(task_file->get_file_name()))
        send_compressed_part(start, length, bytes, large);
    else
        send_plain_part(start, length, bytes, large);
}

void emule_p2p_tcp_handler::send_plain_part(std::uint64_t start, std::uint32_t length, const std::uint8_t* bytes,
                                            bool large) {
    emule_p2p_file* task_file = file();
    if (task_file == nullptr || length == 0 || bytes == nullptr) return;
    const std::uint8_t opcode = large ? op_sending_part_64 : op_sending_part;
    const std::uint8_t protocol = large ? protocol_emule : protocol_edonkey;
    const auto tag = static_cast<std::uint32_t>(start);
    for (std::uint32_t offset = 0; offset < length;) {
        const std::uint32_t chunk = next_chunk(length - offset);
        emule_package packet(opcode, protocol);
        packet.write_hash(task_file->get_file_hash());
        write_offset(packet, start + offset, large);
        write_offset(packet, start + offset + chunk, large);
        packet.write_bytes(bytes + offset, chunk);
        send_packet(packet, true, tag);
        offset += chunk;
    }
}

void emule_p2p_tcp_handler::send_compressed_part(std::uint64_t start, std::uint32_t length,
                                                 const std::uint8_t* bytes, bool large) {
    emule_p2p_file* task_file = file();
    if (task_file == nullptr || length == 0 || bytes == nullptr) return;
    // One buffer serves every peer: a block is compressed and cut into
    // packets within this call, on the kernel thread.
    static std::uint8_t compressed[compress_output_size];
    uLongf compressed_length = sizeof compressed;
    if (compress2(compressed, &compressed_length, bytes, length, compress_level) != Z_OK) {
        listener().on_error(_peer, link_error_compress, link_text_compress);
        send_plain_part(start, length, bytes, large);
        return;
    }
    if (compressed_length == 0) return;
    const std::uint8_t opcode = large ? op_compressed_part_64 : op_compressed_part;
    const auto total = static_cast<std::uint32_t>(compressed_length);
    const auto tag = static_cast<std::uint32_t>(start);
    for (std::uint32_t offset = 0; offset < total;) {
        const std::uint32_t chunk = next_chunk(total - offset);
        emule_package packet(opcode, protocol_emule);
        packet.write_hash(task_file->get_file_hash());
        write_offset(packet, start, large);
        packet.write_u32(total);
        packet.write_bytes(compressed + offset, chunk);
        send_packet(packet, true, tag);
        offset += chunk;
    }
}

// Source exchange.

void emule_p2p_tcp_handler::on_request_sources(emule_package& packet) {
    // The answer follows whatever the check gave.
    check_file_hash(packet.read_hash());
    if (is_source_exchange_enable()) send_answer_sources();
}

void emule_p2p_tcp_handler::on_answer_sources(emule_package& packet) {
    const kademlia_uint128 file_hash = packet.read_hash();
    if (packet.failed() || !check_file_hash(file_hash)) return;
    std::vector<source_list_entry> sources;
    if (!read_source_list(packet, source_exchange_version(_peer), sources)) {
        listener().on_error(_peer, link_error_source_exchange, link_text_source_exchange);
        return;
    }
    // The answering peer relays for the low-id clients it names, when it
    // can traverse NATs and is known by its user hash.
    const bool relay = _peer != nullptr && !_peer->get_user_hash().is_zero() && supports_nat_traversal(*_peer);
    const std::string hash_text = file_hash.to_string();
    for (const source_list_entry& source : sources) {
        const std::string user_hash = source.user_hash.is_zero() ? std::string() : source.user_hash.to_string();
        listener().on_source_found(hash_text, source_type_exchange, source.client_id, source.tcp_port,
                                   source.server_ip, source.server_port, user_hash, source.crypt_options, 0, 0, 0,
                                   std::string(), std::string(), 0);
        if (relay && source.client_id < emule_p2p_peer::low_id_limit) record_relay(source.user_hash);
    }
}

void emule_p2p_tcp_handler::send_request_sources() {
    emule_package packet(op_request_sources, protocol_emule);
    if (write_file_hash(packet)) send_packet(packet);
}

void emule_p2p_tcp_handler::send_answer_sources() {
    emule_p2p_file* task_file = file();
    if (task_file == nullptr) return;
    std::vector<source_list_entry> sources;
    task_file->get_exchange_sources(sources);
    if (sources.size() > max_exchange_sources) sources.resize(max_exchange_sources);
    for (source_list_entry& source : sources) source.crypt_options = 0;
    emule_package packet(op_answer_sources, protocol_emule);
    packet.write_hash(task_file->get_file_hash());
    write_source_list(packet, source_exchange_version(_peer), sources);
    send_packet(packet);
}

void emule_p2p_tcp_handler::record_relay(const kademlia_uint128& client) {
    nat_relay_table* table = relay_table();
    if (table == nullptr || _peer == nullptr) return;
    const kademlia_uint128& relay_hash = _peer->get_user_hash();
    // A peer whose hello named another user hash leaves its old records.
    if (!_relay_hash.is_zero() && !(_relay_hash == relay_hash)) forget_relay();
    nat_relay_record record;
    record.user_hash = relay_hash;
    record.ip = _peer->get_ip();
    record.udp_port = peer_udp_port();
    if (table->add(client, record)) _relay_hash = relay_hash;
}

void emule_p2p_tcp_handler::forget_relay() {
    if (_relay_hash.is_zero()) return;
    if (nat_relay_table* table = relay_table()) table->remove_relay(_relay_hash);
    _relay_hash = kademlia_uint128();
}

nat_relay_table* emule_p2p_tcp_handler::relay_table() const {
    return _environment != nullptr ? _environment->get_relay_table() : nullptr;
}

std::uint16_t emule_p2p_tcp_handler::peer_udp_port() const {
    if (_peer == nullptr) return 0;
    const std::uint32_t ports = _peer->get_tag_u32(emule_p2p_peer::tag_udp_ports);
    const auto udp_port = static_cast<std::uint16_t>(ports & 0xFFFF);
    return udp_port != 0 ? udp_port : static_cast<std::uint16_t>(ports >> 16);
}

// AICH.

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

// Secure identification.

void emule_p2p_tcp_handler::on_public_key(emule_package& packet) {
    const std::uint8_t length = packet.read_u8();
    if (packet.failed() || packet.remaining() != length) return;
    listener().on_public_key(_peer, packet.current(), length);
}

void emule_p2p_tcp_handler::on_signature(emule_package& packet) {
    const std::uint8_t length = packet.read_u8();
    if (packet.failed()) return;
    // The ident type follows the signature only when it is not 0; any other
    // remainder is not a signature packet.
    std::uint8_t ident_type = 0;
    if (packet.remaining() == std::size_t{length} + 1)
        ident_type = packet.current()[length];
    else if (packet.remaining() != length)
        return;
    listener().on_signature(_peer, packet.current(), length, ident_type);
}

void emule_p2p_tcp_handler::on_secident_state(emule_package& packet) {
    const std::uint8_t state = packet.read_u8();
    const std::uint32_t challenge = packet.read_u32();
    if (packet.good()) listener().on_secident_state(_peer, state, challenge);
}

void emule_p2p_tcp_handler::send_public_key(const std::uint8_t* key, std::uint8_t length) {
    if (key == nullptr && length != 0) return;
    emule_package packet(op_public_key, protocol_emule);
    packet.write_u8(length);
    packet.write_bytes(key, length);
    send_packet(packet);
}

void emule_p2p_tcp_handler::send_signature(const std::uint8_t* signature, std::uint8_t length,
                                           std::uint8_t ident_type) {
    if (signature == nullptr && length != 0) return;
    emule_package packet(op_signature, protocol_emule);
    packet.write_u8(length);
    packet.write_bytes(signature, length);
    if (ident_type != 0) packet.write_u8(ident_type);
    send_packet(packet);
}

void emule_p2p_tcp_handler::send_secident_state(std::uint8_t state, std::uint32_t challenge) {
    emule_package packet(op_secident_state, protocol_emule);
    packet.write_u8(state);
    packet.write_u32(challenge);
    send_packet(packet);
}

// Callbacks and relays.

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

// NAT traversal over TCP.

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
