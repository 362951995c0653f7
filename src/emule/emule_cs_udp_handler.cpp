/*
 * Pings the listed servers over UDP, asks them for file sources and turns their answers into list
 * updates and listener events. One receive is kept in flight: a completed one is copied, re-armed,
 * matched to a server entry by address and port, decrypted when a key applies, then dispatched by
 * opcode. Source requests go through a queue that a self-posted message drains in batches, and
 * each is remembered so that answers about other hashes are dropped. The challenge stored in a
 * server entry ties a status answer to its ping. bind has to succeed before answers can arrive,
 * since it arms the first receive.
 */
#include "emule/emule_cs_udp_handler.h"

#include <algorithm>
#include <cstring>

#include "emule/emule_cs_encryptor.h"
#include "emule/emule_cs_tcp_handler.h"
#include "emule/emule_limits.h"
#include "emule/emule_package.h"
#include "emule/emule_random.h"
#include "emule/emule_server_events.h"
#include "emule/emule_servers_list.h"
#include "platform/host_api/asyn_io_device.h"
#include "platform/win32/clock.h"
#include "runtime/asyn_udp_device.h"
#include "runtime/setting_accessors.h"

namespace {

// Wall time in seconds, cut to 32 bits, for ping times. The answer window uses millisecond ticks
// instead, so the two must not be mixed.
std::uint32_t now_s() { return static_cast<std::uint32_t>(kp_clock::wall_time()); }

// A random value below `bound` (bound at most 65536).
std::uint32_t random_below(std::uint32_t bound) { return emule_random_u32() % bound; }

}  // namespace

bool emule_cs_udp_handler::local_supports_obfuscation() { return server_identity().supports_obfuscation; }

emule_cs_udp_handler::emule_cs_udp_handler() : _device(std::make_unique<asyn_udp_device>()) {}

emule_cs_udp_handler::~emule_cs_udp_handler() {
    stop_timers();
    unregister();
    release_all_operations();
    if (_device) _device->close();
}

// Tries port_tries consecutive ports from first_port upward. A port already in use moves on to the
// next; another error gives up at once, since a different port would not cure it. The first
// receive is armed here, after the socket has its port.
bool emule_cs_udp_handler::bind() {
    if (!_device || _device->socket() == nullptr) return false;
    for (std::uint32_t i = 0; i < port_tries; ++i) {
        const auto port = static_cast<std::uint16_t>(first_port + i);
        const HRESULT result = _device->socket()->Bind(port);
        if (result == S_OK) {
            _port = port;
            arm_receive();
            return true;
        }
        if (socket_error_code(result) != address_in_use) return false;
    }
    return false;
}

std::uint16_t emule_cs_udp_handler::port() const { return _port; }

void emule_cs_udp_handler::close() {
    stop_timers();
    release_all_operations();
    if (_device) _device->close();
}

// The pending flag allows one receive at a time, so a repeated call does nothing while one is in
// flight.
void emule_cs_udp_handler::arm_receive() {
    if (_receive_pending || !_device) return;
    asyn_io_operation* operation = create_operation(receive_buffer);
    if (operation == nullptr || !_device->receive(operation, receive_buffer, 0)) {
        // An operation that was created but not started will not reach on_complete, so it is
        // released here.
        if (operation != nullptr) release_operation(operation);
        on_receive_failed();
        return;
    }
    _receive_pending = true;
}

// Goes through a message or a timer instead of calling arm_receive, which calls this method on
// failure and would otherwise recurse while the socket keeps failing.
void emule_cs_udp_handler::on_receive_failed() {
    ++_failures;
    if (post_message(rearm_message, 0, 0) != S_OK) {
        std::uint32_t delay = first_rearm_delay_ms;
        // Doubles once per earlier failure in a row: the first waits first_rearm_delay_ms, the
        // second twice that, the third four times. The loop stops at the cap, so the value does
        // not keep growing, and min trims the last doubling.
        for (std::uint32_t i = 1; i < _failures && delay < max_rearm_delay_ms; ++i) delay *= 2;
        set_timer(timer_rearm, std::min(delay, max_rearm_delay_ms), false);
    }
}

void emule_cs_udp_handler::on_message(std::uintptr_t a, std::uintptr_t, std::uintptr_t) {
    if (a == send_message) {
        // Cleared before the batch goes out, and set again only if datagrams remain and a new
        // message was accepted. If posting fails, the rest is sent below, as nothing else would
        // wake the queue.
        _send_posted = false;
        if (send_queued()) _send_posted = post_message(send_message, 0, 0) == S_OK;
        if (!_send_posted)
            while (send_queued()) {}
        return;
    }
    if (a != rearm_message) return;
    // Back-off: the first failure re-arms at once, later ones in a row wait
    // twice as long each time.
    if (_failures <= 1) {
        arm_receive();
        return;
    }
    // One step behind the timer path in on_receive_failed, because the first failure was retried
    // without delay: two failures wait the first delay, three wait twice that.
    std::uint32_t delay = first_rearm_delay_ms;
    for (std::uint32_t i = 2; i < _failures && delay < max_rearm_delay_ms; ++i) delay *= 2;
    set_timer(timer_rearm, std::min(delay, max_rearm_delay_ms), false);
}

void emule_cs_udp_handler::on_timer(std::uint32_t timer_id) {
    if (timer_id == timer_rearm) arm_receive();
}

void emule_cs_udp_handler::on_complete(asyn_io_operation* operation) {
    // Finished sends arrive here too. Their outcome is not examined; the operation just has to be
    // released.
    if (operation->state() != operation_state_receive) {
        release_operation(operation);
        return;
    }
    // Must be cleared before the paths below, or arm_receive would see a receive still pending and
    // return without starting one.
    _receive_pending = false;
    std::uint32_t bytes = 0;
    std::uint32_t error = 0;
    const bool ok = operation->get_result(bytes, error);
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    if (ok) operation->host_operation()->GetPeerAddress(&ip, &port);
    if (!ok || bytes > receive_buffer) {
        release_operation(operation);
        on_receive_failed();
        return;
    }
    // One good receive ends the back-off, so the next failure again retries at once.
    _failures = 0;
    // The bytes are copied out because the operation is released and the next receive armed before
    // the datagram is handled. An empty datagram re-arms but is not passed on.
    std::vector<std::uint8_t> copy(operation->get_buffer(), operation->get_buffer() + bytes);
    release_operation(operation);
    arm_receive();
    if (!copy.empty()) on_datagram(copy.data(), copy.size(), ip, port);
}

// ---------------------------------------------------------------------------
// Sending

void emule_cs_udp_handler::send_to(const std::uint8_t* bytes, std::size_t length, std::uint32_t ip,
                                   std::uint16_t port) {
    // Unusable input is dropped without notice to the caller. The bytes are copied into the
    // operation, so callers may pass a stack buffer.
    if (!_device || bytes == nullptr || length == 0 || length > receive_buffer) return;
    asyn_io_operation* operation = create_operation(static_cast<std::uint32_t>(length));
    if (operation == nullptr) return;
    std::memcpy(operation->get_buffer(), bytes, length);
    operation->host_operation()->SetPeerAddress(ip, port);
    // An accepted operation is released by on_complete, a refused one here.
    if (!_device->send(operation, static_cast<std::uint32_t>(length), 0)) release_operation(operation);
}

void emule_cs_udp_handler::ping_obfuscated(emule_server_entry& entry) {
    entry.obfuscated_ping_pending = true;
    std::uint32_t challenge = emule_random_u32();
    // 0 means that no challenge is outstanding, so a random 0 is replaced.
    if (challenge == 0) challenge = 1;
    entry.challenge = challenge;
    // Back-dated so that the server comes due again after crypt_ping_wait_s instead of the full
    // repeat_ping_s, which is when the plain ping follows.
    entry.last_ping_time = now_s() - (repeat_ping_s - crypt_ping_wait_s);
    std::uint8_t datagram[4 + 15];
    // Low byte first, then 0 to 15 random bytes, so the datagram is 4 to 19 bytes long.
    for (int i = 0; i < 4; ++i) datagram[i] = static_cast<std::uint8_t>(challenge >> (8 * i));
    const std::size_t padding = random_below(16);
    emule_random_bytes(datagram + 4, padding);
    send_to(datagram, 4 + padding, entry.ip != 0 ? entry.ip : 0, static_cast<std::uint16_t>(entry.port + 12));
}

// Clearing the pending flag stops on_datagram from using the challenge as a key.
void emule_cs_udp_handler::ping(emule_server_entry& entry) {
    entry.obfuscated_ping_pending = false;
    // The 0x55AA marker in the high half, a random low half.
    const std::uint32_t challenge = 0x55AA0000u + (emule_random_u32() & 0xFFFFu);
    entry.challenge = challenge;
    // Counted on sending and reset by dispatch when the server is heard, so it holds the plain
    // pings since the last sign of life. request_sources skips servers above max_fail_count.
    ++entry.fail_count;
    // Back-dated by 0 to 3599 s to spread the pings: a draw of 600 makes the next one due 600 s
    // sooner than repeat_ping_s.
    entry.last_ping_time = now_s() - random_below(3600);
    // The challenge goes low byte first: 0x55AA1234 is sent as 34 12 AA 55.
    const std::uint8_t datagram[6] = {protocol_edonkey,
                                      op_status_request,
                                      static_cast<std::uint8_t>(challenge),
                                      static_cast<std::uint8_t>(challenge >> 8),
                                      static_cast<std::uint8_t>(challenge >> 16),
                                      static_cast<std::uint8_t>(challenge >> 24)};
    send_to(datagram, sizeof datagram, entry.ip, static_cast<std::uint16_t>(entry.port + 4));
}

// A server without the large-file flag gets opcode and hash alone, 18 bytes, and never learns the
// size. With the flag the size follows: 22 bytes in the 32-bit form, 30 in the 64-bit form.
std::string emule_cs_udp_handler::make_source_request(const kademlia_uint128& hash, std::uint64_t size,
                                                      std::uint32_t udp_flags) {
    emule_package packet;
    packet.write_u8(protocol_edonkey);
    if ((udp_flags & udp_flag_large_files) != 0) {
        packet.write_u8(op_get_sources_large);
        packet.write_hash(hash);
        write_server_file_size(packet, size);
    } else {
        packet.write_u8(op_get_sources);
        packet.write_hash(hash);
    }
    return std::string(reinterpret_cast<const char*>(packet.data()), packet.size());
}

void emule_cs_udp_handler::request_sources(const kademlia_uint128& hash, std::uint64_t size, std::uint32_t attached) {
    for (const auto& [key, entry] : emule_servers_list::instance().entries()) {
        // The attached server is skipped by key here and by address below, as an entry's address
        // can differ from its key.
        if (entry.fail_count > max_fail_count || key == attached) continue;
        const std::uint32_t ip = entry.ip != 0 ? entry.ip : key;
        if (ip == attached) continue;
        // Checked before remember_asked, so servers left out by a full queue are not recorded as
        // asked.
        if (_sends.size() >= max_queued_sends) break;
        const std::string datagram = make_source_request(hash, size, entry.udp_flags);
        // The answer window starts when the request is queued, not when it leaves.
        remember_asked(key, hash);
        queued_send send{};
        send.ip = ip;
        send.port = static_cast<std::uint16_t>(entry.port + 4);
        send.length = static_cast<std::uint8_t>(std::min(datagram.size(), sizeof send.bytes));
        std::memcpy(send.bytes, datagram.data(), send.length);
        _sends.push_back(send);
    }
    // One message is outstanding at a time; requests made meanwhile just join the queue.
    if (!_sends.empty() && !_send_posted) {
        _send_posted = post_message(send_message, 0, 0) == S_OK;
        // Without a message sink the queue is sent at once.
        if (!_send_posted)
            while (send_queued()) {}
    }
}

// Sends at most sends_per_turn datagrams and returns true while some are left, which lets callers
// either post again or loop until empty.
bool emule_cs_udp_handler::send_queued() {
    for (std::size_t i = 0; i < sends_per_turn && !_sends.empty(); ++i) {
        const queued_send send = _sends.front();
        _sends.pop_front();
        send_to(send.bytes, send.length, send.ip, send.port);
    }
    return !_sends.empty();
}

namespace {

// A binary map key of 20 bytes, the server key in memory order and then the hash. It may contain
// zero bytes, so it must be handled by length and not as C text.
std::string asked_key(std::uint32_t key, const kademlia_uint128& hash) {
    std::string text(reinterpret_cast<const char*>(&key), sizeof key);
    text.append(reinterpret_cast<const char*>(hash.data()), 16);
    return text;
}

}  // namespace

void emule_cs_udp_handler::remember_asked(std::uint32_t key, const kademlia_uint128& hash) {
    const std::uint32_t now = kp_clock::tick_count();
    // Requests leave in the order they were made: the expired ones, and the
    // oldest when the table is full.
    while (!_asked_order.empty() &&
           (now - _asked_order.front().second >= answer_window_ms || _asked_order.size() >= max_asked_hashes)) {
        const auto found = _asked.find(_asked_order.front().first);
        // The same server and hash may be queued twice. If asked at 1000 and again at 5000, the
        // map holds 5000; when the 1000 record leaves the queue the times differ, so the newer
        // request stays valid.
        if (found != _asked.end() && found->second == _asked_order.front().second) _asked.erase(found);
        _asked_order.pop_front();
    }
    std::string id = asked_key(key, hash);
    // The map entry has to be written first, since the next line moves the string away.
    _asked[id] = now;
    _asked_order.emplace_back(std::move(id), now);
}

bool emule_cs_udp_handler::was_asked(std::uint32_t key, const kademlia_uint128& hash) const {
    const auto found = _asked.find(asked_key(key, hash));
    // Age is checked again here because old entries are removed only when a new request is
    // remembered. The unsigned difference stays right when the tick count wraps.
    return found != _asked.end() && kp_clock::tick_count() - found->second < answer_window_ms;
}

// Pings at most one server per call, the first one due in list order, so a full round takes
// repeated calls.
void emule_cs_udp_handler::schedule_ping(emule_cs_udp_handler* udp) {
    const std::uint32_t now = now_s();
    for (auto& [key, entry_const] : emule_servers_list::instance().entries()) {
        // Looked up again by key because the ping methods change the entry.
        emule_server_entry* entry = emule_servers_list::instance().find_server(key);
        if (entry == nullptr) continue;
        // A last_ping_time of 0 counts as never pinged and is due at once.
        if (entry->last_ping_time != 0 && now - entry->last_ping_time < repeat_ping_s) continue;
        if (udp == nullptr) return;
        if (entry->obfuscated_ping_pending || !udp->_local_obfuscation())
            udp->ping(*entry);
        else
            udp->ping_obfuscated(*entry);
        return;
    }
}

// ---------------------------------------------------------------------------
// Receiving

void emule_cs_udp_handler::on_datagram(std::uint8_t* bytes, std::size_t length, std::uint32_t ip, std::uint16_t port) {
    emule_servers_list& list = emule_servers_list::instance();
    // Datagrams from addresses not in the server list are dropped.
    const std::uint32_t key = list.find_key_by_address(ip);
    emule_server_entry* entry = key != 0 ? list.find_server(key) : nullptr;
    if (entry == nullptr) return;
    const bool from_status_port = port == static_cast<std::uint16_t>(entry->port + 4);
    const bool from_crypt_port =
        (entry->obfuscated_udp_port != 0 && port == entry->obfuscated_udp_port) ||
        (entry->obfuscated_ping_pending && port == static_cast<std::uint16_t>(entry->port + 12));
    if (!from_status_port && !from_crypt_port) return;

    const bool local_obfuscation = _local_obfuscation();
    const bool pending = entry->obfuscated_ping_pending && entry->challenge != 0;
    std::uint8_t* plain = bytes;
    std::size_t plain_length = length;
    if ((local_obfuscation && entry->udp_key != 0 && (entry->udp_flags & udp_flag_obfuscation) != 0) || pending) {
        const std::uint32_t udp_key = pending ? entry->challenge : entry->udp_key;
        plain_length = deobfuscate_server_udp(bytes, length, plain, udp_key, local_obfuscation);
    }
    dispatch(plain, plain_length, key);
}

void emule_cs_udp_handler::dispatch(const std::uint8_t* bytes, std::size_t length, std::uint32_t key) {
    emule_servers_list& list = emule_servers_list::instance();
    emule_server_entry* entry = list.find_server(key);
    if (entry == nullptr || length < 2) return;
    // Reset before the protocol and opcode are checked, so a datagram of two bytes or more from
    // the server counts as a sign of life whatever it holds.
    entry->fail_count = 0;
    if (bytes[0] != protocol_edonkey) return;
    const std::uint8_t opcode = bytes[1];
    emule_stream in(bytes + 2, length - 2);
    const std::uint32_t server_ip = entry->ip != 0 ? entry->ip : key;
    const std::uint16_t server_port = entry->port;
    switch (opcode) {
    case op_status_answer: {
        // The challenge, users and files are the required part, three 32-bit values. Later fields
        // are optional.
        if (in.remaining() < 12) return;
        const std::uint32_t challenge = in.read_u32();
        if (challenge != entry->challenge || challenge == 0) return;
        const std::uint32_t users = in.read_u32();
        const std::uint32_t files = in.read_u32();
        // Fields missing at the end count as 0 and are not stored.
        const std::uint32_t max_users = in.read_u32();
        const std::uint32_t soft_limit = in.read_u32();
        const std::uint32_t hard_limit = in.read_u32();
        const std::uint32_t udp_flags = in.read_u32();
        const std::uint32_t low_id_users = in.read_u32();
        const std::uint16_t obfuscated_udp = in.read_u16();
        const std::uint16_t obfuscated_tcp = in.read_u16();
        const std::uint32_t udp_key = in.read_u32();
        // Spends the challenge, so a repeated copy of the same answer fails the check above.
        entry->challenge = 0;
        entry->obfuscated_ping_pending = false;
        entry->last_ping_time = now_s() - random_below(3600);
        entry->users = users;
        entry->files = files;
        // A 0 keeps the value from an earlier answer: a 16-byte answer ends after max_users and
        // leaves the limits, flags, ports and key as they were.
        if (max_users != 0) entry->max_users = max_users;
        if (soft_limit != 0) entry->soft_file_limit = soft_limit;
        if (hard_limit != 0) entry->hard_file_limit = hard_limit;
        if (udp_flags != 0) entry->udp_flags = udp_flags;
        if (low_id_users != 0) entry->low_id_users = low_id_users;
        if (obfuscated_udp != 0) entry->obfuscated_udp_port = obfuscated_udp;
        if (obfuscated_tcp != 0) entry->obfuscated_tcp_port = obfuscated_tcp;
        if (udp_key != 0) entry->udp_key = udp_key;
        return;
    }
    case op_found_sources:
    case op_search_result:
        break;
    default:
        return;
    }
    // Records of one kind, each introduced again by 0xE3 and the opcode.
    for (bool first = true;; first = false) {
        // The first record's protocol and opcode were already consumed above. A later record with
        // another opcode ends the datagram.
        if (!first) {
            if (in.remaining() < 2) return;
            const std::uint8_t protocol = in.read_u8();
            const std::uint8_t next = in.read_u8();
            if (protocol != protocol_edonkey || next != opcode) return;
        }
        if (opcode == op_found_sources) {
            const kademlia_uint128 hash = in.read_hash();
            const std::uint8_t count = in.read_u8();
            if (!in.good()) return;
            // Asked once per record, as all its sources share one hash.
            const bool asked = was_asked(key, hash);
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint32_t id = in.read_u32();
                const std::uint16_t port = in.read_u16();
                // A record cut short ends the datagram, but sources already raised from it stand.
                if (!in.good()) return;
                // Sources of an unasked hash are still read, so that the stream reaches the next
                // record.
                if (!asked) continue;
                server_listener_list::raise([&](emule_server_listener& l) {
                    // The records read here carry just an id and a port, so the last two arguments
                    // are passed as zero and an empty hash.
                    l.on_found_source(hash, id, port, server_ip, server_port, 0, kademlia_uint128());
                });
            }
        } else {
            server_search_result result;
            if (!result.read(in)) return;
            // Filtered by server and hash like the sources. The record has been read completely by
            // then, so skipping it keeps the position right.
            if (was_asked(key, result.hash)) result.raise();
        }
        if (in.remaining() == 0) return;
    }
}
