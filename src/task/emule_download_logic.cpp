/*
 * Runs one file's download as a set of event handlers. Sources from the server, Kad, the link and
 * other peers wait in _queue until connect_turn makes peers of them; each peer then goes through
 * hello, file status and queueing to a transfer. Received blocks go to the data manager, whose
 * verified, corrupt, error and complete events steer the pipes, the dispatcher and the recoverer.
 * Completion sets _complete, and the same object goes on as a sharer. _retries and _peer_records
 * hold peer pointers, so on_peer_removed clears them before the peer is deleted. Sources are
 * refused before start and after stop.
 */
#include "task/emule_download_logic.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "runtime/hex_codec.h"
#include "runtime/kernel_log.h"
#include "task/emule_aich_recover.h"

namespace {

// Also true for an empty string, since all_of holds for an empty range; list_key tests the length
// first.
bool is_zero_hash(const std::string& hash) {
    return std::all_of(hash.begin(), hash.end(), [](char c) { return c == 0; });
}

// The 16-byte list key of a peer without a user hash: the address key
// (client id in the low 32 bits, port in the next 16) as 8 little-endian
// bytes, then 8 zero bytes.
std::string address_key16(std::uint32_t client_id, std::uint16_t port) {
    // The port is widened before the shift, as a shift by 32 would not fit an int. Client id
    // 0x01020304 with port 4662 (0x1236) gives 0x0000123601020304, stored as the bytes 04 03 02 01
    // 36 12 00 00 and then eight zeros.
    const std::uint64_t key = static_cast<std::uint64_t>(client_id) | (static_cast<std::uint64_t>(port) << 32);
    std::string out(16, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((key >> (8 * i)) & 0xFF);
    return out;
}

}  // namespace

emule_download_logic::emule_download_logic(const download_logic_faces& faces) : _faces(faces) {}

emule_download_logic::~emule_download_logic() { stop(); }

// ---------------------------------------------------------------------------
// Start and stop

bool emule_download_logic::start(const std::vector<std::pair<std::uint32_t, std::uint16_t>>& link_sources) {
    emule_data_manager* data = _faces.task.get_data_manager();
    if (data == nullptr) return false;
    const bool complete = data->is_complete();
    // Downloading needs a dispatcher; a complete file is only shared and can start without one.
    if (!_faces.dispatcher.has_dispatcher() && !complete) return false;
    // Set before the steps below, because queue_source refuses sources while it is false and the
    // search at the end queues the link sources.
    _started = true;
    _complete = complete;
    _backoff = false;
    _faces.kad.kad_listen(this, true);
    set_timer(timer_upkeep, upkeep_period_ms, true);
    if (_faces.server != nullptr) {
        _faces.server->listen_to_server(&_server_events, true);
        if (_faces.server->is_server_connected()) _faces.server->offer_to_server();
    }
    // A period of 0 in the settings becomes 1 ms, so the timer is not set with a zero period.
    set_timer(timer_connect, std::max<std::uint32_t>(_faces.settings.get_connect_period_ms(), 1), true);
    if (complete) {
        // When Kad is not up yet, the announcement is made later, in on_connected.
        if (_faces.kad.is_kad_connected()) kad_announce();
        return true;
    }
    // Made for an incomplete file only; on_part_corrupt and the AICH handlers allow for its
    // absence.
    _aich_recover_ptr = std::make_unique<emule_AICH_recover>(_faces);
    _aich_recover_ptr->init();
    // Kept before the first search, which reads them from the member.
    _link_sources = link_sources;
    set_timer(timer_search, std::max<std::uint32_t>(_faces.settings.get_search_period_ms(), 1), true);
    search_sources(true);
    return true;
}

void emule_download_logic::stop() {
    // Lets the destructor call stop again after an explicit stop without a second round of
    // unsubscribing.
    if (!_started) return;
    // Cleared first: a connect turn or an after_close that is still posted finds it false and
    // returns.
    _started = false;
    _faces.kad.kad_listen(this, false);
    if (_faces.server != nullptr) _faces.server->listen_to_server(&_server_events, false);
    stop_timers();
    _backoff = false;
    _queue.clear();
    _retries.clear();
    _corrupt.clear();
    _peer_records.clear();
    _aich_recover_ptr.reset();
}

// ---------------------------------------------------------------------------
// Sources

void emule_download_logic::search_sources(bool with_link) {
    // The comparison with max_queued is strict, so a queue of exactly that length still searches
    // and one more source stops it.
    if (_complete || _queue.size() > source_queue::max_queued || !_faces.dispatcher.wants_sources()) return;
    // The server is asked while the link is logged in, Kad while the node is
    // connected; an enabled channel that is not up yet is reported as not
    // asked. The hub and the tracker come with their own logics.
    if (_faces.server != nullptr && _faces.server->is_server_connected()) {
        // In the notices channel 0 is the server and channel 1 is Kad; the flag says whether the
        // channel was asked.
        _faces.server->request_server_sources();
        _faces.publisher.publish_link_notice(0, true);
    } else if (_faces.settings.is_ed2k_enable()) {
        _faces.publisher.publish_link_notice(0, false);
    }
    if (_faces.kad.is_kad_connected()) {
        kad_announce();
        _faces.publisher.publish_link_notice(1, true);
    } else if (_faces.settings.is_kad_enable()) {
        _faces.publisher.publish_link_notice(1, false);
    }
    // Only start passes true. The search timer and a new server login pass false, so the link
    // sources are queued once per start.
    if (!with_link) return;
    const std::string hash = _faces.task.get_file_hash();
    for (const auto& [ip, port] : _link_sources) {
        queued_source source;
        source.file_hash = hash;
        source.source_type = source_link;
        source.client_id = ip;
        source.port = port;
        queue_source(std::move(source));
    }
}

// Sources from the publisher and from server_events come through here. The fields are copied as
// given; make_peer later sorts out our own client and peers that are already known.
void emule_download_logic::on_source_found(const std::string& file_hash, std::uint32_t source_type,
                                           std::uint32_t client_id, std::uint16_t port, std::uint32_t server_ip,
                                           std::uint16_t server_port, const std::string& user_hash,
                                           std::uint8_t crypt_options, std::uint16_t kad_port, std::uint32_t buddy_ip,
                                           std::uint16_t buddy_port, const std::string& buddy_id,
                                           const std::string& transfer_peer_id, std::uint8_t origin) {
    // The publisher of a task carries the sources of its own file only.
    if (file_hash != _faces.task.get_file_hash()) return;
    queued_source source;
    source.file_hash = file_hash;
    source.source_type = source_type;
    source.client_id = client_id;
    source.port = port;
    source.server_ip = server_ip;
    source.server_port = server_port;
    source.user_hash = user_hash;
    source.crypt_options = crypt_options;
    source.kad_port = kad_port;
    source.buddy_ip = buddy_ip;
    source.buddy_port = buddy_port;
    source.buddy_id = buddy_id;
    source.transfer_peer_id = transfer_peer_id;
    source.origin = origin;
    queue_source(std::move(source));
}

void emule_download_logic::kad_announce() {
    _faces.kad.kad_announce(_faces.task.get_file_hash(), _faces.task.get_file_size(), !_complete);
}

// The overload without a peer belongs to the Kad node. It makes up for the announcement that start
// and search_sources leave out while Kad is down.
void emule_download_logic::on_connected() {
    if (_started) kad_announce();
}

// The tags of a Kad source: 0xFF its Kad source type, 0xFE its IPv4, 0xFD
// its TCP port, 0xFC its Kad UDP port, 0xFB and 0xFA an IPv4 and a port (a
// server for types 1 and 4, else the buddy), 0xF3 the obfuscation flags,
// 0xF8 the buddy id and 0xD2 the transfer peer id as hex text.
void emule_download_logic::on_source_results(const std::string& source_id, const kademlia_uint128& file_hash,
                                             const emule_tag_list& tags, std::uint32_t /*asked*/) {
    if (!_started || _complete || file_hash.to_string() != _faces.task.get_file_hash()) return;
    // A missing tag, or one of another type, reads as 0, and in the text reader below as an empty
    // string. A source without an address or TCP port is thus dropped by the zero check that
    // follows.
    const auto integer = [&](std::uint8_t name) -> std::uint64_t {
        const emule_tag* tag = tags.find(name);
        return tag != nullptr && tag->is_integer() ? tag->get_integer() : 0;
    };
    const auto text = [&](std::uint8_t name) -> std::string {
        const emule_tag* tag = tags.find(name);
        return tag != nullptr && tag->is_string() ? tag->get_string() : std::string();
    };
    const auto type = static_cast<std::uint32_t>(integer(0xFF));
    const auto ip = static_cast<std::uint32_t>(integer(0xFE));
    const auto tcp_port = static_cast<std::uint16_t>(integer(0xFD));
    if (ip == 0 || tcp_port == 0) return;
    queued_source source;
    source.file_hash = _faces.task.get_file_hash();
    source.source_type = source_kad;
    // The tag holds the IPv4 in host order; the client id is it in network
    // order.
    source.client_id = htonl(ip);
    source.port = tcp_port;
    // An id of another length leaves the user hash empty, and the peer is then listed by its
    // address key until its hello.
    if (source_id.size() == kademlia_uint128::size) source.user_hash = source_id;
    source.crypt_options = static_cast<std::uint8_t>(integer(0xF3));
    source.kad_port = static_cast<std::uint16_t>(integer(0xFC));
    const auto other_ip = static_cast<std::uint32_t>(integer(0xFB));
    const auto other_port = static_cast<std::uint16_t>(integer(0xFA));
    if (type == 1 || type == 4) {
        source.server_ip = other_ip;
        source.server_port = other_port;
    } else {
        source.buddy_ip = htonl(other_ip);
        source.buddy_port = other_port;
    }
    source.buddy_id = text(0xF8);
    // Cleared when the text is not valid hex, so that no partly decoded id remains.
    if (!hex_to_bytes(text(0xD2), source.transfer_peer_id)) source.transfer_peer_id.clear();
    queue_source(std::move(source));
}

// start offers the file only if the server link was up at that moment; each later login offers it
// here.
void emule_download_logic::server_events::on_connected(const std::string&, std::uint16_t) {
    if (!_owner._started || _owner._faces.server == nullptr) return;
    _owner._faces.server->offer_to_server();
    if (!_owner._complete) _owner.search_sources(false);
}

void emule_download_logic::server_events::on_found_source(const kademlia_uint128& file_hash, std::uint32_t client_id,
                                                          std::uint16_t port, std::uint32_t server_ip,
                                                          std::uint16_t server_port, std::uint8_t crypt_options,
                                                          const kademlia_uint128& user_hash) {
    if (!_owner._started || _owner._complete) return;
    // The task keeps its file hash as a string of 16 raw bytes, so the hash is put in the same
    // form for the comparison in on_source_found.
    const std::string hash(reinterpret_cast<const char*>(file_hash.data()), 16);
    // A zero hash is passed on as empty, the form in which make_peer recognises a source without a
    // user hash.
    const std::string user =
        user_hash.is_zero() ? std::string() : std::string(reinterpret_cast<const char*>(user_hash.data()), 16);
    _owner.on_source_found(hash, source_server, client_id, port, server_ip, server_port, user, crypt_options, 0, 0, 0,
                           std::string(), std::string(), 0);
}

bool emule_download_logic::queue_source(queued_source source) {
    if (!_started) return false;
    // Taken before the push. Only the first source in an empty queue posts a turn; later ones are
    // served by that turn, which posts the next one while sources remain.
    const bool was_empty = _queue.empty();
    if (!_queue.push(std::move(source))) return false;
    if (was_empty) _faces.scheduler.post_connect_turn();
    return true;
}

void emule_download_logic::connect_turn() {
    if (!_started || !_faces.dispatcher.has_dispatcher() || _queue.empty()) return;
    // The comparison is strict: with a limit of 50, a count of 50 goes ahead and 51 waits. The
    // queue keeps its sources during the wait, so queue_source posts no turn, and the back-off
    // timer runs the next one.
    if (!_backoff && _faces.dispatcher.get_pipe_count() > _faces.settings.get_dispatch_max_pipes()) {
        _backoff = true;
        set_timer(timer_backoff, backoff_ms, false);
        return;
    }
    std::vector<emule_p2p_peer*> made;
    // The limit counts peers made, not sources taken: a source that make_peer turns down does not
    // use up the turn.
    while (made.size() < source_queue::peers_per_turn && !_queue.empty()) {
        if (emule_p2p_peer* peer = make_peer(_queue.pop_front())) made.push_back(peer);
    }
    if (!made.empty()) {
        _faces.dispatcher.add_resources(made);
        _faces.publisher.publish_peer_notice(made);
    }
    // The rest waits for a posted turn, so that a long queue does not hold the kernel thread.
    if (!_queue.empty()) _faces.scheduler.post_connect_turn();
}

// Returns null for our own client and for a source that matches a known peer; otherwise the new
// peer is already listed and has a record when it is returned.
emule_p2p_peer* emule_download_logic::make_peer(queued_source source) {
    const std::uint32_t local_id = _faces.local.get_local_client_id();
    if (!source.buddy_id.empty() || source.origin == 1 || source.origin == 2) {
        // Such a source gets a made-up id in place of its own. The remainder keeps it between 0
        // and 0xFFFFFF, the low-id range of the eD2k network: a draw of 0x12345678 gives 0x345678.
        source.client_id = _faces.scheduler.random_u32() % 0x1000000;
        if (source.client_id == local_id)
            source.client_id = (_faces.scheduler.random_u32() % 0x1000000 + source.client_id) & 0xFFFFFF;
    }
    // The local client never becomes a peer of its own.
    if (source.client_id != 0 && source.client_id == local_id && source.port == _faces.local.get_local_port())
        return nullptr;
    // An empty hash is not compared, or a source without a hash would match a local client that
    // has none yet.
    if (!source.user_hash.empty() && source.user_hash == _faces.local.get_local_user_hash()) return nullptr;
    if (!source.transfer_peer_id.empty() && source.transfer_peer_id == _faces.local.get_local_transfer_peer_id())
        return nullptr;

    const download_peer_faces& peers = _faces.peer;
    bool in_this_task = false;
    // A match never makes a second peer. If it belongs to another task, the source is only
    // recorded there; if to this one, the known peer takes over what it lacked.
    if (emule_p2p_peer* known = _faces.registry.find_peer(source, in_this_task)) {
        if (!in_this_task) {
            _faces.registry.record_other_source(known);
            return nullptr;
        }
        // Only an unknown hash is filled in, a known one is not overwritten. The list key changes
        // from the address to the hash with it, so the list has to be rekeyed at once or the peer
        // could not be found under its new key.
        if (peers.identity.get_user_hash(known).empty() && source.user_hash.size() == 16) {
            peers.identity.set_user_hash(known, source.user_hash);
            _faces.sources.rekey_in_list(known);
        }
        if (peers.identity.get_transfer_peer_id(known).empty() && !source.transfer_peer_id.empty())
            peers.identity.set_transfer_peer_id(known, source.transfer_peer_id);
        if (source.origin == 2) peers.record.set_origin_mark(known);
        return nullptr;
    }
    emule_p2p_peer* peer = _faces.registry.create_peer(source);
    if (peer == nullptr) return nullptr;
    if (source.origin == 2) peers.record.set_origin_mark(peer);
    list_peer(peer);
    // A fresh record: a new peer never inherits one left under a reused
    // address.
    _peer_records[peer] = peer_record{};
    return peer;
}

// The key depends on what is known of the peer: its user hash if that has 16 bytes and is not
// zero, else its address key. Whoever sets the hash of a listed peer must call rekey_in_list
// afterwards.
std::string emule_download_logic::list_key(emule_p2p_peer* peer) {
    const download_peer_faces& peers = _faces.peer;
    std::string hash = peers.identity.get_user_hash(peer);
    if (hash.size() == 16 && !is_zero_hash(hash)) return hash;
    return address_key16(peers.identity.get_client_id(peer), peers.identity.get_port(peer));
}

void emule_download_logic::list_peer(emule_p2p_peer* peer) {
    // A live peer stored under the same key leaves through the ordinary
    // drop (dispatcher, choke service, posted deletion), not by an
    // immediate delete inside the list.
    emule_p2p_peer* holder = _faces.sources.find_in_list(list_key(peer));
    if (holder != nullptr && holder != peer) drop_peer(holder);
    _faces.sources.add_to_list(peer);
}

// Only publishes the removal; the records are cleared and the peer is deleted in on_peer_removed,
// when the event arrives.
void emule_download_logic::drop_peer(emule_p2p_peer* peer) { _faces.publisher.publish_peer_removed(peer); }

// ---------------------------------------------------------------------------
// Peer events

void emule_download_logic::on_connecting(emule_p2p_peer* peer) {
    const download_peer_faces& peers = _faces.peer;
    if (peers.pipe.is_pipe_open(peer)) peers.pipe_control.pipe_tell_sinks(peer, pipe_sink_call::connecting);
    // The resource states set by these handlers: 1 while connecting, 3 once connected or out of
    // parts, 2 when an upload is accepted and 4 when the peer is removed.
    _faces.resources.set_resource_state(peer, 1);
}

void emule_download_logic::on_connected(emule_p2p_peer* peer) {
    const download_peer_faces& peers = _faces.peer;
    const std::uint32_t type = peers.record.get_source_type(peer);
    // The side that opened the connection greets first. A peer that called us gets no hello from
    // here, also when on_peer_added replays this event.
    if (type != source_incoming && type != source_callback_answer) peers.handler.act(peer, peer_action::hello);
    if (peers.pipe.is_pipe_open(peer)) {
        // The sinks are taken through the whole sequence in order, even if on_connecting has
        // already told them the first step.
        peers.pipe_control.pipe_tell_sinks(peer, pipe_sink_call::connecting);
        peers.pipe_control.pipe_tell_sinks(peer, pipe_sink_call::connected);
        peers.pipe_control.pipe_tell_sinks(peer, pipe_sink_call::connection_ready);
    }
    _faces.resources.set_resource_state(peer, 3);
}

void emule_download_logic::on_closed(emule_p2p_peer* peer) {
    const download_peer_faces& peers = _faces.peer;
    // Read once and kept, because the retry test further down needs the state from before it is
    // changed to peer_queued.
    const std::uint32_t state = peers.record.get_state(peer);
    if (state == peer_transferring) {
        peers.record.set_state(peer, peer_queued);
        peers.upload.set_upload_waiting(peer, true);
    } else if (state == peer_no_hello) {
        // A close before the hello may mean that the other side did not accept this form of
        // handshake, so the next attempt uses the other one.
        peers.handler.flip_obfuscation(peer);
    }
    // A source that refused us, or dropped before its hello or during a
    // transfer, is tried again after a back-off; one that calls us does so
    // itself.
    const std::uint32_t type = peers.record.get_source_type(peer);
    if (_started && !_complete && (state == peer_no_hello || state == peer_transferring) && type != source_incoming &&
        type != source_callback_answer && _faces.sources.is_in_list(peer))
        _retries.note_failure(peer, _faces.scheduler.now_ms());
    if (peers.pipe.is_pipe_open(peer)) peers.pipe_control.pipe_tell_sinks(peer, pipe_sink_call::connection_closed);
    // The rest is posted, so that the peer is not dropped inside its own callback.
    _faces.scheduler.post_after_close(peer);
}

// Runs later than the close, so the list is asked first whether the peer is still there. During a
// download a closed peer is kept for a retry; a sharer passes it to another task or drops it.
void emule_download_logic::after_close(emule_p2p_peer* peer) {
    if (!_started || !_complete || !_faces.sources.is_in_list(peer)) return;
    if (!_faces.registry.offer_to_other_tasks(peer)) drop_peer(peer);
}

void emule_download_logic::on_hello(emule_p2p_peer* peer) {
    // A hello proves that the source can be reached, so its back-off ends.
    _retries.forget(peer);
    const download_peer_faces& peers = _faces.peer;
    // Anti-leech classification joins here with the classifier's slots.
    const std::string hash = peers.identity.get_user_hash(peer);
    if (hash.size() == 16) {
        // Two peers claim the same user hash. The listed one stays if it has got past its own
        // hello, and the newcomer is dropped; if it never got that far, it gives way.
        emule_p2p_peer* namesake = _faces.sources.find_in_list(hash);
        if (namesake != nullptr && namesake != peer) {
            if (peers.record.get_state(namesake) != peer_no_hello) {
                drop_peer(peer);
                return;
            }
            drop_peer(namesake);
        }
        // Follows the drop of the namesake, which held this key until then.
        _faces.sources.rekey_in_list(peer);
    }

    peer_record& record = _peer_records[peer];
    const std::uint32_t now = _faces.scheduler.now_ms();
    // The unsigned difference stays right when the millisecond counter wraps: asked at 0xFFFFFF00
    // and now at 0x100, it gives 0x200, or 512 ms. The `asked` flag keeps a fresh record with tick
    // 0 from looking like a recent request.
    if (record.asked && now - record.asked_tick < reask_guard_ms &&
        peers.record.get_source_type(peer) != source_incoming)
        return;
    record.asked = true;
    record.asked_tick = now;

    // A peer that is already transferring keeps its state; its pipe is only told to ask for
    // ranges.
    if (peers.record.get_state(peer) != peer_transferring)
        peers.record.set_state(peer, peer_hello_done);
    else if (peers.pipe.has_download_pipe(peer))
        peers.pipe_control.pipe_tell_sinks(peer, pipe_sink_call::ranges_wanted);

    if (peers.record.get_source_type(peer) != source_incoming) peers.handler.act(peer, peer_action::file_request);
    if (_faces.settings.is_source_exchange_enable() && !_complete && _faces.dispatcher.has_dispatcher() &&
        _faces.dispatcher.wants_sources())
        peers.handler.act(peer, peer_action::source_request);
}

void emule_download_logic::on_file_status(emule_p2p_peer* peer) {
    const download_peer_faces& peers = _faces.peer;
    emule_data_manager* data = _faces.task.get_data_manager();
    // The part hashes are needed to verify parts, so a peer that has the file is asked for them as
    // long as the set is incomplete.
    if (data != nullptr && !data->is_hash_set_complete()) peers.handler.act(peer, peer_action::hashset_request);
    if (peers.record.get_state(peer) == peer_transferring && peers.pipe.has_download_pipe(peer)) {
        peers.pipe_control.pipe_tell_sinks(peer, pipe_sink_call::ranges_wanted);
        return;
    }
    // Set before the exits below, so that the peer counts as queued even when no upload is
    // requested from it.
    peers.record.set_state(peer, peer_queued);
    if (_complete || data == nullptr) return;
    range_queue verified;
    data->get_verified_ranges(verified);
    const range_queue& offered = peers.pipe.get_peer_ranges(peer);
    // With [0, 100) verified, an offer of [0, 50) makes the peer not needed, while [50, 150) still
    // leads to an upload request. An empty offer says that nothing is known of the peer's parts,
    // not that nothing is needed, so the request is made then too.
    if (!offered.empty() && verified.is_contain(offered)) {
        peers.record.set_state(peer, peer_not_needed);
        return;
    }
    peers.handler.act(peer, peer_action::start_upload_request);
    peers.upload.set_download_requested(peer, true);
}

void emule_download_logic::on_upload_accepted(emule_p2p_peer* peer) {
    const download_peer_faces& peers = _faces.peer;
    // The file was finished while the request was waiting at the peer, so the slot is handed back.
    if (_complete) {
        peers.handler.act(peer, peer_action::cancel_transfer);
        return;
    }
    peers.record.set_state(peer, peer_transferring);
    // Drops what is left of a compressed block from an earlier transfer, so that it does not mix
    // with the new data.
    peers.handler.clear_compressed_block(peer);
    // Only a waiting peer is started. A repeated accept during a transfer leaves the flags and the
    // pipe's sinks alone.
    if (peers.pipe.has_download_pipe(peer) && peers.upload.is_upload_waiting(peer)) {
        peers.upload.set_download_requested(peer, true);
        peers.upload.set_upload_waiting(peer, false);
        if (peers.pipe.is_pipe_open(peer)) {
            peers.pipe_control.pipe_tell_sinks(peer, pipe_sink_call::transfer_accepted);
            peers.pipe_control.pipe_tell_sinks(peer, pipe_sink_call::ranges_wanted);
        }
    }
    // The entry has to exist before its state can be set in the next step.
    _faces.resources.ensure_resource_entry(peer);
    _faces.resources.set_resource_state(peer, 2);
}

void emule_download_logic::on_out_of_parts(emule_p2p_peer* peer) {
    const download_peer_faces& peers = _faces.peer;
    peers.record.set_state(peer, peer_queued);
    peers.handler.clear_compressed_block(peer);
    peers.upload.set_upload_waiting(peer, true);
    _faces.resources.set_resource_state(peer, 3);
    // Described before the offer, because the peer may leave this task with it. If another task
    // takes it, the description goes back into the queue so that this file can find the source
    // again.
    const queued_source again = peers.record.describe(peer, _faces.task.get_file_hash());
    if (_faces.registry.offer_to_other_tasks(peer)) queue_source(again);
}

void emule_download_logic::on_peer_added(emule_p2p_peer* peer) {
    // Adoption, list, record and dispatcher come before the replay below, whose handlers use them:
    // on_hello, for one, looks the peer up in the list and reads its record.
    _faces.registry.adopt_peer(peer);
    list_peer(peer);
    _peer_records[peer] = peer_record{};
    if (_faces.dispatcher.has_dispatcher()) _faces.dispatcher.attach_to_dispatcher(peer);
    // Every listener of the task hears the handed-over peer's conversation
    // so far.
    emule_p2p_listener* publisher = _faces.publisher.get_publisher();
    emule_p2p_listener& target = publisher != nullptr ? *publisher : *this;
    target.on_connecting(peer);
    target.on_connected(peer);
    // Read once after the two replayed events. on_hello may change the peer's state, but the kept
    // copy lets only one of the two calls below run.
    const std::uint32_t state = _faces.peer.record.get_state(peer);
    if (state == peer_hello_done) target.on_hello(peer);
    if (state == peer_transferring) target.on_upload_accepted(peer);
}

void emule_download_logic::on_peer_removed(emule_p2p_peer* peer) {
    // Every record of the peer goes before its deletion is posted: nothing
    // here points at it afterwards.
    _peer_records.erase(peer);
    _retries.forget(peer);
    _faces.sources.remove_from_list(peer);
    _faces.dispatcher.detach_from_dispatcher(peer);
    _faces.resources.set_resource_state(peer, 4);
    _faces.registry.delete_peer(peer);
}

void emule_download_logic::on_queue_rank(emule_p2p_peer* peer, std::uint32_t rank) {
    _faces.peer.record.set_queue_rank(peer, rank);
}

void emule_download_logic::on_source_notice(const std::string& file_hash, std::uint32_t client_id, std::uint32_t port) {
    // A server callback needs the server link, which is not part of this
    // build yet; the source is queued as one the peer opens to us.
    if (file_hash != _faces.task.get_file_hash() || port > 0xFFFF) return;
    // The notice carries no user hash, so only the address key can be tried. A peer listed under
    // its hash is missed here, but make_peer still asks the registry before it makes a new one.
    // The port check above keeps the cast from cutting off bits.
    if (_faces.sources.find_in_list(address_key16(client_id, static_cast<std::uint16_t>(port))) != nullptr) return;
    queued_source source;
    source.file_hash = file_hash;
    source.source_type = source_incoming;
    source.client_id = client_id;
    source.port = static_cast<std::uint16_t>(port);
    queue_source(std::move(source));
}

void emule_download_logic::on_error(emule_p2p_peer* peer, std::uint32_t code, const std::string& text) {
    (void)text;
    // The same two codes make the connection manager close the socket of a peer without a task.
    if (code == 90005 || code == 90006) _faces.peer.handler.act(peer, peer_action::close_socket);
    if (code == 90002) {
        // The peer list shows it, so that the host can say why the source
        // gives nothing.
        _faces.peer.record.set_state(peer, peer_no_file);
        // The peer may still have files of other tasks. The state is set before the offer, since
        // the peer may leave this task with it.
        _faces.registry.offer_to_other_tasks(peer);
    }
}

// ---------------------------------------------------------------------------
// Secure identification

void emule_download_logic::on_signature(emule_p2p_peer* peer, const std::uint8_t* signature, std::uint32_t length,
                                        std::uint8_t ident_type) {
    if (!_started || signature == nullptr) return;
    const download_peer_faces& peers = _faces.peer;
    // Without the peer's public key there is nothing to check the signature against, and during a
    // transfer the identification stays as it is.
    if (peers.record.get_state(peer) == peer_transferring || !peers.secure_ident.has_public_key(peer)) return;
    // The result is stored either way, so a signature that fails also takes back an earlier
    // success.
    peers.secure_ident.set_identified(peer, peers.secure_ident.verify_signature(peer, signature, length, ident_type));
}

// ---------------------------------------------------------------------------
// Data

void emule_download_logic::on_data(emule_p2p_peer* peer, std::uint64_t start, const std::uint8_t* data,
                                   std::uint32_t length) {
    if (_complete || !_started || data == nullptr) return;
    const download_peer_faces& peers = _faces.peer;
    emule_data_manager* manager = _faces.task.get_data_manager();
    // A block counts only when it lies inside the file and inside what the
    // peer's pipe asked for: nothing else is written, credited or metered.
    if (manager == nullptr || !peers.pipe.has_download_pipe(peer)) return;
    if (check_data_block(start, length, _faces.task.get_file_size(), peers.pipe.get_requested_ranges(peer)) !=
        data_block_verdict::accepted)
        return;

    manager->write_received_data(range(start, length), data, peers.identity.get_url(peer));
    peers.pipe_control.pipe_data_received(peer, start, length);
    // Tested after the write and the pipe's bookkeeping, so the block just received is still
    // counted before the requests of this peer end.
    if (_faces.task.is_output_full()) {
        peers.pipe_control.pipe_stop_requests(peer);
        _faces.publisher.show_message(2, message_output_full);
    }
    after_delivery(peer);
    const std::string hash = peers.identity.get_user_hash(peer);
    // Credit is kept by user hash, so bytes from a peer without one are credited to nobody.
    if (!hash.empty()) _faces.local.add_downloaded_credit(hash, length);
    _faces.resources.add_resource_bytes(peer, length);
}

// The counterpart of on_data for a range that comes without bytes: the data manager gets a null
// data pointer. The range is checked against the file size only, not against the requested ranges,
// and neither credit nor resource bytes are added.
void emule_download_logic::on_ranges_notice(emule_p2p_peer* peer, std::uint64_t start, std::uint32_t length) {
    if (_complete || !_started) return;
    const download_peer_faces& peers = _faces.peer;
    emule_data_manager* manager = _faces.task.get_data_manager();
    if (manager == nullptr || !peers.pipe.has_download_pipe(peer)) return;
    if (check_block_in_file(start, length, _faces.task.get_file_size()) != data_block_verdict::accepted) return;
    manager->write_received_data(range(start, length), nullptr, peers.identity.get_url(peer));
    peers.pipe_control.pipe_data_received(peer, start, length);
    after_delivery(peer);
}

void emule_download_logic::after_delivery(emule_p2p_peer* peer) {
    const download_peer_faces& peers = _faces.peer;
    // Asked again although both callers have checked it: the write and the pipe calls in between
    // may raise events that take the pipe away.
    if (!peers.pipe.has_download_pipe(peer)) return;
    // More ranges are wanted as soon as no more than one block is left assigned, so that the next
    // request can go out before the peer runs dry. With a block size of 100, 100 bytes left
    // trigger it and 101 do not.
    if (peers.pipe.get_assigned_ranges(peer).total_length() <= peers.pipe.get_block_size(peer))
        peers.pipe_control.pipe_tell_sinks(peer, pipe_sink_call::ranges_wanted);
}

// ---------------------------------------------------------------------------
// Verification

void emule_download_logic::on_range_verified(const range& r) {
    // Data that has passed its hash check clears the blame recorded for the ranges it covers.
    _corrupt.remove_covered(r);
    emule_data_manager* data = _faces.task.get_data_manager();
    if (data == nullptr) return;
    range_queue verified;
    data->get_verified_ranges(verified);
    const download_peer_faces& peers = _faces.peer;
    std::vector<emule_p2p_peer*> list;
    _faces.sources.get_list(list);
    for (emule_p2p_peer* peer : list) {
        if (!peers.handler.is_connected(peer) || !peers.pipe.has_download_pipe(peer)) continue;
        const std::uint32_t state = peers.record.get_state(peer);
        // A queued peer that had less than 80 percent of the file may have gained parts since, so
        // its file status is exchanged again.
        if (state == peer_queued && peers.pipe.get_peer_percent(peer) < 80) {
            peers.handler.act(peer, peer_action::file_status);
        } else if (state == peer_transferring) {
            const range_queue& offered = peers.pipe.get_peer_ranges(peer);
            // The lengths are compared first because that is cheap: an offer longer than all
            // verified data cannot lie inside it.
            if (offered.total_length() <= verified.total_length() && verified.is_contain(offered))
                peers.record.set_state(peer, peer_not_needed);
        }
    }
}

void emule_download_logic::on_range_corrupt(const range& r, const std::vector<std::string>& resource_ids) {
    // Recorded before the dispatcher gets the range back below, because it asks is_resource_clear,
    // which reads these records, when it chooses who fetches the range.
    _corrupt.add(r, resource_ids);
    // One resource named is blamed: the dispatcher never gives it the range
    // again.
    if (resource_ids.size() == 1)
        kernel_log::line("repair: blamed " + resource_ids.front() + " for [" + std::to_string(r.start) + ", " +
                         std::to_string(r.end()) + ")");
    // The bytes of the range are bad: no pipe may count it as received, or
    // a new assignment of it would be announced as delivered instead of
    // being fetched again.
    const download_peer_faces& peers = _faces.peer;
    std::vector<emule_p2p_peer*> list;
    _faces.sources.get_list(list);
    for (emule_p2p_peer* peer : list)
        if (peers.pipe.has_download_pipe(peer)) peers.pipe_control.pipe_forget_received(peer, r);
    if (_faces.dispatcher.has_dispatcher()) _faces.dispatcher.add_error_ranges(range_queue(r));
}

// The recoverer chooses AICH recovery from peers or ICH; without one (a
// logic not started for an incomplete file) the part goes to ICH.
void emule_download_logic::on_part_corrupt(const range& part) {
    // The recoverer exists but is unbound once the file is shared; a corrupt part then takes the
    // ICH branch too.
    if (_aich_recover_ptr && _aich_recover_ptr->is_bound()) {
        _aich_recover_ptr->on_part_corrupt(part);
    } else if (emule_data_manager* data = _faces.task.get_data_manager()) {
        data->start_ich(part);
    }
}

void emule_download_logic::on_aich_file_hash(emule_p2p_peer* peer, const std::string& aich_hash) {
    if (_aich_recover_ptr) _aich_recover_ptr->on_peer_aich_root(peer, aich_hash);
}

void emule_download_logic::on_aich_answer(emule_p2p_peer* peer, const std::uint8_t* data, std::uint32_t length) {
    if (_aich_recover_ptr) _aich_recover_ptr->on_aich_answer(peer, data, length);
}

void emule_download_logic::on_error(std::uint32_t code) {
    // Only a missing part hash is handled here, and a complete file needs none.
    if (code != data_error_no_part_hash || _complete) return;
    const std::uint32_t now = _faces.scheduler.now_ms();
    // At most one round of requests per hashset_reask_ms, however many parts report the error. The
    // flag lets the first round through whatever the tick is.
    if (_hashset_asked && now - _hashset_asked_tick < hashset_reask_ms) return;
    _hashset_asked = true;
    _hashset_asked_tick = now;
    const download_peer_faces& peers = _faces.peer;
    std::vector<emule_p2p_peer*> list;
    _faces.sources.get_list(list);
    // Peers that have not got past their hello are left out, as the protocol exchange has not
    // begun with them.
    for (emule_p2p_peer* peer : list)
        if (peers.handler.is_connected(peer) && peers.record.get_state(peer) != peer_no_hello)
            peers.handler.act(peer, peer_action::hashset_request);
}

void emule_download_logic::on_aich_request(emule_p2p_peer* peer, const std::string& file_hash, std::uint16_t part,
                                           const std::string& aich_root) {
    emule_data_manager* data = _faces.task.get_data_manager();
    // Recovery data is served from a complete file only, where each part is known to be good.
    if (data == nullptr || !data->is_complete() || file_hash != _faces.task.get_file_hash()) return;
    std::string ours;
    data->get_aich_root(ours);
    // Recovery data proves itself against one root, so an answer built on ours would be of no use
    // to a peer that trusts another.
    if (ours.empty() || aich_root != ours) return;
    const std::uint64_t size = _faces.task.get_file_size();
    // Widened before the multiplication: with parts of 9728000 bytes, part 442 starts at
    // 4299776000, which no longer fits 32 bits.
    const std::uint64_t start = static_cast<std::uint64_t>(part) * part_size;
    if (start >= size) return;
    // The last part is cut at the end of the file. In a file of 10000000 bytes, part 1 starts at
    // 9728000 and is 272000 bytes long.
    const range part_range(start, std::min<std::uint64_t>(size - start, part_size));
    if (data->get_aich_recovery_size(part_range) == 0) return;
    std::string recovery;
    if (data->get_aich_recovery_data(part_range, recovery) && !recovery.empty())
        _faces.peer.handler.send_aich_answer(peer, part, recovery);
}

void emule_download_logic::on_complete() {
    if (!_started) return;
    _faces.task.on_task_complete();
    enter_sharing_mode();
}

void emule_download_logic::enter_sharing_mode() {
    // Set before the peers are gone through, so that events raised in the loop are already handled
    // as those of a sharer.
    _complete = true;
    // Ends the search, connect and back-off timers along with upkeep; upkeep alone is set again
    // below, so this call has to come first.
    stop_timers();
    // Unbound but kept until stop, so that answers still on their way reach an object that ignores
    // them.
    if (_aich_recover_ptr) _aich_recover_ptr->uninit();
    set_timer(timer_upkeep, upkeep_period_ms, true);
    const download_peer_faces& peers = _faces.peer;
    std::vector<emule_p2p_peer*> list;
    _faces.sources.get_list(list);
    for (emule_p2p_peer* peer : list) {
        const bool connected = peers.handler.is_connected(peer);
        if (connected && peers.record.get_state(peer) == peer_transferring) {
            peers.handler.act(peer, peer_action::cancel_transfer);
            peers.upload.set_download_requested(peer, false);
        }
        // A peer that another task takes over is not dropped, whatever its connection is like.
        if (_faces.registry.offer_to_other_tasks(peer)) continue;
        // What stays is connected and still lacks parts, and may therefore want to download from
        // us. A peer with 100 percent has nothing to gain here.
        if (!connected || peers.pipe.get_peer_percent(peer) == 100) drop_peer(peer);
    }
}

// ---------------------------------------------------------------------------
// Timers

void emule_download_logic::on_timer(std::uint32_t timer_id) {
    if (!_started) return;
    switch (timer_id) {
    case timer_upkeep:
        upkeep();
        break;
    case timer_search:
        search_sources(false);
        break;
    case timer_connect:
        connect_check();
        break;
    case timer_backoff:
        // Cleared before the call, so that connect_turn checks the pipe count again and can start
        // another wait.
        _backoff = false;
        connect_turn();
        break;
    default:
        break;
    }
}

void emule_download_logic::upkeep() {
    const download_peer_faces& peers = _faces.peer;
    std::vector<emule_p2p_peer*> list;
    _faces.sources.get_list(list);
    const std::uint32_t hold = _faces.settings.get_hold_ranking();
    for (emule_p2p_peer* peer : list) {
        if (!peers.handler.is_connected(peer)) continue;
        const std::uint32_t state = peers.record.get_state(peer);
        // Queued peers near the front are sent a request in every round. With a hold ranking of
        // 100, rank 99 gets it and rank 100 does not.
        if (state == peer_queued && !_complete && peers.record.get_queue_rank(peer) < hold)
            peers.handler.act(peer, peer_action::file_name_request);
        // A connection is closed when it has been idle for more than one upkeep period and serves
        // neither direction. The transferring state protects it only during the download, since a
        // sharer receives nothing.
        if (peers.handler.get_idle_ms(peer) > upkeep_period_ms && (state != peer_transferring || _complete) &&
            !peers.upload.is_uploading_to(peer))
            peers.handler.act(peer, peer_action::close_socket);
    }
}

void emule_download_logic::connect_check() {
    // Once the dispatcher has enough sources, the Kad search for this file is ended early.
    if (!_complete && !_faces.dispatcher.wants_sources()) _faces.kad.kad_stop_search(_faces.task.get_file_hash());
    const download_peer_faces& peers = _faces.peer;
    std::vector<emule_p2p_peer*> list;
    _faces.sources.get_list(list);
    // Marked peers are collected and removed after the loop, which leaves the pass over the others
    // undisturbed by deletions.
    std::vector<emule_p2p_peer*> marked;
    for (emule_p2p_peer* peer : list) {
        if (peers.record.is_marked(peer)) {
            marked.push_back(peer);
            continue;
        }
        // A stalled transfer: the peer is connected and not waiting for a slot, yet its pipe has
        // no speed and nothing has come for longer than stall_ms. Its ranges are requested again
        // on the same connection.
        if (peers.handler.is_connected(peer) && !peers.upload.is_upload_waiting(peer) &&
            peers.pipe.has_download_pipe(peer) && peers.pipe.get_pipe_speed(peer) == 0 &&
            peers.handler.get_idle_ms(peer) > stall_ms)
            peers.pipe_control.pipe_rerequest(peer);
    }
    // A direct call: the host marked them, the task's other listeners need
    // not hear it.
    for (emule_p2p_peer* peer : marked) on_peer_removed(peer);
    // Last, so that a marked peer, which has just been removed, is not connected again.
    retry_sources();
}

void emule_download_logic::retry_sources() {
    if (_complete) return;
    const download_peer_faces& peers = _faces.peer;
    for (emule_p2p_peer* peer : _retries.take_due(_faces.scheduler.now_ms())) {
        // A peer that has left the list is forgotten before anything is asked of it.
        if (!_faces.sources.is_in_list(peer)) {
            _retries.forget(peer);
            continue;
        }
        // A peer that got a connection in the meantime needs no attempt; its hello ends the
        // back-off.
        if (!peers.handler.is_connected(peer)) peers.handler.act(peer, peer_action::connect);
    }
}

// ---------------------------------------------------------------------------
// Dispatcher faces

bool emule_download_logic::is_resource_clear(const range& r, const std::string& url) const {
    return _corrupt.is_resource_clear(r, url);
}

void emule_download_logic::get_part_resources(const range& part, emule_data_manager::part_resource_list& out) {
    // Cleared first, here and in the two methods below, so that without a data manager the
    // dispatcher gets an empty answer and not its old content.
    out.clear();
    if (emule_data_manager* data = _faces.task.get_data_manager()) data->get_part_resources(part, out);
}

void emule_download_logic::get_priority_ranges(range_queue& out) {
    out.clear();
    if (emule_data_manager* data = _faces.task.get_data_manager()) data->get_priority_ranges(out);
}

void emule_download_logic::get_needed_ranges(range_queue& out, std::uint64_t& file_size) {
    out.clear();
    // Filled in from the task before the data manager is asked, so the size is set even when there
    // is none.
    file_size = _faces.task.get_file_size();
    if (emule_data_manager* data = _faces.task.get_data_manager()) data->get_needed_ranges(out, file_size);
}

std::string emule_download_logic::get_link() { return _faces.task.get_link_text(); }

bool emule_download_logic::get_cid(std::string& out) {
    emule_data_manager* data = _faces.task.get_data_manager();
    // False without a data manager, in which case `out` is left as it was.
    return data != nullptr && data->get_cid(out);
}

std::string emule_download_logic::get_file_path() { return _faces.task.get_file_path(); }
