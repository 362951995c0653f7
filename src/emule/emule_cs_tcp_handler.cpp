/*
 * Keeps one TCP link to an eD2k server: picks the address, connects, logs in, sends requests and
 * turns the server's packets into listener events. connect or auto_connect leads to connect_now,
 * the socket then reports back through on_connected or on_handshake_done, and log_in sends the
 * login. The link counts as logged in when dispatch sees op_id_change, which also brings the
 * client id and server flags that later requests use. on_closed reports the end once per
 * connection and sets the timer from which automatic mode tries the next server in
 * auto_connect_table.
 */
#include "emule/emule_cs_tcp_handler.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "emule/emule_cs_encryptor.h"
#include "emule/emule_limits.h"
#include "emule/emule_package.h"
#include "emule/emule_random.h"
#include "emule/emule_server_events.h"
#include "emule/emule_server_link_state.h"
#include "emule/emule_servers_list.h"
#include "emule/emule_socket_wrapper.h"
#include "emule/emule_tag_list.h"
#include "platform/host_api/connect_info.h"
#include "platform/win32/clock.h"
#include "plugin/p2p_transfer_layer.h"
#include "runtime/asyn_dns.h"
#include "runtime/connect_info.h"
#include "runtime/setting_accessors.h"

namespace {

// Reads the bytes in memory order, so ip must be in network order, as inet_pton delivers it: the
// bytes 7F 00 00 01 give 127.0.0.1.
std::string dotted(std::uint32_t ip) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&ip);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// ASCII-only, case-insensitive search.
bool contains_word(const std::string& text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        bool same = true;
        for (std::size_t j = 0; j < word.size() && same; ++j) {
            char c = text[i + j];
            // The text is lowered but the word is not, so the word must be passed in lower case.
            // It may match inside a longer word, as "error" does in "errors".
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == word[j];
        }
        if (same) return true;
    }
    return false;
}

void fire_message(const std::string& text) {
    server_listener_list::raise([&](emule_server_listener& l) { l.on_message(text); });
}

constexpr const char* text_not_logged_in = "please login emule server first.";

// The host's message ids of server messages.
constexpr std::uint32_t message_server_error = 123;
constexpr std::uint32_t message_server_warning = 124;

// The kernel's own generator for the shuffle of preferred servers.
struct kernel_generator {
    using result_type = std::uint32_t;
    // std::shuffle needs a generator that covers the whole range it declares, here all values of a
    // u32.
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0xFFFFFFFFu; }
    result_type operator()() { return emule_random_u32(); }
};

}  // namespace

// A size below large_file_size takes four bytes. From that size on, a zero u32 announces the
// eight-byte size that follows, making twelve bytes.
void write_server_file_size(emule_stream& out, std::uint64_t size) {
    if (size < emule_cs_tcp_handler::large_file_size) {
        out.write_u32(static_cast<std::uint32_t>(size));
    } else {
        out.write_u32(0);
        out.write_u64(size);
    }
}

// False means that the stream ended or the tags could not be read. The position in the stream is
// then unknown, so the caller must not try to read a further result.
bool server_search_result::read(emule_stream& in) {
    hash = in.read_hash();
    client_id = in.read_u32();
    port = in.read_u16();
    emule_tag_list tags;
    if (!in.good() || !tags.read(in) || !in.good()) return false;
    // Name and size are optional: a tag that is absent or of another kind gives an empty name or
    // size 0, and the result still counts.
    const emule_tag* name_tag = tags.find(std::uint8_t{0x01});
    name = name_tag != nullptr && name_tag->is_string() ? name_tag->get_string() : std::string();
    const emule_tag* size_tag = tags.find(std::uint8_t{0x02});
    size = size_tag != nullptr && size_tag->is_integer() ? size_tag->get_integer() : 0;
    return true;
}

void server_search_result::raise() const {
    server_listener_list::raise(
        [this](emule_server_listener& l) { l.on_search_result(hash, name, size, client_id, port); });
}

// ---------------------------------------------------------------------------
// auto_connect_table

void auto_connect_table::fill() {
    // Set even when the list yields no servers, so that next does not fill the same table again
    // after it has run empty.
    _filled = true;
    const emule_servers_list& list = emule_servers_list::instance();
    std::vector<std::uint32_t> preferred;
    list.collect_preferred(preferred);
    kernel_generator generator;
    std::shuffle(preferred.begin(), preferred.end(), generator);
    _keys = std::move(preferred);
    list.collect_others(_keys);
    // Keys are taken from the front, so special hosts come first, then the shuffled preferred
    // servers, then the others. Inserting each special host at the front brings several of them
    // out in reverse order of the list.
    for (const auto& [key, entry] : list.entries())
        if (entry.is_special_host()) _keys.insert(_keys.begin(), key);
}

// Hands out each key of the table once. A false result means that the table is used up, and key is
// then unchanged.
bool auto_connect_table::next(std::uint32_t& key, std::uint16_t& port) {
    if (!_filled) fill();
    const emule_servers_list& list = emule_servers_list::instance();
    while (!_keys.empty()) {
        const std::uint32_t candidate = _keys.front();
        _keys.erase(_keys.begin());
        // The list may have changed since the table was filled; a key that no longer has a port
        // there is passed over.
        if (list.port_of(candidate, port)) {
            key = candidate;
            return true;
        }
    }
    return false;
}

emule_cs_tcp_handler::emule_cs_tcp_handler(emule_cs_link_owner& owner, bool auto_mode)
    : _owner(owner), _socket(std::make_unique<emule_socket_wrapper>(this)), _auto(auto_mode) {}

emule_cs_tcp_handler::~emule_cs_tcp_handler() {
    stop_timers();
    release_all_operations();
    // Must be set before the socket goes: a close reported while it is being destroyed then stops
    // at the top of on_closed and does not reach the owner or the listeners.
    _closed_reported = true;  // no events from the destructor
    _socket.reset();
}

void emule_cs_tcp_handler::refresh_address_text() { _address_text = dotted(_server_ip); }

// ---------------------------------------------------------------------------
// Connecting

void emule_cs_tcp_handler::connect(std::uint32_t ip, std::uint16_t port) {
    _server_ip = ip;
    _server_port = port;
    const std::uint32_t network = get_network_state();
    // States 0, 2 and 3 let the connection start. In any other state the address is kept and the
    // timer asks again; on_timer kills it once the state fits.
    if (network != 0 && network != 2 && network != 3) {
        set_timer(timer_network, network_wait_ms, true);
        return;
    }
    connect_now();
}

void emule_cs_tcp_handler::connect_now() {
    _logged_in = false;
    // Arms on_closed again, which reports one closure for each connection attempt.
    _closed_reported = false;
    _client_id = 0;
    emule_server_entry* entry = emule_servers_list::instance().find_server(_server_ip);
    _obfuscated = is_obfuscation_enable() && entry != nullptr && entry->obfuscated_tcp_port != 0;
    _connected_port = _obfuscated ? entry->obfuscated_tcp_port : _server_port;
    _socket->set_obfuscation(_obfuscated);
    _owner.set_connection_state(emule_server_link_state::connecting);
    refresh_address_text();
    // Listeners get local copies, so a callback that makes this handler connect elsewhere does not
    // change the text it was given.
    const std::string address = _address_text;
    const std::uint16_t port = _connected_port;
    server_listener_list::raise([&](emule_server_listener& l) { l.on_connecting(address, port); });
    // A connection that cannot even be started takes the same path as one that closes later: the
    // failure is counted and the retry timer set.
    if (!_socket->connect(address, port)) on_closed();
}

void emule_cs_tcp_handler::auto_connect() {
    // The table lives on between calls, so each retry goes on with the next server instead of
    // starting again from the first.
    if (!_table) _table = std::make_unique<auto_connect_table>();
    std::uint32_t key = 0;
    std::uint16_t port = 0;
    if (!_table->next(key, port)) {
        fire_message(
            "\xD7\xD4\xB6\xAF\xC1\xAC\xBD\xD3\xB7\xFE\xCE\xF1\xC6\xF7\xCA\xA7\xB0\xDC\xA3\xAC\xC9\xD4\xBA\xF3"
            "\xD6\xD8\xCA\xD4");
        // Dropping the table makes the next attempt build a new one from the list as it is by
        // then, after the longer or shorter wait set here.
        _table.reset();
        set_timer(timer_retry, table_empty_wait_ms, false);
        return;
    }
    const emule_server_entry* entry = emule_servers_list::instance().find_server(key);
    if (entry != nullptr && entry->is_special_host()) {
        // The connection does not start here: on_complete starts it when the name has been
        // resolved.
        resolve_special(key);
        return;
    }
    // Dynamic-host entries are connected under their resolved address once
    // they have one, never under 0.
    const std::uint32_t ip = entry != nullptr && entry->ip != 0 ? entry->ip : key;
    connect(ip, port);
}

void emule_cs_tcp_handler::resolve_special(std::uint32_t key) {
    emule_server_entry* entry = emule_servers_list::instance().find_server(key);
    if (entry == nullptr) return;
    entry->port = special_server_port;
    // One lookup counts at a time. The older one is released, and should it still complete,
    // on_complete sees that it is not _pending.
    if (_pending != nullptr) {
        release_operation(_pending);
        _pending = nullptr;
    }
    if (!_resolver) _resolver = std::make_unique<asyn_dns>();
    asyn_io_operation* operation = create_operation(0);
    if (operation == nullptr) return;
    if (!_resolver->resolve(operation, entry->name)) {
        release_operation(operation);
        return;
    }
    _pending = operation;
    // Remembers the key and not the entry pointer, because the list may change before the answer
    // comes; on_complete looks the entry up again.
    _pending_key = key;
}

// Takes the answer of the lookup begun in resolve_special, moves the list entry to one of the
// addresses found and connects to it.
void emule_cs_tcp_handler::on_complete(asyn_io_operation* operation) {
    if (operation != _pending) {
        release_operation(operation);
        return;
    }
    _pending = nullptr;
    asyn_dns_result answer;
    // The answer is read out of the operation before the operation is released.
    const bool answered = asyn_dns::get_result(operation, answer);
    release_operation(operation);
    if (_retired || !answered || answer.addresses.empty()) return;
    // The list was checked to be non-empty, so the remainder is defined: with three addresses, a
    // draw of 7 picks index 1.
    const std::string& picked = answer.addresses[emule_random_u32() % answer.addresses.size()];
    in_addr address{};
    // With AF_INET just dotted IPv4 text is converted; an IPv6 address ends the attempt here.
    if (::inet_pton(AF_INET, picked.c_str(), &address) != 1 || address.s_addr == 0) return;
    const std::uint32_t ip = address.s_addr;
    emule_servers_list& list = emule_servers_list::instance();
    const emule_server_entry* entry = list.find_server(_pending_key);
    if (entry == nullptr) return;
    if (ip != _pending_key) {
        // The entry moves to the address its name has now.
        emule_server_entry moved = *entry;
        moved.ip = ip;
        // The removals may invalidate entry, which is why moved is a copy. A server already listed
        // at the new address gives way to the moved entry, and the old key is removed last.
        list.remove_server(ip);
        list.add_entry(moved);
        list.remove_server(_pending_key);
    }
    connect(ip, special_server_port);
}

// Silences the handler without closing its socket. The retired flag makes on_connected, on_packet
// and on_complete ignore what still comes in, and the closed flag does the same for on_closed.
void emule_cs_tcp_handler::retire() {
    stop_timers();
    _closed_reported = true;
    _retired = true;
    _logged_in = false;
}

void emule_cs_tcp_handler::close() {
    if (_socket) _socket->close();
}

void emule_cs_tcp_handler::on_timer(std::uint32_t timer_id) {
    if (timer_id == timer_network) {
        const std::uint32_t network = get_network_state();
        if (network != 0 && network != 2 && network != 3) return;
        kill_timer(timer_network);
        connect_now();
        return;
    }
    // on_closed sets this timer in manual mode too, where it has no effect. In automatic mode a
    // link that was started in the meantime is left alone.
    if (timer_id == timer_retry && _auto && _owner.connection_state() == emule_server_link_state::disconnected)
        auto_connect();
}

// ---------------------------------------------------------------------------
// The socket's events

bool emule_cs_tcp_handler::parse_header(const std::uint8_t* header, std::size_t length, std::uint32_t& body_length) {
    // Checks the five header bytes and gives the body's length, which is unchanged when the header
    // is refused.
    if (length < header_length) return false;
    const std::uint8_t protocol = header[0];
    if (protocol != protocol_edonkey && protocol != protocol_emule && protocol != protocol_packed) return false;
    // The length is little-endian: the bytes 10 01 00 00 mean 0x110, a body of 272 bytes.
    const std::uint32_t size = static_cast<std::uint32_t>(header[1]) | (static_cast<std::uint32_t>(header[2]) << 8) |
                               (static_cast<std::uint32_t>(header[3]) << 16) |
                               (static_cast<std::uint32_t>(header[4]) << 24);
    // A body holds at least its opcode, so 0 is refused like a length above the limit.
    if (size == 0 || size > max_server_packet_size) return false;
    body_length = size;
    return true;
}

void emule_cs_tcp_handler::on_packet(const std::uint8_t* header, std::size_t header_size_, const std::uint8_t* body,
                                     std::size_t body_length) {
    if (_retired || header == nullptr || header_size_ < 1 || body == nullptr || body_length == 0) return;
    switch (header[0]) {
    case protocol_edonkey:
    case protocol_emule:
        dispatch(body, body_length);
        return;
    case protocol_packed: {
        emule_package unpacked;
        // A body that does not unpack costs this one packet; the connection stays up. After
        // unpacking, the first byte is again the opcode that dispatch expects.
        if (!unpacked.unpack(body, body_length, 1)) {
            fire_message("invalid emule compress package!");
            return;
        }
        dispatch(unpacked.data(), unpacked.size());
        return;
    }
    default:
        fire_message("unrecognized protocol id!");
        return;
    }
}

void emule_cs_tcp_handler::prepare_encryption() {
    // An encryptor already in place is kept. The new one goes to the socket as a bare pointer and
    // deletes itself in release(), so it must not be deleted here as well.
    if (_socket->get_encryptor() == nullptr) _socket->set_encryptor(new emule_cs_encryptor());
}

void emule_cs_tcp_handler::on_connected() {
    if (_retired) return;
    if (_obfuscated && _socket->get_encryptor() != nullptr) return;  // the login waits for the handshake
    log_in();
}

void emule_cs_tcp_handler::on_handshake_done() {
    // The counterpart of the check in on_connected: a plain link logs in there, an encrypted one
    // here, so the login goes out once.
    if (_obfuscated && _socket->get_encryptor() != nullptr) log_in();
}

void emule_cs_tcp_handler::on_closed() {
    // Further reports for the same connection end here, as do those after retire or during
    // destruction. Otherwise one lost link could count as several failures.
    if (_closed_reported) return;
    _closed_reported = true;
    _logged_in = false;
    emule_servers_list& list = emule_servers_list::instance();
    if (list.find_server(_server_ip) != nullptr) list.add_failure(_server_ip);
    _owner.set_connection_state(emule_server_link_state::disconnected);
    refresh_address_text();
    const std::string address = _address_text;
    const std::uint16_t port = _connected_port;
    server_listener_list::raise([&](emule_server_listener& l) { l.on_disconnected(address, port); });
    // Set in both modes; on_timer decides whether a new attempt follows.
    set_timer(timer_retry, retry_ms, false);
}

void emule_cs_tcp_handler::on_error(std::uint32_t, std::string_view) { close(); }

// ---------------------------------------------------------------------------
// Sending

void emule_cs_tcp_handler::send(emule_package& packet) {
    // A packet that failed while being written is dropped without a message, so the server does
    // not receive half a request.
    if (packet.failed() || packet.size() == 0) return;
    _socket->send(packet, 0, false, true);
}

void emule_cs_tcp_handler::write_login(emule_package& packet) {
    const server_local_identity local = server_identity();
    write_login(packet, local.user_hash, local.port, local.nick, local.requests_obfuscation,
                local.requires_obfuscation);
}

void emule_cs_tcp_handler::write_login(emule_package& packet, const kademlia_uint128& user_hash, std::uint16_t port,
                                       const std::string& nick, bool requests_obfuscation, bool requires_obfuscation) {
    packet.write_hash(user_hash);
    packet.write_u32(0);
    packet.write_u16(port);
    std::uint32_t flags = 0x319;
    // The two settings add a bit each: with both on, the flags become 0xF19.
    if (requests_obfuscation) flags |= 0x400;
    if (requires_obfuscation) flags |= 0x800;
    // Major starts at bit 17, minor at bit 10 and update at bit 7, which leaves seven bits for
    // minor and three for update. Version 1.2.3 becomes 0x20000 + 0x800 + 0x180 = 0x20980. Larger
    // parts would run into the field above.
    const std::uint32_t version = (static_cast<std::uint32_t>(get_version_mjr()) << 17) |
                                  (static_cast<std::uint32_t>(get_version_min()) << 10) |
                                  (static_cast<std::uint32_t>(get_version_upd()) << 7);
    emule_tag_list tags;
    tags.set(emule_tag::make_string(std::uint8_t{0x01}, nick, true));
    tags.set(emule_tag::make_u32(std::uint8_t{0x11}, 0x3C, true));
    tags.set(emule_tag::make_u32(std::uint8_t{0x20}, flags, true));
    tags.set(emule_tag::make_u32(std::uint8_t{0xFB}, version, true));
    tags.write(packet);
}

void emule_cs_tcp_handler::log_in() {
    _socket->set_timeout(socket_timeout);
    emule_servers_list& list = emule_servers_list::instance();
    // Getting as far as the login wipes the server's earlier failures. _logged_in stays false
    // until the server answers with op_id_change.
    if (list.find_server(_server_ip) != nullptr) list.clear_failures(_server_ip);
    emule_package packet(op_login, protocol_edonkey);
    write_login(packet);
    send(packet);
}

// Appends a complete packet, header included, so that several requests can stand one after another
// in out.
void emule_cs_tcp_handler::write_get_sources(emule_package& out, const kademlia_uint128& hash, std::uint64_t size,
                                             bool obfuscated_opcode) {
    emule_package packet(obfuscated_opcode ? op_get_sources_obfuscated : op_get_sources, protocol_edonkey);
    packet.write_hash(hash);
    write_server_file_size(packet, size);
    // Called after the last field has been written, because the bytes it returns are copied out as
    // the finished packet.
    const std::span<std::uint8_t> bytes = packet.update_size();
    out.write_bytes(bytes.data(), bytes.size());
}

void emule_cs_tcp_handler::send_get_sources(const std::vector<std::pair<kademlia_uint128, std::uint64_t>>& files) {
    if (!_logged_in || files.empty()) return;
    // Needs both the local setting and the flag the server sent with op_id_change.
    const bool obfuscated = is_obfuscation_enable() && (_tcp_flags & flag_obfuscation_tcp) != 0;
    emule_package batch;
    for (const auto& [hash, size] : files) write_get_sources(batch, hash, size, obfuscated);
    if (batch.failed() || batch.size() == 0) return;
    // The last argument is false where send() passes true: each packet in the batch has already
    // been through update_size and has its own header.
    _socket->send(batch, 0, false, false);
}

void emule_cs_tcp_handler::write_offer(emule_package& packet, const std::vector<server_offer_file>& files,
                                       std::size_t count, std::uint32_t tcp_flags, std::uint32_t client_id,
                                       std::uint16_t port) {
    // Limited before it is written, so the number at the front matches the entries that follow.
    count = std::min(count, files.size());
    packet.write_u32(static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const server_offer_file& file = files[i];
        packet.write_hash(file.hash);
        // For a server with flag_compression the id and port fields tell whether the file is
        // complete: FB bytes for complete, FC bytes for partial. For other servers they hold this
        // client's own address, or zeros when its id is below low_id_limit.
        if ((tcp_flags & flag_compression) != 0) {
            packet.write_u32(file.complete ? 0xFBFBFBFBu : 0xFCFCFCFCu);
            packet.write_u16(file.complete ? 0xFBFB : 0xFCFC);
        } else if (client_id < low_id_limit) {
            packet.write_u32(0);
            packet.write_u16(0);
        } else {
            packet.write_u32(client_id);
            packet.write_u16(port);
        }
        emule_tag_list tags;
        tags.set(emule_tag::make_string(std::uint8_t{0x01}, file.name, true));
        // A large size is split over two tags: 0x140000000 goes out as 0x40000000 in tag 0x02 and
        // 1 in tag 0x3A. A server without flag_large_files gets 0, since the low half alone would
        // be a wrong size.
        if (file.size > large_file_size) {
            if ((tcp_flags & flag_large_files) != 0) {
                tags.set(emule_tag::make_u32(std::uint8_t{0x02}, static_cast<std::uint32_t>(file.size), true));
                tags.set(emule_tag::make_u32(std::uint8_t{0x3A}, static_cast<std::uint32_t>(file.size >> 32), true));
            } else {
                tags.set(emule_tag::make_u32(std::uint8_t{0x02}, 0, true));
            }
        } else {
            tags.set(emule_tag::make_u32(std::uint8_t{0x02}, static_cast<std::uint32_t>(file.size), true));
        }
        tags.write(packet);
    }
}

void emule_cs_tcp_handler::send_offer(const std::vector<server_offer_file>& files, std::uint32_t soft_limit) {
    // The offer depends on the client id and flags that come with op_id_change, so it cannot be
    // written before the login is complete.
    if (!_logged_in) {
        fire_message(text_not_logged_in);
        return;
    }
    // A soft limit of 0 means that the server named none. Files beyond the limit are left out from
    // the end, so the order of the vector decides which ones are offered.
    const std::size_t limit = soft_limit == 0 || soft_limit > max_offered_files ? max_offered_files : soft_limit;
    emule_package packet(op_offer_files, protocol_edonkey);
    write_offer(packet, files, std::min(limit, files.size()), _tcp_flags, _client_id, server_identity().port);
    send(packet);
}

void emule_cs_tcp_handler::send_callback_request(std::uint32_t client_id) {
    if (!_logged_in) {
        fire_message(text_not_logged_in);
        return;
    }
    emule_package packet(op_callback_request, protocol_edonkey);
    packet.write_u32(client_id);
    send(packet);
}

// ---------------------------------------------------------------------------
// Received packets

void emule_cs_tcp_handler::dispatch(const std::uint8_t* body, std::size_t length) {
    if (body == nullptr || length == 0) return;
    const std::uint8_t opcode = body[0];
    const std::uint8_t* rest = body + 1;
    const std::size_t size = length - 1;
    emule_stream in(rest, size);
    switch (opcode) {
    case op_rejected:
        fire_message("Server rejected last command");
        return;
    case op_server_list:
        on_server_list(rest, size);
        return;
    case op_search_result:
        on_search_results(rest, size);
        return;
    case op_status: {
        const std::uint32_t users = in.read_u32();
        const std::uint32_t files = in.read_u32();
        // The server may have left the list while connected, so the entry is looked up for each
        // packet and may be null.
        if (emule_server_entry* entry = emule_servers_list::instance().find_server(_server_ip)) {
            entry->users = users;
            entry->files = files;
        }
        server_listener_list::raise([&](emule_server_listener& l) { l.on_status(users, files); });
        return;
    }
    case op_callback_requested:
        on_callback_requested(rest, size);
        return;
    case op_server_message: {
        const std::string text = in.read_string16();
        if (in.good()) on_server_message(text);
        return;
    }
    case op_id_change: {
        // Completes the login. Id, flags and _logged_in are set before the listeners hear of it,
        // so a listener may send offers or source requests straight from on_connected.
        _client_id = in.read_u32();
        _tcp_flags = in.read_u32();
        if (emule_server_entry* entry = emule_servers_list::instance().find_server(_server_ip))
            entry->tcp_flags = _tcp_flags;
        _logged_in = true;
        _socket->set_idle_timeout(0);
        _socket->mark_peer_known();
        _owner.set_connection_state(emule_server_link_state::connected);
        refresh_address_text();
        const std::string address = _address_text;
        const std::uint16_t port = _server_port;
        server_listener_list::raise([&](emule_server_listener& l) { l.on_connected(address, port); });
        return;
    }
    case op_found_sources:
    case op_found_sources_obfuscated:
        on_found_sources(rest, size, opcode == op_found_sources_obfuscated);
        return;
    default:
        // Unknown opcodes are passed over and the connection is kept.
        return;
    }
}

void emule_cs_tcp_handler::on_server_message(const std::string& message) {
    const bool error = contains_word(message, "error");
    const bool warning = contains_word(message, "warning");
    // Other server messages end here and reach no listener.
    if (!error && !warning) return;
    std::string text = message;
    connect_info* messages = _owner.messages();
    if (error) {
        refresh_address_text();
        text += _address_text;
        if (messages != nullptr)
            messages->report_port(message_level_data_error, message_server_error, text, _server_port);
        fire_message(text);
        emule_servers_list& list = emule_servers_list::instance();
        // An error message counts as a failure of the server although the link stays open.
        if (list.find_server(_server_ip) != nullptr) list.add_failure(_server_ip);
    }
    // A message may hold both words. It is then reported twice, and the warning carries the
    // address that was added for the error.
    if (warning) {
        if (messages != nullptr)
            messages->report_port(message_level_warning, message_server_warning, text, _server_port);
        server_listener_list::raise([&](emule_server_listener& l) { l.on_warning(text); });
    }
}

// Entries have no length of their own: 6 bytes in the plain form, 7 or 23 in the other, so each
// must be read exactly for the next one to line up.
void emule_cs_tcp_handler::on_found_sources(const std::uint8_t* body, std::size_t length, bool with_crypt) {
    emule_stream in(body, length);
    const kademlia_uint128 hash = in.read_hash();
    const std::uint8_t count = in.read_u8();
    if (!in.good()) return;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t id = in.read_u32();
        const std::uint16_t port = in.read_u16();
        std::uint8_t crypt = 0;
        kademlia_uint128 user_hash;
        if (with_crypt) {
            crypt = in.read_u8();
            // The top bit says that a user hash follows: 0x83 is followed by 16 more bytes, 0x03
            // by none.
            if ((crypt & 0x80) != 0) user_hash = in.read_hash();
        }
        // Checked before the event, so a cut-off entry is not reported; the sources before it
        // already have been.
        if (!in.good()) return;
        const std::uint32_t server_ip = _server_ip;
        const std::uint16_t server_port = _server_port;
        server_listener_list::raise([&](emule_server_listener& l) {
            l.on_found_source(hash, id, port, server_ip, server_port, crypt, user_hash);
        });
    }
}

bool emule_cs_tcp_handler::callback_allowed() {
    const std::uint32_t now = kp_clock::tick_count();
    // The window starts with the first callback and not at fixed times. The unsigned difference
    // holds when the tick count wraps: from 0xFFFFFFF0 to 0x10 it is 32 ms.
    if (_callbacks_in_window == 0 || now - _callback_window_start >= callback_window_ms) {
        _callback_window_start = now;
        _callbacks_in_window = 0;
    }
    // Refused requests are not counted and do not lengthen the window.
    if (_callbacks_in_window >= callbacks_per_window) return false;
    ++_callbacks_in_window;
    return true;
}

void emule_cs_tcp_handler::on_callback_requested(const std::uint8_t* body, std::size_t length) {
    emule_stream in(body, length);
    const std::uint32_t ip = in.read_u32();
    const std::uint16_t port = in.read_u16();
    if (!in.good()) return;
    std::uint8_t crypt = 0;
    std::string user_hash;
    // Crypt options and the user hash come together: 17 bytes.
    if (in.remaining() >= 17) {
        crypt = in.read_u8();
        user_hash = in.read_bytes(16);
        // Sixteen zero bytes count as no hash: the connector gets an empty string, as it does when
        // the 17 bytes are absent.
        if (std::all_of(user_hash.begin(), user_hash.end(), [](char c) { return c == 0; })) user_hash.clear();
    }
    // The address is tested first, so a request refused for its address uses up none of the
    // callbacks allowed in the window.
    if (!is_acceptable_server_named_address(ip, port) || !callback_allowed()) return;
    if (server_callback_connector* connector = server_callback_connector_of_kernel())
        connector->connect_callback_peer(ip, port, crypt, user_hash, _server_ip, _server_port);
}

void emule_cs_tcp_handler::on_server_list(const std::uint8_t* body, std::size_t length) {
    emule_stream in(body, length);
    const std::uint8_t count = in.read_u8();
    emule_servers_list& list = emule_servers_list::instance();
    for (std::uint32_t i = 0; i < count && in.good(); ++i) {
        const std::uint32_t ip = in.read_u32();
        const std::uint16_t port = in.read_u16();
        // The cap is tested before each entry, so a long list from the server stops growing the
        // local one as soon as it is full.
        if (!in.good() || list.size() >= server_list_cap) return;
        // The entry has been read in full by now, so skipping it leaves the stream at the next
        // one.
        if (!is_acceptable_server_named_address(ip, port)) continue;
        list.add_server(ip, port, std::string());
    }
}

void emule_cs_tcp_handler::on_search_results(const std::uint8_t* body, std::size_t length) {
    emule_stream in(body, length);
    const std::uint32_t count = in.read_u32();
    // count comes from the server and may exceed what the packet holds; the state of the stream
    // ends the loop. Results read before that point have already been raised.
    for (std::uint32_t i = 0; i < count && in.good(); ++i) {
        server_search_result result;
        if (!result.read(in)) return;
        result.raise();
    }
}
