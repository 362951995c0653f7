// Fuzz target for upload requests after the packet layer: the ranges a peer
// asks for go through emule_upload_logic::on_part_request into the upload
// pipe's request queue, and out as blocks read from the task's data input,
// while the choke service chokes and unchokes the pipe, the connection
// backs up, the peer cancels or closes, and reads complete late or fail.
//
// Input: a mode byte, then operations of one byte each followed by the
// bytes they take (missing bytes read as 0). Mode bits: 0 a 5 GB file
// instead of 1 MB; 1 only some of the file is verified (the next two bytes
// are a bitmap of sixteen equal pieces); 2 the peer has full priority.
//
// Besides not crashing, every block sent must be 1 to 184320 bytes long,
// inside the file, verified and read from the right place; no byte goes
// out twice in one upload session (sessions end where the peer is told to
// drop its requests or closes); the pending requests never hold more than
// the file, and each one at most 737280 bytes; errors carry their codes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emule/emule_data_manager/data_input.h"
#include "fuzz_support.h"
#include "platform/host_api/data_objects.h"
#include "platform/host_api/task_records.h"
#include "task/emule_upload_logic.h"
#include "task/emule_upload_pipe.h"
#include "tests/unit/task/null_data_manager.h"

using fuzz_support::check;
using fuzz_support::input_reader;

namespace {

std::uint8_t file_byte(std::uint64_t o) { return static_cast<std::uint8_t>((o * 7 + (o >> 9)) & 0xFF); }

struct world;

// The task's data input over the test file. Reads answer at once, half at
// once, stay pending until an operation completes them, or fail.
class fuzz_input : public data_input {
public:
    enum class mode { at_once, pending, fail, halves };
    explicit fuzz_input(world& w) : _w(w) {}
    mode how = mode::at_once;
    struct pending_read {
        range r;
        std::uint8_t* buffer;
    };
    std::vector<pending_read> pending;
    IDataInputEvents* sink = nullptr;

    void add_events_listener(IDataInputEvents* listener) override { sink = listener; }
    void remove_events_listener(IDataInputEvents* listener) override {
        if (sink == listener) sink = nullptr;
    }
    std::int32_t read(std::uint64_t start, std::uint8_t* buffer, std::uint32_t length, std::uint32_t) override;
    void complete_one(bool failed) {
        if (pending.empty()) return;
        const pending_read read = pending.front();
        pending.erase(pending.begin());
        if (!failed)
            for (std::uint64_t i = 0; i < read.r.length; ++i) read.buffer[i] = file_byte(read.r.start + i);
        if (sink != nullptr) sink->OnReadComplete(failed ? -1 : 0, read.r.start, read.r.length);
    }

private:
    world& _w;
};

class fuzz_manager : public null_data_manager {
public:
    explicit fuzz_manager(world& w) : input(w) {}
    range_queue verified;
    std::uint64_t size = 0;
    fuzz_input input;

    std::uint64_t get_file_size() override { return size; }
    bool is_complete() override { return verified.is_contain(range(0, size)); }
    bool is_range_verified(std::uint64_t start, std::uint64_t end) override {
        return end >= start && verified.is_contain(range(start, end - start));
    }
    void get_verified_ranges(range_queue& out) override { out = verified; }
    bool is_hash_set_complete() override { return true; }
    data_input* get_data_input() override { return &input; }
};

class error_check : public emule_p2p_null_listener {
public:
    void on_error(emule_p2p_peer*, std::uint32_t code, const std::string& text) override {
        check(code == emule_upload_logic::error_uncomplete_request || code == emule_upload_pipe::error_read_failed);
        check(!text.empty());
    }
};

struct world {
    fuzz_manager manager{*this};
    error_check events;
    transfer_stat counters{};
    bool connected = true;
    bool backlog = false;
    bool full_priority = false;
    // The session counts up where the peer drops its requests; each read
    // remembers the session it was started in.
    std::uint32_t session = 0;
    std::map<std::uint64_t, std::uint32_t> read_session;
    // What went out, by session.
    std::map<std::uint32_t, range_queue> sent;
};

std::int32_t fuzz_input::read(std::uint64_t start, std::uint8_t* buffer, std::uint32_t length, std::uint32_t) {
    check(length > 0 && start <= _w.manager.size && length <= _w.manager.size - start);
    _w.read_session[start] = _w.session;
    switch (how) {
    case mode::fail:
        return -1;
    case mode::pending:
        pending.push_back({range(start, length), buffer});
        return 0;
    case mode::halves:
        length = length > 1 ? length / 2 : length;
        break;
    case mode::at_once:
        break;
    }
    for (std::uint32_t i = 0; i < length; ++i) buffer[i] = file_byte(start + i);
    return static_cast<std::int32_t>(length);
}

class fuzz_link : public upload_peer_link {
public:
    explicit fuzz_link(world& w) : _w(w) {}
    emule_p2p_peer* peer() override { return nullptr; }
    bool has_task() override { return true; }
    emule_data_manager* data_manager() override { return &_w.manager; }
    emule_p2p_listener* task_events() override { return &_w.events; }
    transfer_stat* task_counters() override { return &_w.counters; }
    bool task_has_stop_event() override { return true; }
    std::uint32_t task_upload_class() override { return 2; }
    bool has_socket() override { return true; }
    bool is_connected() override { return _w.connected; }
    bool has_send_backlog() override { return _w.backlog; }
    bool has_compressing_blocks() override { return false; }
    void set_upload_rate(std::int32_t) override {}
    void connect() override { _w.connected = true; }
    bool has_full_priority() override { return _w.full_priority; }
    bool has_primary_slot() override { return _w.full_priority; }
    bool has_transfer_peer_id() override { return false; }
    bool is_same_lan() override { return false; }
    std::string url() override { return "emule://127.0.0.9:4662"; }
    int anti_leech_class() override { return 10; }
    std::uint32_t secure_ident_version() override { return 0; }
    std::uint8_t public_key(std::uint8_t*, std::size_t) override { return 0; }
    void set_secident_challenge(std::uint32_t) override {}
    void send_secident_state(std::uint8_t, std::uint32_t) override {}
    bool has_download_pipe() override { return false; }
    std::uint32_t download_peer_percent() override { return 0; }
    std::uint64_t download_assigned_bytes() override { return 0; }
    std::uint32_t download_speed() override { return 0; }
    std::uint64_t download_bytes_since_open() override { return 0; }
    void notify_data_sent(std::uint64_t, std::uint64_t) override {}
    void drop_unsent_data() override {}
    void send_file_data(std::uint64_t start, std::uint32_t length, const std::uint8_t* bytes) override {
        const range block(start, length);
        check(length > 0 && length <= emule_upload_pipe::block_bytes);
        check(start <= _w.manager.size && length <= _w.manager.size - start);
        check(_w.manager.verified.is_contain(block));
        for (std::uint32_t i = 0; i < length; ++i) check(bytes[i] == file_byte(start + i));
        const auto found = _w.read_session.find(start);
        check(found != _w.read_session.end());
        range_queue& session = _w.sent[found->second];
        check(!session.is_intersect(block));
        session.add_range(block);
    }
    void send_accept_upload() override {}
    // The peer drops what it waits for: a new session begins.
    void send_out_of_part_requests() override { ++_w.session; }
    void send_queue_rank(std::uint32_t) override {}

private:
    world& _w;
};

void check_queue(const emule_upload_pipe& pipe, const world& w) {
    range_queue pending;
    std::uint64_t total = 0;
    for (const range& r : pipe.pending_requests()) {
        check(!r.empty() && r.length <= emule_upload_pipe::max_request_bytes);
        check(!pending.is_intersect(r));
        pending.add_range(r);
        total += r.length;
    }
    check(total <= w.manager.size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    input_reader in{data + 1, size - 1};
    world w;
    w.manager.size = (mode & 1) ? 5000000000ull : 1000000;
    w.full_priority = (mode & 4) != 0;
    if (mode & 2) {
        const std::uint64_t bits = in.take(2);
        const std::uint64_t piece = w.manager.size / 16;
        for (int i = 0; i < 16; ++i) {
            if (!(bits & (1u << i))) continue;
            const std::uint64_t start = i * piece;
            w.manager.verified.add_range(range(start, i == 15 ? w.manager.size - start : piece));
        }
    } else {
        w.manager.verified.assign(range(0, w.manager.size));
    }

    auto pipe = std::make_unique<emule_upload_pipe>(std::make_unique<fuzz_link>(w));
    for (int step = 0; step < 4096 && !in.done(); ++step) {
        switch (in.take(1) % 11) {
        case 0:
        case 1: {
            // A request as the packet layer hands it over: start and
            // end, the end possibly before the start or past the file.
            const std::uint64_t start = in.take(5) % (w.manager.size + w.manager.size / 8 + 1);
            const std::uint64_t length = in.take(3);
            const std::uint64_t end = (in.take(1) & 0x80) ? start - (length & 0xFF) : start + length;
            emule_upload_logic::on_part_request(pipe.get(), start, end);
            break;
        }
        case 2:
            pipe->send_next_block();
            break;
        case 3:
            pipe->choke();
            break;
        case 4:
            pipe->unchoke();
            break;
        case 5:
            // The connection closed.
            pipe->clear_requests();
            ++w.session;
            break;
        case 6:
            w.manager.input.complete_one(false);
            break;
        case 7:
            w.manager.input.complete_one(true);
            break;
        case 8:
            emule_upload_logic::on_cancel_transfer(pipe.get());
            break;
        case 9:
            w.manager.input.how = static_cast<fuzz_input::mode>(in.take(1) % 4);
            break;
        default: {
            const std::uint64_t flags = in.take(1);
            w.backlog = (flags & 1) != 0;
            w.connected = (flags & 2) == 0;
            break;
        }
        }
        check_queue(*pipe, w);
    }
    // The host's reads all finish before the pipe goes, as a real input's
    // do: a read still outstanding keeps its buffer for good.
    w.manager.input.how = fuzz_input::mode::at_once;
    while (!w.manager.input.pending.empty()) w.manager.input.complete_one(false);
    pipe->clear_requests();
    pipe.reset();
    return 0;
}
