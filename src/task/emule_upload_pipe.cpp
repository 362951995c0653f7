/*
 * Turns a peer's part requests into block reads and hands the bytes to its protocol handler.
 * add_request filters a range down to its new bytes and queues them in _requests; send_next_block
 * takes one block off the front, marks it in _sent and starts the reader, which answers through
 * on_read_complete or on_read_failed. choke and unchoke open and shut this path, except for
 * full-priority peers, which are served either way at a changed rate. The Get and Is methods near
 * the end report this state to the choke service without changing the transfer.
 */
#include "task/emule_upload_pipe.h"

#include <atomic>
#include <string>

#include "emule/client_credit_list.h"
#include "emule/emule_antidlp.h"
#include "emule/emule_data_manager/emule_data_manager.h"
#include "emule/emule_p2p_listener.h"
#include "emule/emule_p2p_tcp_handler.h"
#include "emule/emule_peer.h"
#include "emule/emule_socket_wrapper.h"
#include "platform/host_api/string_setter.h"
#include "platform/host_api/task_records.h"
#include "platform/win32/clock.h"
#include "plugin/choke_dispatcher.h"
#include "runtime/hex_codec.h"
#include "runtime/setting_accessors.h"
#include "task/emule_download_pipe.h"
#include "task/emule_event_publisher.h"
#include "task/emule_task.h"
#include "task/task_file_info.h"

namespace {

// The link over a real emule_peer.
class emule_peer_upload_link : public upload_peer_link {
public:
    // The peer is a plain pointer and isn't owned. Task, handler, socket and download pipe are
    // looked up again on each call, so a part that comes or goes during the peer's life is
    // noticed, and a missing one gives a neutral answer.
    explicit emule_peer_upload_link(emule_peer* peer) : _peer(peer) {}

    emule_p2p_peer* peer() override { return _peer; }
    bool has_task() override { return _peer != nullptr && _peer->get_task() != nullptr; }
    emule_data_manager* data_manager() override { return has_task() ? _peer->get_task()->get_data_manager() : nullptr; }
    emule_p2p_listener* task_events() override {
        return has_task() ? _peer->get_task()->get_event_publisher() : nullptr;
    }
    transfer_stat* task_counters() override { return has_task() ? &_peer->get_task()->get_transfer_stat() : nullptr; }
    bool task_has_stop_event() override { return has_task() && _peer->get_task()->get_stop_event() != nullptr; }
    std::uint32_t task_upload_class() override {
        // Two fallbacks that differ: 20 means no task, 9 a task without file information.
        if (!has_task()) return 20;
        task_file_info* info = _peer->get_task()->get_file_info();
        return info != nullptr ? info->get_upload_class() : 9;
    }

    bool has_socket() override { return socket() != nullptr; }
    bool is_connected() override { return socket() != nullptr && socket()->is_connected(); }
    bool has_send_backlog() override {
        if (handler() != nullptr && handler()->is_compress_ahead_full()) return true;
        return socket() != nullptr && socket()->has_send_backlog();
    }
    bool has_compressing_blocks() override { return handler() != nullptr && handler()->has_compressing_blocks(); }
    void set_upload_rate(std::int32_t rate) override {
        if (emule_socket_wrapper* s = socket()) s->set_upload_rate(rate);
    }
    void connect() override {
        if (_peer == nullptr) return;
        // The state changes even when the peer has no handler to connect with.
        _peer->set_state(2);
        if (emule_p2p_tcp_handler* handler = _peer->get_handler()) handler->connect();
    }

    bool has_full_priority() override { return _peer != nullptr && _peer->has_full_priority(); }
    bool has_primary_slot() override { return _peer != nullptr && _peer->has_primary_slot(); }
    bool has_transfer_peer_id() override { return _peer != nullptr && !_peer->get_transfer_peer_id().empty(); }
    bool is_same_lan() override { return _peer != nullptr && _peer->is_same_lan(); }
    std::string url() override { return _peer != nullptr ? _peer->get_url() : std::string(); }
    int anti_leech_class() override {
        if (_peer == nullptr) return emule_antidlp::class_normal;
        return emule_antidlp::instance()->classify_peer(_peer->get_mod_version(), _peer->get_nick(),
                                                        _peer->get_emule_version(),
                                                        hash_to_hex(_peer->get_user_hash().data()));
    }
    std::uint32_t secure_ident_version() override { return _peer != nullptr ? _peer->get_secure_ident_version() : 0; }
    std::uint8_t public_key(std::uint8_t* buffer, std::size_t size) override {
        if (_peer == nullptr) return 0;
        return client_credit_list::instance()->get_public_key(_peer->get_user_hash(), buffer, size);
    }
    void set_secident_challenge(std::uint32_t challenge) override {
        if (_peer != nullptr) _peer->set_secident_challenge(challenge);
    }

    bool has_download_pipe() override { return download_pipe() != nullptr; }
    std::uint32_t download_peer_percent() override {
        return download_pipe() != nullptr ? download_pipe()->get_peer_percent() : 0;
    }
    std::uint64_t download_assigned_bytes() override {
        return download_pipe() != nullptr ? download_pipe()->get_assigned_ranges().total_length() : 0;
    }
    std::uint32_t download_speed() override {
        const std::uint64_t speed = download_pipe() != nullptr ? download_pipe()->get_speed() : 0;
        // Clamped, because a plain cast would wrap: 0x100000000 bytes per second would be reported
        // as 0.
        return speed > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(speed);
    }
    std::uint64_t download_bytes_since_open() override {
        return download_pipe() != nullptr ? download_pipe()->get_received_since_open() : 0;
    }
    void notify_data_sent(std::uint64_t start, std::uint64_t length) override {
        if (download_pipe() != nullptr && download_pipe()->is_opened())
            download_pipe()->notify_data_sent(start, length);
    }

    void send_file_data(std::uint64_t start, std::uint32_t length, const std::uint8_t* bytes) override {
        if (emule_p2p_tcp_handler* h = handler()) h->send_file_data(start, length, bytes);
    }
    void drop_unsent_data() override {
        if (emule_p2p_tcp_handler* h = handler()) h->drop_compressing_blocks();
    }
    void send_accept_upload() override {
        if (emule_p2p_tcp_handler* h = handler()) h->send_accept_upload();
    }
    void send_out_of_part_requests() override {
        if (emule_p2p_tcp_handler* h = handler()) h->send_out_of_part_requests();
    }
    void send_queue_rank(std::uint32_t rank) override {
        if (emule_p2p_tcp_handler* h = handler()) h->send_queue_rank(rank);
    }
    void send_secident_state(std::uint8_t state, std::uint32_t challenge) override {
        if (emule_p2p_tcp_handler* h = handler()) h->send_secident_state(state, challenge);
    }

private:
    emule_download_pipe* download_pipe() const { return _peer != nullptr ? _peer->get_download_pipe() : nullptr; }
    emule_p2p_tcp_handler* handler() const { return _peer != nullptr ? _peer->get_handler() : nullptr; }
    emule_socket_wrapper* socket() const { return handler() != nullptr ? handler()->socket() : nullptr; }

    emule_peer* _peer;
};

// S_FALSE is a success code too, so a caller has to compare with S_OK; SUCCEEDED would be true for
// both answers.
HRESULT answer(bool value) { return value ? S_OK : S_FALSE; }

// Bytes per whole second since `since`; the byte count itself under one
// second.
std::uint32_t rate_since(std::uint64_t bytes, std::uint32_t since) {
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFC18 to 1000 gives
    // 2000 ms, so 2 seconds. Part seconds are cut off: 5000 bytes after 2900 ms give 2500, and
    // after 900 ms give 5000.
    const std::uint32_t seconds = (GetTickCount() - since) / 1000;
    const std::uint64_t rate = seconds == 0 ? bytes : bytes / seconds;
    return rate > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rate);
}

std::atomic<std::uint32_t> anonymous_url_counter{0};

}  // namespace

emule_upload_pipe* make_upload_pipe(emule_peer* peer) { return new emule_upload_pipe(peer); }

emule_upload_pipe::emule_upload_pipe(emule_peer* peer)
    : emule_upload_pipe(std::make_unique<emule_peer_upload_link>(peer)) {}

emule_upload_pipe::emule_upload_pipe(std::unique_ptr<upload_peer_link> link) : _link_ptr(std::move(link)) {}

emule_upload_pipe::~emule_upload_pipe() {
    // A pipe still registered would leave the service a reference on a
    // deleted object.
    remove_from_choke_service();
    _reader.close();
}

std::uint32_t emule_upload_pipe::get_upload_speed() {
    const std::uint64_t speed = _speed.get_speed();
    return speed > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(speed);
}

// The tick restarts on every call, even when the value stays the same, and with it the period
// GetDownloadRateSinceWaiting divides by.
void emule_upload_pipe::set_waiting(bool waiting) {
    _waiting = waiting;
    _waiting_tick = GetTickCount();
}

void emule_upload_pipe::add_request(const range& r) {
    // An oversized request is dropped whole, not cut down to the limit.
    if (r.empty() || r.length > max_request_bytes) return;
    for (const range& pending : _requests)
        if (pending == r) return;
    emule_data_manager* manager = _link_ptr->data_manager();
    if (manager == nullptr) return;
    range_queue verified;
    manager->get_verified_ranges(verified);
    // All of r must be verified; a range with even one unverified byte is refused rather than
    // trimmed.
    if (!verified.is_contain(r)) return;
    // Downloaders list again, in every request, the blocks they still wait
    // for: only the bytes of r that this session has neither sent, started
    // nor queued are taken.
    range_queue fresh(r);
    // For example, with r covering 0 to 552960, the first 184320 bytes in _sent and the next
    // 184320 pending, only the 184320 bytes from 368640 on are left. When holes split r, each
    // remaining piece is queued on its own.
    fresh.subtract(_sent);
    for (const range& pending : _requests) fresh.remove_range(pending);
    if (fresh.empty()) return;
    for (const range& piece : fresh.ranges()) {
        _requests.push_back(piece);
        // The size is taken after the push, so only pieces landing in the first three places are
        // hinted. For a choked ordinary peer the hint comes ahead of the read, which
        // send_next_block won't start before unchoke.
        if (_requests.size() <= 3 && (_choked || _link_ptr->has_full_priority())) manager->hint_read_range(piece);
    }
    send_next_block();
}

// Can be called at any time: it starts nothing without a socket, while choked without full
// priority, with a backlog, or during another read. The result is the length whose read was
// started, not bytes already sent.
std::uint32_t emule_upload_pipe::send_next_block() {
    if (!_link_ptr->has_socket()) return 0;
    if (_choked && !_link_ptr->has_full_priority()) return 0;
    if (_requests.empty() || _link_ptr->has_send_backlog() || _reader.is_reading()) return 0;
    range block = _requests.front();
    // The front request is cut from its start, so data goes out in order. A request of 737280
    // bytes at 0 gives a block of 184320 and leaves 552960 bytes at 184320; four calls use it up.
    if (block.length > block_bytes) {
        block.length = block_bytes;
        _requests.front() = range(block.end(), _requests.front().length - block_bytes);
    } else {
        _requests.pop_front();
    }
    emule_data_manager* manager = _link_ptr->data_manager();
    data_input* input = manager != nullptr ? manager->get_data_input() : nullptr;
    if (input == nullptr) return 0;
    // Marked before the read starts, so that a repeated request for these bytes is filtered out
    // while they are still being read. on_read_failed takes the mark back.
    _sent.add_range(block);
    // A peer on the same LAN passes the largest value in place of its measured speed.
    const std::uint32_t read_value = _link_ptr->is_same_lan() ? 0xFFFFFFFFu : get_upload_speed();
    const auto length = static_cast<std::uint32_t>(block.length);
    _reader.read(block.start, length, read_value, input, this);
    return length;
}

// Forgetting _sent as well lets the peer ask again for ranges it was already given. The upload
// totals and the choke state stay.
void emule_upload_pipe::clear_requests() {
    _reader.reset();
    _link_ptr->drop_unsent_data();
    _requests.clear();
    _sent.clear();
}

void emule_upload_pipe::on_read_complete(const range& r, const std::uint8_t* buffer) {
    const auto length = static_cast<std::uint32_t>(r.length);
    _link_ptr->send_file_data(r.start, length, buffer);
    _speed.add_bytes(length);
    // Same-LAN bytes go to a counter of their own, apart from the rest.
    if (transfer_stat* counters = _link_ptr->task_counters())
        counters->counter[_link_ptr->is_same_lan() ? 3 : 5] += length;
    _uploaded_total += length;
    _uploaded_since_choke += length;
    // The download pipe is told the position shifted by the window offset: with an offset of 1000,
    // a block at 500 is reported at 1500. _sent and _requests keep unshifted positions.
    if (_link_ptr->has_download_pipe()) _link_ptr->notify_data_sent(r.start + _window_offset, r.length);
    // A block at the compressor sends nothing yet: the next one is read now,
    // so that it is compressed as soon as this one is (has_send_backlog
    // bounds how many wait there).
    if (_link_ptr->has_compressing_blocks()) send_next_block();
}

void emule_upload_pipe::on_read_failed(const range& r) {
    // Nothing of the block went out: a later request may have it.
    _sent.remove_range(r);
    // The event follows the change to _sent, so a listener already sees the block as not sent. No
    // further block is started from here.
    if (emule_p2p_listener* events = _link_ptr->task_events())
        events->on_error(_link_ptr->peer(), error_read_failed, "read data failed!");
}

void emule_upload_pipe::choke() {
    // The choke state, tick and byte count change even without a connection; only the messages and
    // the session reset below need one.
    _choked = true;
    _choke_change_tick = GetTickCount();
    _uploaded_since_choke = 0;
    if (!_link_ptr->is_connected()) return;
    if (_link_ptr->has_full_priority()) {
        // A full-priority peer is slowed, not stopped: its session, current read and _sent go on,
        // and unchoke sets the other rate.
        _link_ptr->set_upload_rate(get_choking_speed_limit());
    } else {
        // The peer drops what it waits for on out-of-part-requests and asks
        // again once unchoked: a new session starts, with nothing sent yet.
        // The block being read or compressed is dropped too: the peer asks
        // for it again, and sent late it would go out twice.
        _link_ptr->send_out_of_part_requests();
        _reader.reset();
        _link_ptr->drop_unsent_data();
        // _requests is kept: unchoke goes on from it, and add_request drops the parts of it that
        // the peer lists again.
        _sent.clear();
    }
}

void emule_upload_pipe::unchoke() {
    _choke_change_tick = GetTickCount();
    // Must be cleared before send_next_block below, which would otherwise start nothing for an
    // ordinary peer.
    _choked = false;
    if (_link_ptr->is_connected()) {
        if (_link_ptr->has_full_priority()) _link_ptr->set_upload_rate(get_partner_upload_datarate());
        _link_ptr->send_accept_upload();
    } else {
        // No accept message goes out on this branch, only the attempt to connect.
        _link_ptr->connect();
    }
    send_next_block();
}

void emule_upload_pipe::add_to_choke_service() {
    _queued = true;
    // The first call uses up the flag, even when there is no service or the pipe is already
    // registered; later calls pass 0.
    const bool first = _first_registration;
    _first_registration = false;
    IChokeService* service = choke_dispatcher::instance() != nullptr ? choke_dispatcher::instance()->get() : nullptr;
    if (service == nullptr || _registered) return;
    // Only S_OK counts as registered. After any other result remove_from_choke_service does
    // nothing, and a later add tries again.
    if (service->AddPipe(choke_face(), first ? 1 : 0) == S_OK) _registered = true;
}

void emule_upload_pipe::remove_from_choke_service() {
    if (!_registered) return;
    // Cleared before the removal, so a nested call made during it returns at once and the pipe is
    // removed only once.
    _registered = false;
    if (choke_dispatcher* holder = choke_dispatcher::instance()) holder->remove_pipe(choke_face());
}

// ---------------------------------------------------------------------------
// IChokePipe

HRESULT emule_upload_pipe::Choke() {
    choke();
    return S_OK;
}

HRESULT emule_upload_pipe::Unchoke() {
    unchoke();
    return S_OK;
}

// Like the getters below, it accepts a null pointer, writes nothing and still returns S_OK. A pipe
// never choked or unchoked reports the current tick, so no time seems to have passed.
HRESULT emule_upload_pipe::GetChokeChangeTime(std::uint32_t* tick) {
    if (tick != nullptr) *tick = _choke_change_tick != 0 ? _choke_change_tick : GetTickCount();
    return S_OK;
}

HRESULT emule_upload_pipe::IsLocalNetworkPeer() { return answer(_link_ptr->is_same_lan()); }

HRESULT emule_upload_pipe::GetPeerUrl(IStringSetter* setter) {
    if (setter == nullptr) return S_OK;
    std::string url = _link_ptr->url();
    // The number grows with each such call, not with each pipe, so one pipe asked twice gives two
    // different names.
    if (url.empty()) url = "emule://0.0.0.0:" + std::to_string(++anonymous_url_counter);
    setter->assign(static_cast<std::uint32_t>(url.size()), url.data());
    return S_OK;
}

HRESULT emule_upload_pipe::GetUploadPriority(std::uint32_t* priority) {
    if (priority != nullptr) *priority = static_cast<std::uint32_t>(get_upload_priority_emule());
    return S_OK;
}

HRESULT emule_upload_pipe::GetFileKind(std::uint32_t* kind) {
    // Integer division: 9 becomes 4, 2 becomes 1, and 20, for no task, becomes 10.
    if (kind != nullptr) *kind = _link_ptr->task_upload_class() / 2;
    return S_OK;
}

HRESULT emule_upload_pipe::IsDownloadRequested() { return answer(_download_requested); }
HRESULT emule_upload_pipe::IsQueued() { return answer(_queued); }

HRESULT emule_upload_pipe::IsFileComplete() {
    // Without a task there is no data manager, and the answer is S_FALSE.
    emule_data_manager* manager = _link_ptr->data_manager();
    return answer(manager != nullptr && manager->is_complete());
}

HRESULT emule_upload_pipe::IsPrivilegedPeer() {
    return answer(_link_ptr->has_transfer_peer_id() || _link_ptr->has_primary_slot());
}

HRESULT emule_upload_pipe::IsChoked() { return answer(_choked); }
HRESULT emule_upload_pipe::IsWaiting() { return answer(_waiting); }

HRESULT emule_upload_pipe::GetAssignedBytes(std::uint64_t* bytes) {
    if (bytes != nullptr) *bytes = _link_ptr->download_assigned_bytes();
    return S_OK;
}

HRESULT emule_upload_pipe::GetPendingRequestBytes(std::uint64_t* bytes) {
    if (bytes == nullptr) return S_OK;
    std::uint64_t total = 0;
    // The block being read has already left _requests and isn't counted: a request of 737280 bytes
    // with its first block in progress adds 552960.
    for (const range& r : _requests) total += r.length;
    *bytes = total;
    return S_OK;
}

HRESULT emule_upload_pipe::GetDownloadSpeed(std::uint32_t* speed) {
    if (speed != nullptr) *speed = _link_ptr->download_speed();
    return S_OK;
}

HRESULT emule_upload_pipe::GetUploadSpeed(std::uint32_t* speed) {
    if (speed != nullptr) *speed = get_upload_speed();
    return S_OK;
}

HRESULT emule_upload_pipe::GetDownloadRateSinceWaiting(std::uint32_t* rate) {
    // The bytes count from the opening of the download pipe, the seconds from the last
    // set_waiting.
    if (rate != nullptr) *rate = rate_since(_link_ptr->download_bytes_since_open(), _waiting_tick);
    return S_OK;
}

HRESULT emule_upload_pipe::GetUploadRateSinceChokeChange(std::uint32_t* rate) {
    // Both choke and unchoke restart the tick, but only choke clears the bytes, so what a
    // full-priority peer received while choked still counts after unchoke.
    if (rate != nullptr) *rate = rate_since(_uploaded_since_choke, _choke_change_tick);
    return S_OK;
}

HRESULT emule_upload_pipe::GetDownloadBytes(std::uint64_t* bytes) {
    if (bytes != nullptr) *bytes = _link_ptr->download_bytes_since_open();
    return S_OK;
}

HRESULT emule_upload_pipe::GetUploadBytes(std::uint64_t* bytes) {
    if (bytes != nullptr) *bytes = _uploaded_total;
    return S_OK;
}
