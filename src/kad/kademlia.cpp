/*
 * Runs the Kad node: its start and stop, its requests and the datagrams it receives. start binds a
 * socket of its own while start_with uses a given sender; both pass through begin and then load
 * the node file, whose contacts are sent bootstrap requests. A request that expects a checked
 * answer is noted in _pending by expect, and handle_kad looks it up with matches. Contacts found
 * in packets go through on_contact_seen, which also moves the state to connected, while search
 * answers go on to _search_ptr. on_timer drives bootstrapping, searches and table upkeep.
 */
#include "kad/kademlia.h"

#include <arpa/inet.h>

#include "emule/emule_package.h"
#include "emule/emule_random.h"
#include "emule/emule_stream.h"
#include "kad/kademlia_listener.h"
#include "kad/kademlia_socket_handler.h"
#include "platform/win32/clock.h"
#include "runtime/setting_accessors.h"

namespace {

std::string dotted(std::uint32_t ip_host) {
    return std::to_string(ip_host >> 24) + "." + std::to_string((ip_host >> 16) & 0xFF) + "." +
           std::to_string((ip_host >> 8) & 0xFF) + "." + std::to_string(ip_host & 0xFF);
}

// The signed difference keeps the order right when the 32-bit tick count wraps, as long as the two
// times are less than 2^31 ms apart. With then = 0xFFFFFFF0 and now = 0x10 the difference is 32,
// so the time is reached.
bool reached(std::uint32_t now, std::uint32_t then) { return static_cast<std::int32_t>(now - then) >= 0; }

}  // namespace

kademlia::kademlia() = default;

kademlia::~kademlia() {
    // stop() leaves a node that ran published as stopped, so the published values are reset after
    // it, not before.
    stop();
    _published_state = state_constructed;
    _published_contacts = 0;
}

// The code here decides by _state, and _published_state is a copy that has to follow it, so a
// change of state goes through this method.
void kademlia::set_state(std::int32_t state) {
    _state = state;
    _published_state = state;
}

void kademlia::set_local_identity(std::uint32_t ip, std::uint16_t tcp_port) {
    _local_ip = ip;
    _tcp_port = tcp_port;
    _routing_table.own_contact().set_ip(ip);
    _routing_table.own_contact().set_tcp_port(tcp_port);
}

void kademlia::set_file_paths(std::string node_file, std::string boot_strap_file) {
    _node_file = std::move(node_file);
    _boot_strap_file = std::move(boot_strap_file);
}

// Does nothing but return true when the node already runs. With udp_port 0 no socket is bound and
// no receive is posted, but the node still starts and its timer runs.
bool kademlia::start(const std::string& own_id, std::uint16_t udp_port) {
    if (_state == state_started || _state == state_connected) return true;
    auto handler = std::make_unique<kademlia_socket_handler>(static_cast<kademlia_socket_events&>(*this));
    std::uint16_t bound = 0;
    if (udp_port != 0) {
        bound = handler->bind(udp_port, bind_attempts);
        // Nothing of the node has changed yet: the handler is still local, so a failed bind leaves
        // the old state and start can be called again.
        if (bound == 0) return false;
    }
    if (_node_file.empty()) set_file_paths(get_kad_node_file(), get_kad_boot_strap());
    _handler_ptr = std::move(handler);
    // A plain pointer into the handler that _handler_ptr owns; stop() clears it before the handler
    // is destroyed.
    _sender_ptr = _handler_ptr.get();
    if (bound != 0) _handler_ptr->post_receive();
    begin(own_id, bound);
    _handler_ptr->set_timer(kademlia_socket_handler::timer_tick, tick_period, true);
    // Must come after begin: add_contact sends bootstrap requests only in the started state, and
    // they carry the own id and port set there. The record's address is in host order and
    // add_contact takes network order, hence htonl.
    _routing_table.load(_node_file, [this](const kademlia_contact_record& r) {
        add_contact(htonl(r.ip), r.udp_port, r.tcp_port, r.version);
    });
    if (!_boot_strap_file.empty()) _boot_strap.load(_boot_strap_file);
    return true;
}

// Makes no socket handler and sets no timer, so the caller has to call on_timer and pass in the
// datagrams. The sender is not owned and must stay valid until stop(). File paths are not looked
// up here: an empty one means that file is neither loaded nor saved.
bool kademlia::start_with(const std::string& own_id, kademlia_datagram_sender* sender, std::uint16_t bound_port) {
    if (_state == state_started || _state == state_connected) return true;
    _sender_ptr = sender;
    begin(own_id, bound_port);
    if (!_node_file.empty()) {
        _routing_table.load(_node_file, [this](const kademlia_contact_record& r) {
            add_contact(htonl(r.ip), r.udp_port, r.tcp_port, r.version);
        });
    }
    if (!_boot_strap_file.empty()) _boot_strap.load(_boot_strap_file);
    return true;
}

// The id is the stored one, else 16 bytes from the operating system's
// generator: peers see it and must not be able to predict it.
void kademlia::begin(const std::string& own_id, std::uint16_t bound_port) {
    kademlia_uint128 id;
    // A longer string is accepted, but only its first 16 bytes are used; a shorter one is ignored
    // whole.
    if (own_id.size() >= kademlia_uint128::size) {
        id.assign(own_id.data(), kademlia_uint128::size);
    } else {
        emule_random_bytes(id.data(), kademlia_uint128::size);
    }
    _routing_table.set_own_id(id);
    _udp_port = bound_port;
    _routing_table.own_contact().set_udp_port(bound_port);
    // Starting from the present time puts the first upkeep a full period after the start.
    _last_upkeep = GetTickCount();
    kademlia_event_publisher::instance()->on_started();
    set_state(state_started);
}

void kademlia::stop() {
    if (_state == state_constructed || _state == state_stopped) return;
    // Set before the teardown, so a contact seen while it runs cannot turn the state to connected,
    // and a second stop() returns at once.
    set_state(state_stopped);
    if (_handler_ptr != nullptr) {
        _handler_ptr->close();
        _handler_ptr->stop_timers();
        _handler_ptr->release_all_operations();
    }
    if (kademlia_event_publisher* publisher = kademlia_event_publisher::existing()) publisher->on_stopped();
    if (!_node_file.empty()) _routing_table.save(_node_file);
    if (!_boot_strap_file.empty()) _boot_strap.save(_boot_strap_file);
    // Cleared before the handler goes, so that a later send_to returns false instead of using a
    // destroyed sender.
    _sender_ptr = nullptr;
    _handler_ptr.reset();
    _pending.clear();
}

kad_packet::own_identity kademlia::own() const { return {_routing_table.own_id(), _local_ip, _udp_port, _tcp_port}; }

// Takes ip in network order. A started node asks the contact for a bootstrap, a connected one only
// stores it in the bootstrap list, and in other states it is dropped; the result is true in each
// case.
bool kademlia::add_contact(std::uint32_t ip, std::uint16_t udp_port, std::uint16_t tcp_port, std::uint8_t version) {
    (void)tcp_port;
    if (_state == state_started) {
        send_bootstrap_request(ntohl(ip), udp_port, version);
    } else if (_state == state_connected) {
        _boot_strap.add(ntohl(ip), udp_port, version);
    }
    return true;
}

bool kademlia::find_node(const std::string& target, bool own_lookup) {
    kademlia_uint128 id;
    id.assign_string(target);
    return _search_ptr != nullptr && _search_ptr->find_node(id, own_lookup);
}

bool kademlia::find_keyword(const kademlia_uint128& keyword, const std::string& text) {
    return _search_ptr != nullptr && _search_ptr->find_keyword(keyword, text);
}

bool kademlia::announce_peer(const kademlia_uint128& file_hash, std::uint32_t size_low, std::uint32_t size_high,
                             bool also_sources) {
    return _search_ptr != nullptr && _search_ptr->announce_peer(file_hash, size_low, size_high, also_sources);
}

bool kademlia::stop_search(const kademlia_uint128& target) {
    return _search_ptr != nullptr && _search_ptr->stop_search(target);
}

void kademlia::send_callback(const std::string& buddy_id, std::uint32_t ip, std::uint16_t udp_port,
                             const kademlia_uint128& file_hash, std::uint16_t tcp_port) {
    kademlia_uint128 buddy;
    buddy.assign_string(buddy_id);
    send_to(ip, udp_port, kad_packet::make_callback_request(buddy, file_hash, tcp_port));
}

// Takes ip in network order and port in host order. False before the start and after stop(), when
// there is no sender; callers note an expected answer only when this returns true.
bool kademlia::send_to(std::uint32_t ip, std::uint16_t port, std::string_view bytes) {
    if (_sender_ptr == nullptr || ip == 0 || port == 0 || bytes.empty()) return false;
    return _sender_ptr->send_datagram(ip, port, bytes);
}

bool kademlia::send_to_contact(const kademlia_node& contact, std::string_view bytes) {
    return send_to(htonl(contact.get_ip()), contact.get_udp_port(), bytes);
}

// ---------------------------------------------------------------------------
// Requests and the answers they allow

void kademlia::expect(std::uint32_t ip_host, std::uint16_t port, std::uint8_t answer, const kademlia_uint128& target) {
    const std::uint32_t now = GetTickCount();
    if (_pending.size() >= max_pending) {
        // A full table first loses its expired entries. If that frees no room, those that would
        // end soonest go, so a new request is always noted and the table stays within max_pending.
        std::erase_if(_pending, [now](const auto& entry) { return reached(now, entry.second); });
        while (_pending.size() >= max_pending) {
            auto oldest = _pending.begin();
            for (auto it = _pending.begin(); it != _pending.end(); ++it) {
                // Compares by signed difference, as reached does, so the order holds across a wrap
                // of the tick count.
                if (static_cast<std::int32_t>(it->second - oldest->second) < 0) oldest = it;
            }
            _pending.erase(oldest);
        }
    }
    _pending[pending_key{ip_host, port, answer, target}] = now + answer_window;
}

// With consume false the entry stays, so that several datagrams can answer one request until the
// window ends. An entry whose time has come is removed and does not match.
bool kademlia::matches(std::uint32_t ip_host, std::uint16_t port, std::uint8_t answer, const kademlia_uint128& target,
                       bool consume) {
    const auto it = _pending.find(pending_key{ip_host, port, answer, target});
    if (it == _pending.end()) return false;
    if (reached(GetTickCount(), it->second)) {
        _pending.erase(it);
        return false;
    }
    if (consume) _pending.erase(it);
    return true;
}

// Noted under the zero target, the same key the find_buddy_answer case looks up; the id inside
// that answer is checked against the running searches instead.
void kademlia::expect_buddy(std::uint32_t ip, std::uint16_t port) {
    expect(ntohl(ip), port, kad_packet::find_buddy_answer, kademlia_uint128());
}

void kademlia::send_bootstrap_request(std::uint32_t ip_host, std::uint16_t udp_port, std::uint8_t version) {
    if (ip_host == 0 || udp_port == 0) return;
    if (send_to(htonl(ip_host), udp_port, kad_packet::make_bootstrap_request(own(), version))) {
        // Bootstrap answers name no target, so the zero id stands in the key. The contact's
        // version picks the opcode: 1 awaits bootstrap_answer, 2 awaits bootstrap_answer_2.
        expect(ip_host, udp_port, version < 2 ? kad_packet::bootstrap_answer : kad_packet::bootstrap_answer_2,
               kademlia_uint128());
    }
}

void kademlia::send_hello(const kademlia_node& contact) {
    send_to_contact(contact, kad_packet::make_hello_request(own(), contact.get_version()));
}

void kademlia::find_node(const kademlia_uint128& target) {
    if (_search_ptr != nullptr) _search_ptr->find_node(target, false);
}

void kademlia::send_closest_request(const kademlia_node& contact, std::uint8_t type, const kademlia_uint128& target) {
    const std::uint8_t version = contact.get_version();
    // The contact's own id goes along because a receiver that works like the closest_request case
    // below answers only when that id is its own.
    if (send_to_contact(contact, kad_packet::make_closest_request(version, type, target, contact.get_id()))) {
        expect(contact.get_ip(), contact.get_udp_port(),
               version >= 2 ? kad_packet::closest_answer_2 : kad_packet::closest_answer, target);
    }
}

void kademlia::send_keyword_search(const kademlia_node& contact, const kademlia_uint128& keyword) {
    const std::uint8_t version = contact.get_version();
    if (send_to_contact(contact, kad_packet::make_keyword_search(version, keyword))) {
        expect(contact.get_ip(), contact.get_udp_port(),
               version < 3 ? kad_packet::search_answer : kad_packet::search_answer_2, keyword);
    }
}

void kademlia::send_source_search(const kademlia_node& contact, const kademlia_uint128& file_hash, std::uint64_t size) {
    const std::uint8_t version = contact.get_version();
    if (send_to_contact(contact, kad_packet::make_source_search(version, file_hash, size))) {
        expect(contact.get_ip(), contact.get_udp_port(),
               version < 3 ? kad_packet::search_answer : kad_packet::search_answer_2, file_hash);
    }
}

void kademlia::send_publish_source(const kademlia_node& contact, const kademlia_uint128& file_hash,
                                   const kademlia_uint128& user_hash, const emule_tag_list& tags) {
    const std::uint8_t version = contact.get_version();
    // The send stands first in the condition, so contacts of every version get the publish, but an
    // answer is awaited only from version 4 up.
    if (send_to_contact(contact, kad_packet::make_publish_source(version, file_hash, user_hash, tags)) &&
        version >= 4) {
        expect(contact.get_ip(), contact.get_udp_port(), kad_packet::publish_answer_2, file_hash);
    }
}

// ---------------------------------------------------------------------------
// Receiving

void kademlia::raise_error(std::int32_t code, const char* text) {
    kademlia_event_publisher::instance()->on_error(code, text);
}

void kademlia::handle_datagram(const std::uint8_t* data, std::size_t length, std::uint32_t ip, std::uint16_t port) {
    // The lower bound covers the protocol and opcode bytes read below. Nothing of a rejected
    // datagram is used; only the error event is raised.
    if (data == nullptr || length < kad_packet::header_size || length > kad_packet::max_datagram) {
        raise_error(error_size, "a datagram of a bad size");
        return;
    }
    switch (data[0]) {
    case kad_packet::protocol_kad: {
        emule_stream in(data + 2, length - 2);
        handle_kad(data[1], in, ip, port);
        return;
    }
    case kad_packet::protocol_kad_packed: {
        emule_package packed;
        // Unpacking begins at the opcode byte, and the opcode is then read back from the package,
        // which leaves it at the payload as handle_kad expects.
        if (!packed.unpack(data + 1, length - 1, 1)) {
            raise_error(error_unpack, "can't uncompress the packed package!");
            return;
        }
        const std::uint8_t opcode = packed.read_u8();
        handle_kad(opcode, packed, ip, port);
        return;
    }
    // Peer and NAT datagrams share this socket but are not Kad's: they go to _datagram_ptr, or are
    // dropped when none is set.
    case kad_packet::protocol_peer_udp:
        if (_datagram_ptr != nullptr) _datagram_ptr->on_peer_udp(data[1], data + 2, length - 2, ip, port);
        return;
    case kad_packet::protocol_nat:
        // [0xF1][u32 length][type][payload]: the length is not used.
        if (length >= 6 && _datagram_ptr != nullptr)
            _datagram_ptr->on_nat_packet(data[5], data + 6, length - 6, ip, port);
        return;
    default:
        raise_error(error_protocol, "unknow opcode");
        return;
    }
}

// The callers pass answered as true for the sender of a packet and false for a contact that some
// other node listed.
void kademlia::on_contact_seen(const kademlia_node& contact, bool answered) {
    // Our own id, an all-zero id or a contact that cannot be reached is not
    // taken.
    if (contact.get_id().is_zero() || contact.get_id() == _routing_table.own_id() || contact.get_ip() == 0 ||
        contact.get_udp_port() == 0)
        return;
    _routing_table.add(contact, answered, GetTickCount());
    _published_contacts = static_cast<std::uint32_t>(_routing_table.count());
    kademlia_event_publisher::instance()->on_contact_added(contact.get_id().to_string(), dotted(contact.get_ip()),
                                                           contact.get_udp_port());
    // Happens once per run, since the state has then left started. It is set before the event is
    // raised, so listeners act on a node that is already connected; emule_searcher, for one, hands
    // over its queued searches there. The lookup of the own id follows.
    if (_state != state_connected && _state != state_stopped && _routing_table.count() >= connected_contacts) {
        set_state(state_connected);
        kademlia_event_publisher::instance()->on_connected();
        if (_search_ptr != nullptr) _search_ptr->find_node(_routing_table.own_id(), true);
    }
}

// Fields are read whole before anything is used: a packet cut short is
// dropped from its first missing field, and no part of a cut record is
// taken.
void kademlia::handle_kad(std::uint8_t opcode, emule_stream& in, std::uint32_t ip, std::uint16_t port) {
    using namespace kad_packet;
    const std::uint32_t ip_host = ntohl(ip);
    // Address and UDP port are those the datagram came from, whatever the packet itself says; only
    // id, TCP port and version are taken from its content.
    const auto sender_of = [&](const kademlia_uint128& id, std::uint16_t tcp_port, std::uint8_t version) {
        return kademlia_node(id, ip_host, port, tcp_port, version);
    };
    // The head of Kad-2 hellos and bootstrap answers: id, u16 TCP port, u8
    // version; the sender at the datagram's address.
    const auto read_sender = [&]() {
        // Id and port are read into locals because C++ does not fix the order in which arguments
        // are evaluated; as arguments, the three reads could take each other's bytes.
        const kademlia_uint128 id = in.read_u128();
        const std::uint16_t tcp_port = in.read_u16();
        return sender_of(id, tcp_port, in.read_u8());
    };
    switch (opcode) {
    case bootstrap_request: {
        kademlia_node record;
        if (!read_contact(in, record)) return;
        on_contact_seen(sender_of(record.get_id(), record.get_tcp_port(), record.get_version()), true);
        return;
    }
    case bootstrap_answer: {
        // The request is used up before the fields are read, so even a cut answer ends it, and a
        // second answer is dropped.
        if (!matches(ip_host, port, bootstrap_answer, kademlia_uint128(), true)) return;
        std::vector<kademlia_node> contacts;
        const std::uint16_t count = in.read_u16();
        // good() comes first, because a count from a failed read means nothing.
        if (!in.good() || !read_contacts(in, count, contacts)) return;
        for (const kademlia_node& contact : contacts) on_contact_seen(contact, false);
        return;
    }
    case bootstrap_answer_2: {
        if (!matches(ip_host, port, bootstrap_answer_2, kademlia_uint128(), true)) return;
        // Read before the answer is known to be whole, so the sender is only taken after the check
        // below.
        const kademlia_node sender = read_sender();
        const std::uint16_t count = in.read_u16();
        std::vector<kademlia_node> contacts;
        if (!in.good() || !read_contacts(in, count, contacts)) return;
        on_contact_seen(sender, true);
        for (const kademlia_node& contact : contacts) on_contact_seen(contact, false);
        return;
    }
    case hello_request: {
        send_to(ip, port, make_hello_answer(own(), hello_answer));
        return;
    }
    case hello_request_2: {
        const kademlia_node sender = read_sender();
        if (!in.good()) return;
        on_contact_seen(sender, true);
        send_to(ip, port, make_hello_answer(own(), hello_answer_2));
        return;
    }
    case hello_answer: {
        kademlia_node record;
        if (!read_contact(in, record)) return;
        on_contact_seen(sender_of(record.get_id(), record.get_tcp_port(), record.get_version()), true);
        return;
    }
    case hello_answer_2: {
        kademlia_node sender = read_sender();
        emule_tag_list tags(emule_tag_list::count_u8);
        if (!in.good() || !read_tags(in, tags)) return;
        // Tags are applied before the contact is handed on, so the table receives it with them.
        for (const auto& [name, tag] : tags.tags()) sender.set_tag(tag);
        on_contact_seen(sender, true);
        return;
    }
    case closest_request:
    case closest_request_2: {
        const std::uint8_t type = in.read_u8();
        const kademlia_uint128 target = in.read_u128();
        const kademlia_uint128 receiver = in.read_u128();
        if (!in.good()) return;
        const std::uint8_t wanted = type & closest_type_mask;
        // The masked type is the number of contacts wanted, from 1 to max_closest. Other numbers,
        // and requests meant for another id, get no answer.
        if (wanted < 1 || wanted > max_closest || !(receiver == _routing_table.own_id())) return;
        send_to(ip, port,
                make_closest_answer(opcode == closest_request ? closest_answer : closest_answer_2, target,
                                    _routing_table.closest(target, wanted)));
        return;
    }
    case closest_answer:
    case closest_answer_2: {
        const kademlia_uint128 target = in.read_u128();
        const std::uint8_t count = in.read_u8();
        std::vector<kademlia_node> contacts;
        if (!in.good() || !read_contacts(in, count, contacts)) return;
        // Unlike the bootstrap answers, this is matched after the whole packet has been read, so a
        // cut answer leaves the request open. The target is part of the key: an answer about
        // another id does not match.
        if (!matches(ip_host, port, opcode, target, true)) return;
        for (kademlia_node& contact : contacts) {
            if (opcode == closest_answer) contact.set_version(0);  // a type byte, not kept
            if (!contact.get_id().is_zero()) on_contact_seen(contact, false);
        }
        if (_search_ptr != nullptr) {
            // The answer holds neither the sender's id nor its TCP port, so both are zero here.
            // The version is only chosen from the opcode, 1 or 3.
            const kademlia_node sender = sender_of(kademlia_uint128(), 0, opcode == closest_answer ? 1 : 3);
            _search_ptr->deliver_contacts(target, contacts, sender);
        }
        return;
    }
    case search_answer:
    case search_answer_2: {
        if (opcode == search_answer_2) in.read_u128();  // the sender's id
        const kademlia_uint128 target = in.read_u128();
        const std::uint16_t count = in.read_u16();
        // The entry is not consumed, since one search can be answered with several datagrams; each
        // is accepted until the window ends.
        if (!in.good() || !matches(ip_host, port, opcode, target, false)) return;
        // The declared count has to fit in the bytes left, at min_result_size each, before any
        // result is delivered. Dividing the remainder avoids a product that could overflow.
        if (count > in.remaining() / min_result_size) return;
        for (std::uint16_t i = 0; i < count; ++i) {
            const kademlia_uint128 answer = in.read_u128();
            emule_tag_list tags(emule_tag_list::count_u8);
            // Results are delivered one by one, so those read before a cut record have already
            // been passed on.
            if (!in.good() || !read_tags(in, tags)) return;
            if (_search_ptr != nullptr) _search_ptr->deliver_result(target, answer, tags);
        }
        return;
    }
    case publish_answer_2: {
        // Taken (and so counted) only when it answers our publish; nothing
        // else follows from it.
        const kademlia_uint128 target = in.read_u128();
        // The return value is not needed: the call is made to remove the entry.
        if (in.good()) matches(ip_host, port, opcode, target, true);
        return;
    }
    case find_buddy_answer: {
        const kademlia_uint128 check = in.read_u128();
        const kademlia_uint128 user_hash = in.read_u128();
        const std::uint16_t tcp_port = in.read_u16();
        if (!in.good() || !matches(ip_host, port, opcode, kademlia_uint128(), true)) return;
        // The first id must name a search that still runs. That search is stopped before the event
        // is raised, so it ends with the first buddy accepted.
        if (_search_ptr == nullptr || !_search_ptr->is_running(check)) return;
        _search_ptr->stop_search(check);
        // ip is passed on in network order as it arrived, and htons brings the port to the same
        // order; tcp_port goes as read from the packet.
        kademlia_event_publisher::instance()->on_buddy_found(user_hash.to_string(), ip, tcp_port, htons(port));
        return;
    }
    default:
        return;  // 0x01, 0x30, 0x34 and the rest are not answered
    }
}

void kademlia::on_timer() {
    if (_state != state_started && _state != state_connected) return;
    const std::uint32_t now = GetTickCount();
    // Bootstrap requests go out only until the node is connected. The list stores host-order
    // addresses, which is what send_bootstrap_request takes.
    if (_state != state_connected) {
        _boot_strap.step([this](std::uint32_t ip, std::uint16_t port, std::uint8_t version) {
            send_bootstrap_request(ip, port, version);
        });
    }
    if (_search_ptr != nullptr) _search_ptr->tick(now);
    // The unsigned difference stays right when the tick count wraps. The time is noted before
    // upkeep runs, and the published count is refreshed after it because upkeep may change the
    // table.
    if (now - _last_upkeep > kademlia_routing_table::upkeep_period) {
        _last_upkeep = now;
        _routing_table.upkeep(now, *this);
        _published_contacts = static_cast<std::uint32_t>(_routing_table.count());
    }
}
// Ties the largest datagram handle_datagram accepts to the receive size, so that neither can be
// changed without the other.
static_assert(kad_packet::max_datagram == kademlia_socket_handler::receive_size);
