// emule_p2p_tcp_handler: the connection (attach, connect, encryption and
// the socket events), the framing and the dispatch by opcode, and the
// helpers that the opcode families share. Each family has a file of its
// own: emule_p2p_tcp_handler_hello.cpp, _file_request, _part_transfer,
// _source_exchange, _aich, _secure_ident, _callback_relay and _nat.

#include "emule/emule_p2p_tcp_handler.h"

#include <vector>

#include "emule/emule_limits.h"
#include "emule/emule_link_error.h"
#include "emule/emule_p2p_encryptor.h"
#include "emule/emule_p2p_environment.h"
#include "emule/emule_p2p_file.h"
#include "emule/emule_p2p_listener.h"
#include "emule/emule_p2p_peer.h"
#include "emule/emule_p2p_tcp_handler_opcodes.h"
#include "emule/emule_package.h"
#include "emule/emule_peer.h"
#include "emule/emule_random.h"
#include "emule/emule_socket_wrapper.h"
#include "emule/nat_relay_table.h"
#include "platform/host_api/p2p_transfer_layer.h"
#include "runtime/setting_accessors.h"
#include "runtime/string_utility.h"

namespace {

// Little-endian: the bytes 10 27 00 00 (hex) give 10000. Each byte is widened to unsigned before
// its shift, since a plain byte promotes to signed int and a high bit shifted by 24 would not fit
// there.
std::uint32_t read_le32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

}  // namespace

// The listener pointer is never null, here or in set_listener, so events are raised through
// listener() without a check.
emule_p2p_tcp_handler::emule_p2p_tcp_handler(emule_p2p_environment* environment)
    : _environment(environment), _listener_ptr(&emule_p2p_null_listener::instance()) {}

// The environment is told first, while the socket, the relay records and the pending blocks still
// exist. The handler owns its socket wrapper and deletes it here.
emule_p2p_tcp_handler::~emule_p2p_tcp_handler() {
    if (_environment != nullptr) _environment->on_handler_gone(this);
    forget_relay();
    drop_compressing_blocks();
    delete _socket_ptr;
    _compress.clear();
}

void emule_p2p_tcp_handler::set_listener(emule_p2p_listener* listener) {
    _listener_ptr = listener != nullptr ? listener : &emule_p2p_null_listener::instance();
}

const emule_p2p_peer* emule_p2p_tcp_handler::local_peer() const {
    return _environment != nullptr ? _environment->get_local_peer() : nullptr;
}

// Null covers both a handler without a peer and a peer without a task, so callers test one
// pointer.
emule_p2p_file* emule_p2p_tcp_handler::file() const { return _peer != nullptr ? _peer->get_file() : nullptr; }

// Attaching again replaces the wrapper. The blocks still being compressed are dropped first,
// because their packets were meant for the old connection. Without a connection the new wrapper
// stays idle until connect() uses it.
bool emule_p2p_tcp_handler::attach(emule_p2p_peer* peer, IP2pConnection* connection) {
    _peer = peer;
    drop_compressing_blocks();
    delete _socket_ptr;
    _socket_ptr = new emule_socket_wrapper(this);
    if (connection != nullptr) {
        _socket_ptr->attach(connection);
        // An accepted connection may be obfuscated: its handshake is keyed
        // by this client's user hash.
        auto* encryptor = new emule_p2p_encryptor;
        const emule_p2p_peer* local = local_peer();
        // Without a local identity the seed is the text of a default-constructed hash, so the
        // encryptor gets a seed in either case.
        encryptor->set_key_seed(local != nullptr ? local->get_user_hash().to_string() : kademlia_uint128().to_string());
        _socket_ptr->set_encryptor(encryptor);
        _socket_ptr->set_crypt_capability(peer != nullptr && peer->is_same_lan() ? 1 : 0);
        // This runs last, so the listener's on_connected finds the wrapper with its connection,
        // encryptor and crypt capability already set.
        on_connected();
    }
    return true;
}

// Tries the routes in a fixed order: the peer's address, its transfer peer id, NAT traversal, a
// server callback, its buddy, then a relay. The three callback routes return false even when their
// request went out, because no connection is being opened from this side; is_connecting() tells
// that case from a failure.
bool emule_p2p_tcp_handler::connect() {
    // A callback that is still awaited also counts as connecting, so a repeated call sends no
    // second request.
    if (_connecting || (_socket_ptr != nullptr && _socket_ptr->is_connected())) return true;
    if (_socket_ptr == nullptr || _peer == nullptr) return false;
    emule_p2p_peer& peer = *_peer;
    // Recording a mode: the attempt runs from now on, and for a callback the
    // peer waits to be matched by the incoming connection.
    auto record_mode = [this, &peer](std::uint8_t mode) {
        // Set before the socket's connect is called, so that an event raised within that call
        // could clear the flag without it being set again afterwards.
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
        // The low-id limit is 0x1000000: a client id of 0x00FFFFFF is low and 0x01000000 is high.
        // The connection goes to the recorded IP and port, not to an address taken from the id.
        record_mode(emule_peer::mode_direct);
        return connect_direct(peer.get_port(), peer_id, false, false);
    }
    if (!peer_id.empty()) {
        record_mode(emule_peer::mode_direct);
        return connect_direct(peer.get_port(), peer_id, true, peer.is_same_lan());
    }

    const emule_p2p_peer* local = local_peer();
    // An unknown local identity counts as a low id. Past the block below, local is therefore not
    // null, and the buddy request relies on that when it reads the local port.
    const bool local_low_id = local == nullptr || local->is_low_id();
    if (local_low_id) {
        // Two low ids meet only through the NAT-traversal service.
        if (!is_nat_traverse() || !peer.has_emule_user_hash()) return false;
        IP2pConnection* connection = open_nat_traversal_connection(peer);
        if (connection == nullptr) return false;
        _socket_ptr->attach(connection);
        // Gives back the reference that open_nat_traversal_connection returned. It comes after the
        // attach, since releasing first could end the connection before the wrapper has it.
        connection->Release();
        record_mode(emule_peer::mode_direct);
        return connect_direct(0, std::string(), false, false);
    }

    // The client is logged on to the server this client is logged on to:
    // the server asks it to call back.
    std::uint32_t server_ip = 0;
    std::uint16_t server_port = 0;
    // A peer record of another type has no server address to compare, so the cast gives null and
    // the search goes on with the buddy.
    emule_peer* full = dynamic_cast<emule_peer*>(&peer);
    if (_environment != nullptr && _environment->get_logged_on_server(server_ip, server_port) && full != nullptr &&
        full->get_server_ip() == server_ip && full->get_server_port() == server_port) {
        // The mode is recorded only when the request went out. After a failure the other routes
        // are not tried, but _connecting stays false, so a later connect() starts over.
        if (send_server_callback_request(peer)) record_mode(emule_peer::mode_server_callback);
        return false;
    }

    // Its Kad buddy passes a callback request on.
    const std::string buddy_id = emule_peer::buddy_id_of(peer);
    // All three are needed: an id of exactly 16 bytes, an address and a port. If one is missing,
    // the relays are tried.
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
    // The relay table is keyed by the wanted client's user hash, and the relays are looked up
    // among the sources of the task's file, so this route needs both.
    if (peer.get_user_hash().is_zero() || relays == nullptr || task_file == nullptr) return false;
    const std::vector<nat_relay_record>* records = relays->find(peer.get_user_hash());
    if (records == nullptr || records->empty()) return false;
    const std::size_t count = records->size();
    // A random start spreads the requests over the relays. With 3 records and a start of 2, the
    // loop visits 2, 0 and 1. The count is not 0 here, which the remainder requires.
    const std::size_t first = emule_random_u32() % count;
    emule_p2p_tcp_handler* candidate = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const nat_relay_record& record = (*records)[(first + i) % count];
        emule_p2p_tcp_handler* relay = task_file->find_source_handler(record.user_hash);
        // A record may outlast the usefulness of its source: the relay must still be found for
        // this file, be another handler, and have a peer and a ready socket.
        if (relay == nullptr || relay == this || relay->socket() == nullptr || !relay->socket()->is_ready() ||
            relay->peer() == nullptr)
            continue;
        // Each usable relay replaces the one before, so when none traverses NATs the last usable
        // one in visiting order is taken.
        candidate = relay;
        if (emule_peer::supports_nat_traversal(*relay->peer())) break;
    }
    if (candidate == nullptr) return false;
    // The wait is recorded before the request is sent, because send_relay_request returns nothing
    // that could be checked first.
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
    // The size leaves out the 5 header bytes: a packet with an opcode and a 4-byte rank announces
    // 5 and takes 10 bytes in all. body_length is written only for an accepted header.
    if (size == 0 || size > max_peer_packet_size) return false;
    body_length = size;
    return true;
}

// The protocol byte decides how the body is read. Whichever form it has, the package handed to
// dispatch starts with the opcode.
void emule_p2p_tcp_handler::on_packet(const std::uint8_t* header, std::size_t header_length, const std::uint8_t* body,
                                      std::size_t body_length) {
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
        // The protocol is passed on as packed, so the size rule is looked up under that byte and
        // applied to the inflated body. dispatch then routes it to the eMule opcodes, as it does
        // with everything that is not eDonkey.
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
    // The cast gives null for a missing encryptor and for one of another type; both are replaced.
    // An encryptor set by attach is kept.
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

// Reached from the socket and directly from attach. The connecting flag falls after the event, so
// a listener that asks is_connecting() during it still gets true.
void emule_p2p_tcp_handler::on_connected() {
    if (_socket_ptr != nullptr) _socket_ptr->set_timeout(connection_timeout_ms);
    listener().on_connected(_peer);
    _connecting = false;
}

// The listener is told last and finds the state of the ended connection already cleared: no
// attempt running, no buffered or pending blocks and no relay records.
void emule_p2p_tcp_handler::on_closed() {
    _connecting = false;
    _compress.clear();
    drop_compressing_blocks();
    // A relay without its connection cannot pass a callback on.
    forget_relay();
    listener().on_closed(_peer);
}

// For errors that end the link. The listener hears of the error before the socket is closed.
// Errors that the link survives are raised on the listener directly instead.
void emule_p2p_tcp_handler::on_error(std::uint32_t code, std::string_view text) {
    listener().on_error(_peer, code, std::string(text));
    if (_socket_ptr != nullptr) _socket_ptr->close();
    _connecting = false;
}

void emule_p2p_tcp_handler::on_send_queue_empty() { listener().on_send_queue_empty(_peer); }

// Dispatch.

void emule_p2p_tcp_handler::dispatch(std::uint8_t protocol, emule_package& packet) {
    // Reading the opcode first leaves remaining() with the bytes after it, which is what the size
    // table limits. A body of 5 bytes with a 4-byte rank is checked as 4.
    const std::uint8_t opcode = packet.read_u8();
    const packet_size_rule* rule = find_peer_packet_size(protocol, opcode);
    if (rule == nullptr) {
        // An unknown opcode is reported and skipped with the link left open, whereas a known
        // opcode with a wrong body size closes it.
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
        // The flag selects the large-file form. The eMule opcodes ending in _64 call the same
        // readers with true.
        on_sending_part(packet, false);
        return;
    case op_request_parts:
        on_request_parts(packet, false);
        return;
    case op_file_not_found:
        listener().on_error(_peer, link_error_file_not_found, link_text_file_not_found);
        return;
    case op_hello_answer:
        // An answer is only read and reported; nothing is sent back.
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
        // The read is checked before the event, so a failed read never reaches the listener as a
        // rank.
        if (packet.good()) listener().on_queue_rank(_peer, rank);
        return;
    }
    // These opcodes are accepted and ignored. Listing them keeps them from being reported as
    // unrecognized below; they have passed the size check like the others.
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

// Serves plain eMule packets and inflated packed ones alike.
void emule_p2p_tcp_handler::on_emule_packet(std::uint8_t opcode, emule_package& packet) {
    switch (opcode) {
    case op_emule_info:
        read_emule_info(packet);
        send_emule_info_answer();
        return;
    case op_emule_info_answer:
        // Unlike the request above, the answer is not answered, or two clients would go on
        // exchanging infos without end.
        read_emule_info(packet);
        return;
    case op_compressed_part:
        on_compressed_part(packet, false);
        return;
    case op_queue_ranking: {
        const std::uint16_t rank = packet.read_u16();
        // This rank is 16 bits wide on the wire and is raised through the same event as the 32-bit
        // eDonkey rank.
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

// Shared by the opcode families.

bool emule_p2p_tcp_handler::write_file_hash(emule_package& packet) {
    // Without a task nothing is written, so on false the caller still has its packet as it was.
    emule_p2p_file* task_file = file();
    if (task_file == nullptr) return false;
    packet.write_hash(task_file->get_file_hash());
    return true;
}

void emule_p2p_tcp_handler::send_packet(emule_package& packet, bool file_data, std::uint32_t tag) {
    // The length is checked before the opcode is read at its offset behind the header. A packet
    // refused here or by the size table is dropped with no event and no result to the caller.
    if (_socket_ptr == nullptr || packet.failed() || packet.size() < tcp_header_with_opcode_size) return;
    const std::uint8_t* bytes = packet.data();
    // What this side sends fits the same table its readers use.
    if (!is_peer_packet_size_valid(bytes[0], bytes[tcp_header_size], packet.size() - tcp_header_with_opcode_size))
        return;
    _socket_ptr->send(packet, tag, file_data, true);
}

std::uint16_t emule_p2p_tcp_handler::peer_udp_port() const {
    if (_peer == nullptr) return 0;
    const std::uint32_t ports = _peer->get_tag_u32(emule_p2p_peer::tag_udp_ports);
    // The low half is preferred and the high half is the fallback: 0x12361240 gives 0x1240 (4672),
    // and 0x12360000 gives 0x1236 (4662). A missing tag reads as 0, so the result is then 0,
    // meaning no known port.
    const auto udp_port = static_cast<std::uint16_t>(ports & 0xFFFF);
    return udp_port != 0 ? udp_port : static_cast<std::uint16_t>(ports >> 16);
}
