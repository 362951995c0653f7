/*
 * Splits the ranges assigned to one peer into block requests and accounts for the bytes that come
 * back. assign_ranges() fills to-request, next_block() moves a block from there to requested, and
 * on_data_received() takes arrived bytes out of the queues and asks for one more block, so
 * arriving data keeps the requests going; rerequest() restarts them after a silence. The queues
 * hold offsets in the peer's file: the window offset is subtracted from an incoming assignment and
 * added to ranges shown to the host. All peer access goes through a link object, which
 * forget_peer() replaces with one that gives neutral answers.
 */
#include "task/emule_download_pipe.h"

#include <algorithm>
#include <limits>

#include "emule/emule_p2p_tcp_handler.h"
#include "emule/emule_peer.h"
#include "emule/emule_socket_wrapper.h"
#include "platform/host_api/resource.h"
#include "platform/host_api/traffic_counter.h"
#include "plugin/qv_interface_manager.h"
#include "runtime/thread_delegate_call.h"
#include "task/emule_event_publisher.h"
#include "task/emule_task.h"
#include "task/emule_upload_pipe.h"
#include "task/task_file_info.h"

namespace {

// The task counters that received bytes go to: counters 3 and 5 of the
// task's six are its downloaded bytes, from peers on the local network and
// from the others.
constexpr std::size_t counter_downloaded_lan = 2;
constexpr std::size_t counter_downloaded_other = 4;

// The most bytes one announcement of received ranges names.
constexpr std::uint64_t max_notice_length = std::uint64_t{1} << 31;

// The link of a pipe to its peer record.
class emule_peer_link final : public download_pipe_peer {
public:
    // The peer is borrowed and used without a null check, so it must outlive this link;
    // forget_peer() drops the link when the peer goes first.
    explicit emule_peer_link(emule_peer* peer) : _peer(peer) {}

    bool has_task() override { return _peer->get_task() != nullptr; }
    std::uint64_t get_file_size() override {
        emule_task* task = _peer->get_task();
        if (task == nullptr) return 0;
        task_file_info* info = task->get_file_info();
        return info == nullptr ? 0 : info->get_file_size();
    }
    std::uint64_t get_window_offset() override {
        emule_task* task = _peer->get_task();
        return task == nullptr ? 0 : task->get_window_offset();
    }
    std::uint32_t get_client_id() override { return _peer->get_client_id(); }
    std::uint32_t get_source_type() override { return _peer->get_source_type(); }
    void set_state(std::uint32_t state) override { _peer->set_state(state); }
    void connect() override {
        if (emule_p2p_tcp_handler* handler = _peer->get_handler()) handler->connect();
    }
    bool is_connected() override {
        emule_p2p_tcp_handler* handler = _peer->get_handler();
        return handler != nullptr && handler->socket() != nullptr && handler->socket()->is_connected();
    }
    void send_request_parts(const range& first, const range& second, const range& third) override {
        if (emule_p2p_tcp_handler* handler = _peer->get_handler()) handler->send_request_parts(first, second, third);
    }
    void send_cancel_transfer() override {
        if (emule_p2p_tcp_handler* handler = _peer->get_handler()) handler->send_cancel_transfer();
    }
    // A peer without an upload pipe counts as not waiting, so get_peer_ranges() shows its ranges
    // to the host.
    bool is_waiting_for_upload() override {
        const emule_upload_pipe* upload = _peer->get_upload_pipe();
        return upload != nullptr && upload->is_waiting();
    }
    IResource* get_resource_object() override { return _peer->get_resource_object(); }
    void add_downloaded_bytes(std::uint32_t length) override {
        emule_task* task = _peer->get_task();
        if (task == nullptr) return;
        const std::size_t index = _peer->is_same_lan() ? counter_downloaded_lan : counter_downloaded_other;
        // emule_download_task::update_speeds() adds these two counters up to get the bytes
        // downloaded from eMule peers.
        task->get_transfer_stat().counter[index] += length;
    }
    void raise_ranges_notice(std::uint64_t start, std::uint32_t length) override {
        emule_task* task = _peer->get_task();
        if (task == nullptr) return;
        if (emule_event_publisher* publisher = task->get_event_publisher()) {
            publisher->on_ranges_notice(_peer, start, length);
        }
    }

private:
    emule_peer* _peer;
};

// The link of a pipe whose peer is gone: neutral answers, nothing sent.
class no_peer_link final : public download_pipe_peer {
public:
    bool has_task() override { return false; }
    std::uint64_t get_file_size() override { return 0; }
    std::uint64_t get_window_offset() override { return 0; }
    std::uint32_t get_client_id() override { return 0; }
    std::uint32_t get_source_type() override { return 0; }
    void set_state(std::uint32_t) override {}
    void connect() override {}
    bool is_connected() override { return false; }
    void send_request_parts(const range&, const range&, const range&) override {}
    void send_cancel_transfer() override {}
    // True, unlike the other neutral answers: it makes get_peer_ranges() give an empty set, so the
    // host sees nothing to fetch from a peer that is gone.
    bool is_waiting_for_upload() override { return true; }
    IResource* get_resource_object() override { return nullptr; }
    void add_downloaded_bytes(std::uint32_t) override {}
    void raise_ranges_notice(std::uint64_t, std::uint32_t) override {}
};

// It holds no state, so all pipes that have lost their peer can share it.
no_peer_link gone_peer;

}  // namespace

emule_download_pipe* make_download_pipe(emule_peer* peer) {
    return peer == nullptr ? nullptr : new emule_download_pipe(peer);
}

emule_download_pipe::emule_download_pipe(emule_peer* peer)
    : emule_download_pipe(static_cast<download_pipe_peer*>(new emule_peer_link(peer))) {
    // The delegated constructor only borrows the link, because it also serves links owned by
    // others. From here on this pipe owns the one it made.
    _own_link_ptr.reset(_peer);
    _peer_record = peer;
}

emule_download_pipe::emule_download_pipe(download_pipe_peer* link) : _peer(link) {
    // Read once, at construction. A later change of the offset has to come through
    // set_window_offset(); without a task it stays 0.
    if (_peer->has_task()) _window_offset = _peer->get_window_offset();
}

emule_download_pipe::~emule_download_pipe() {
    // Deleted first, so that a posted request_ranges() cannot run on a pipe that is being
    // destroyed.
    delete _delegate_ptr;
    _delegate_ptr = nullptr;
    if (_traffic_counter_ptr != nullptr) _traffic_counter_ptr->Release();
}

void emule_download_pipe::forget_peer() {
    delete _delegate_ptr;
    _delegate_ptr = nullptr;
    // The pointer moves to the shared link before the owned link is freed below, so it never
    // points at a deleted object. The queues and the opened flag stay as they are: a later close()
    // still clears them and notifies, but sends no cancel, because the shared link is not
    // connected.
    _peer = &gone_peer;
    _peer_record = nullptr;
    _own_link_ptr.reset();
    _requests_stopped = true;
}

IEmuleDataPipe* emule_download_pipe::query_data_pipe() {
    AddRef();
    return this;
}

// With offset 0 the queue itself is returned without a copy. Otherwise the result refers to `out`,
// which the next call with the same `out` overwrites. With offset 1000, the peer range 0 to 500 is
// shown to the host as 1000 to 1500.
const range_queue& emule_download_pipe::for_host(const range_queue& source, range_queue& out) const {
    if (_window_offset == 0) return source;
    out = source;
    out.add_offset(_window_offset);
    return out;
}

void emule_download_pipe::get_peer_ranges(IRangesSetter* setter) {
    static const range_queue nothing;
    if (_peer->is_waiting_for_upload()) {
        give_ranges(setter, nothing);
        return;
    }
    give_ranges(setter, for_host(_peer_ranges, _peer_ranges_out));
}

void emule_download_pipe::get_assigned_ranges(IRangesSetter* setter) {
    give_ranges(setter, for_host(_assigned, _assigned_out));
}

void emule_download_pipe::get_requested_ranges(IRangesSetter* setter) {
    give_ranges(setter, for_host(_requested, _requested_out));
}

IResource* emule_download_pipe::get_resource() {
    IResource* resource = _peer->get_resource_object();
    // The link lends the pointer without a reference; the one added here belongs to the caller,
    // who must release it.
    if (resource != nullptr) resource->AddRef();
    return resource;
}

bool emule_download_pipe::is_low_id() { return _peer->get_client_id() < low_id_limit; }

void emule_download_pipe::open_connection(bool by_host) {
    if (_opened) return;
    _opened = true;
    const std::uint32_t source = _peer->get_source_type();
    if ((source == 3 || source == 7) && by_host) _peer->set_state(2);
    _peer->connect();
    _has_been_opened = true;
    _requests_stopped = false;
    // What belongs to one opening starts afresh. The received ranges and the peer's ranges are
    // kept on purpose: bytes that came in an earlier opening are announced by assign_ranges()
    // instead of being fetched again.
    _speed.reset();
    _bytes_received = 0;
    _assigned.clear();
    _to_request.clear();
    _requested.clear();
    // Comes last, so that an assignment made from inside the notification is not wiped by the
    // clearing above.
    notify_opened();
}

void emule_download_pipe::close() {
    // Announcements posted for this opening are dropped.
    delete _delegate_ptr;
    _delegate_ptr = nullptr;
    if (!_opened) return;
    // Cleared before notify_closed(), so that a close() called from the notification returns early
    // instead of notifying twice.
    _opened = false;
    _assigned.clear();
    _to_request.clear();
    _requested.clear();
    if (_peer->is_connected()) _peer->send_cancel_transfer();
    notify_closed();
}

void emule_download_pipe::set_peer_parts(const std::vector<bool>& parts) {
    if (!_peer->has_task()) return;
    const std::uint64_t size = _peer->get_file_size();
    if (size == 0) return;
    if (parts.empty()) {
        // Parts are added to the ranges known so far, here and in the loop below; only
        // set_peer_ranges() replaces them.
        _peer_ranges.add_range(range(0, size));
        return;
    }
    // A status may list more parts than the file has: those are ignored.
    const std::uint64_t file_parts = (size + part_size - 1) / part_size;
    // The division above rounds up, so a short last part counts: a file of 20000000 bytes has 3
    // parts of 9728000, and a status with 8 entries is read up to its third.
    const std::uint64_t listed = std::min<std::uint64_t>(parts.size(), file_parts);
    for (std::uint64_t i = 0; i < listed; ++i) {
        if (!parts[i]) continue;
        const std::uint64_t start = i * part_size;
        // Comparing the remaining bytes, not start + part_size, keeps the sum from overflowing. In
        // a file of 20000000 bytes part 2 starts at 19456000 with 544000 bytes left, so it ends at
        // the file size.
        const std::uint64_t end = size - start > part_size ? start + part_size : size;
        _peer_ranges.add_range(range(start, end - start));
    }
}

void emule_download_pipe::set_peer_ranges(const range_queue& ranges) {
    _peer_ranges = ranges;
    const std::uint64_t size = _peer->get_file_size();
    // While the size is unknown (0) the ranges stay uncut, since cutting them at 0 would lose them
    // all.
    if (size != 0) _peer_ranges.intersect(range(0, size));
}

void emule_download_pipe::assign_ranges(const range_queue& ranges) {
    range_queue given = ranges;
    if (_window_offset != 0) given.sub_offset(_window_offset);
    // The same assignment again sends no request and posts no second announcement.
    if (given == _assigned) return;

    // Requests for bytes no longer assigned are forgotten, not cancelled.
    range_queue dropped;
    // With 0 to 100 assigned, 0 to 60 requested and 50 to 150 given, the bytes 0 to 50 are
    // dropped. Requested shrinks to 50 to 60, and to-request becomes 60 to 150.
    _assigned.subtract_to(given, dropped);
    _requested.subtract(dropped);
    _assigned = given;
    _assigned.subtract_to(_requested, _to_request);

    range_queue already;
    _assigned.intersect_to(_received, already);
    if (!already.empty()) {
        _to_request.subtract(already);
        if (_delegate_ptr == nullptr) _delegate_ptr = new thread_delegate_call();
        // Posted, so the dispatcher's call returns before the task hears of the ranges. The queue
        // is passed by value because `already` is gone by then.
        _delegate_ptr->post_call(this, &emule_download_pipe::request_ranges, already);
    }
    send_requests(max_blocks_per_request);
}

// Asks the peer for nothing: it only tells the task about ranges that are here already. Offsets
// stay those of the peer's file.
void emule_download_pipe::request_ranges(range_queue ranges) {
    for (const range& r : ranges.ranges()) {
        // The announcement of a longer range goes out in pieces that a
        // 32-bit length can name.
        std::uint64_t start = r.start;
        const std::uint64_t end = r.end();
        while (start < end) {
            // The task may let the peer go, or the pipe close, on the way.
            if (!_peer->has_task() || !_opened) return;
            // A range of 5 GiB goes out as two notices of 2147483648 bytes and one of 1073741824.
            const std::uint64_t length = std::min(end - start, max_notice_length);
            _peer->raise_ranges_notice(start, static_cast<std::uint32_t>(length));
            start += length;
        }
    }
}

range emule_download_pipe::next_block() {
    if (_to_request.empty()) return range();
    const range& first = _to_request.ranges().front();
    // A copy, because `first` refers into the queue that remove_range() changes below. With blocks
    // of 61440 bytes, a range of 150000 is handed out as 61440, 61440 and 27120.
    const range block(first.start, std::min<std::uint64_t>(first.length, data_pipe_block_size));
    _requested.add_range(block);
    _to_request.remove_range(block);
    return block;
}

void emule_download_pipe::send_requests(int n) {
    if (_requests_stopped) return;
    n = std::clamp(n, 1, max_blocks_per_request);
    range blocks[max_blocks_per_request];
    bool any = false;
    for (int i = 0; i < n; ++i) {
        blocks[i] = next_block();
        any = any || !blocks[i].empty();
    }
    // Slots without a block stay empty; a request with three empty slots is not sent.
    if (!any) return;
    _peer->send_request_parts(blocks[0], blocks[1], blocks[2]);
}

void emule_download_pipe::rerequest() {
    if (_requests_stopped) return;
    // Bytes not yet asked for go first; only when none are left is an outstanding range repeated.
    // The repeated blocks stay in requested, since they are still awaited.
    if (!_to_request.empty()) {
        send_requests(1);
        return;
    }
    if (_requested.empty()) return;
    // The first outstanding range may be the merge of several blocks: it is
    // asked for again as at most three blocks.
    const range first = _requested.ranges().front();
    range blocks[max_blocks_per_request];
    std::uint64_t start = first.start;
    const std::uint64_t end = first.end();
    for (range& block : blocks) {
        if (start >= end) break;
        // An outstanding range of 200000 bytes is repeated as three blocks of 61440; the other
        // 15680 bytes wait for a later call.
        block = range(start, std::min<std::uint64_t>(end - start, data_pipe_block_size));
        start += block.length;
    }
    _peer->send_request_parts(blocks[0], blocks[1], blocks[2]);
}

void emule_download_pipe::on_data_received(std::uint64_t start, std::uint32_t length) {
    if (length == 0) return;
    // A range that would pass the end of the 64-bit offsets is cut there.
    const range received(start, std::min<std::uint64_t>(length, ~std::uint64_t{0} - start));
    // Goes out for a repeated range too, in host coordinates and before the queues change.
    notify_data_received(start + _window_offset, length);
    // Taken out of to-request as well as requested, so that bytes which arrive without having been
    // asked for are not requested afterwards.
    _requested.remove_range(received);
    _assigned.remove_range(received);
    _to_request.remove_range(received);
    // A range that was here in full already adds nothing to the speed, the counters or the
    // traffic, and does not trigger another request.
    if (_received.is_contain(received)) return;
    _received.add_range(received);
    _speed.add_bytes(length);
    _peer->add_downloaded_bytes(length);
    _bytes_received += length;
    count_traffic(length);
    send_requests(1);
}

void emule_download_pipe::count_traffic(std::uint32_t length) {
    if (!_traffic_counter_asked) {
        // Set before the attempt, so the host is asked once per pipe. If that fails, this pipe
        // reports no traffic for the rest of its life. The reference obtained is released in the
        // destructor.
        _traffic_counter_asked = true;
        if (IPelmoraPluginHost* host = get_plugin_host()) {
            void* out = nullptr;
            if (SUCCEEDED(host->GetService(IID_ITrafficCounter, &out))) {
                _traffic_counter_ptr = static_cast<ITrafficCounter*>(out);
            }
        }
    }
    if (_traffic_counter_ptr != nullptr) _traffic_counter_ptr->AddDownloadedBytes(traffic_kind_emule, length);
}

std::uint32_t emule_download_pipe::get_peer_percent() {
    if (!_peer->has_task()) return 0;
    const std::uint64_t size = _peer->get_file_size();
    if (size == 0) return 0;
    // 128 bits keep total * 100 from overflowing for very large sizes. The division rounds down,
    // so 100 means the whole file; the cap below covers peer ranges stored while the size was
    // unknown, which may reach past it.
    const unsigned __int128 total = _peer_ranges.total_length();
    const unsigned __int128 percent = total * 100 / size;
    return percent > 100 ? 100 : static_cast<std::uint32_t>(percent);
}
