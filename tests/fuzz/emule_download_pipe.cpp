// Fuzz target for part status turned into requests: a peer's part status
// (set_peer_parts, as the packet layer decodes it) and the dispatcher's
// assignments (assign_ranges, in host coordinates moved by the window
// offset) go through a download pipe into part requests, while data
// arrives, the peer goes silent, ranges turn out corrupt and the pipe is
// closed and opened again. The pipe runs over a fake peer, its posted
// announcements on the stand-in host's I/O service polled here.
//
// Input: a mode byte, then operations of one byte each followed by the
// bytes they take (missing bytes read as 0). Mode bits 0-1 choose the file
// size (3 parts, one byte short of a part, 5 GB, or 1 byte); bit 2 a
// window offset of 1000 bytes.
//
// Besides not crashing, the peer's ranges never pass the file; every
// request has at most three blocks of 1 to 61440 bytes, each inside the
// pipe's assignment, and none of bytes received already; requested and to-request stay disjoint, inside
// the assignment and apart from what was received.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "task/emule_download_pipe.h"

using fuzz_support::check;
using fuzz_support::input_reader;

namespace {

// A peer with a task and a live connection that checks every request it
// is asked to send against the pipe.
class checking_peer : public download_pipe_peer {
public:
    emule_download_pipe* pipe = nullptr;
    std::uint64_t file_size = 0;
    std::uint64_t window_offset = 0;

    bool has_task() override { return true; }
    std::uint64_t get_file_size() override { return file_size; }
    std::uint64_t get_window_offset() override { return window_offset; }
    std::uint32_t get_client_id() override { return 0x0100007F; }
    std::uint32_t get_source_type() override { return 0; }
    void set_state(std::uint32_t) override {}
    void connect() override {}
    bool is_connected() override { return true; }
    void send_request_parts(const range& first, const range& second, const range& third) override {
        const range blocks[3] = {first, second, third};
        bool any = false;
        for (const range& b : blocks) {
            if (b.empty()) {
                check(b.start == 0 && b.length == 0);
                continue;
            }
            any = true;
            check(b.length <= data_pipe_block_size);
            check(pipe->get_assigned_ranges().is_contain(b));
            check(pipe->get_requested_ranges().is_contain(b));
            check(!pipe->get_received_ranges().is_intersect(b));
        }
        check(any);
    }
    void send_cancel_transfer() override {}
    bool is_waiting_for_upload() override { return false; }
    IResource* get_resource_object() override { return nullptr; }
    void add_downloaded_bytes(std::uint32_t) override {}
    void raise_ranges_notice(std::uint64_t start, std::uint32_t length) override {
        // The logic takes an announced range as received.
        check(length > 0);
        pipe->on_data_received(start, length);
    }
};

range_queue ranges_of(input_reader& in, std::uint64_t file_size) {
    range_queue q;
    for (std::uint64_t i = in.take(1) % 5; i > 0; --i) {
        const std::uint64_t kind = in.take(1);
        const std::uint64_t start = (kind & 1) ? in.take(8) : in.take(5) % (file_size + 2000);
        const std::uint64_t length = (kind & 2) ? in.take(8) : in.take(3);
        q.add_range(range(start, length));
    }
    return q;
}

void check_pipe(const emule_download_pipe& pipe, std::uint64_t file_size) {
    check(pipe.get_peer_ranges().empty() || pipe.get_peer_ranges().ranges().back().end() <= file_size);
    const range_queue& assigned = pipe.get_assigned_ranges();
    const range_queue& requested = pipe.get_requested_ranges();
    const range_queue& to_request = pipe.get_to_request_ranges();
    check(assigned.is_contain(requested) && assigned.is_contain(to_request));
    check(!requested.is_intersect(to_request));
    check(!to_request.is_intersect(pipe.get_received_ranges()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    host_io_service& io = fuzz_support::polled_loop();
    const std::uint8_t mode = data[0];
    static const std::uint64_t sizes[4] = {3 * emule_download_pipe::part_size, emule_download_pipe::part_size - 1,
                                           5000000000ull, 1};
    input_reader in{data + 1, size - 1};
    checking_peer peer;
    peer.file_size = sizes[mode % 4];
    peer.window_offset = (mode & 4) ? 1000 : 0;
    {
        emule_download_pipe pipe(&peer);
        peer.pipe = &pipe;
        pipe.open_connection(true);
        for (int step = 0; step < 2048 && !in.done(); ++step) {
            switch (in.take(1) % 9) {
            case 0: {
                // A part status: up to 600 bits, or empty (the whole file).
                std::vector<bool> parts(in.take(2) % 600);
                std::uint64_t bits = 0;
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    if (i % 8 == 0) bits = in.take(1);
                    parts[i] = (bits >> (i % 8)) & 1;
                }
                pipe.set_peer_parts(parts);
                break;
            }
            case 1:
            case 2: {
                range_queue host = ranges_of(in, peer.file_size);
                pipe.assign_ranges(host);
                break;
            }
            case 3: {
                const std::uint64_t start = (in.take(1) & 1) ? in.take(8) : in.take(5) % (peer.file_size + 1);
                pipe.on_data_received(start, static_cast<std::uint32_t>(in.take(3)));
                break;
            }
            case 4:
                pipe.send_requests(static_cast<int>(in.take(1) % 5));
                break;
            case 5:
                pipe.rerequest();
                break;
            case 6:
                pipe.forget_received(range(in.take(5) % (peer.file_size + 1), in.take(3)));
                break;
            case 7:
                if (in.take(1) & 1) {
                    pipe.close();
                } else {
                    pipe.open_connection(true);
                }
                break;
            default:
                // Posted announcements run.
                while (io.poll() != 0) {}
                break;
            }
            check_pipe(pipe, peer.file_size);
        }
        pipe.forget_peer();
    }
    while (io.poll() != 0) {}
    return 0;
}
