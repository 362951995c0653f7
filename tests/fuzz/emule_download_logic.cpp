// Fuzz target for received data and sources after the packet layer: the
// download logic's on_data and on_ranges_notice (through check_data_block),
// and the source queue fed by on_source_found and emptied by connect turns,
// over the plain-record faces of the logic's tests.
//
// Input: a mode byte, then operations of one byte each followed by the
// bytes they take (missing bytes read as 0). Mode bits: 0 a 5 GB file
// instead of 3 MB; 1 the file's size is not known (0); 2 the input may
// flood the source queue once, past its limit.
//
// Besides not crashing or reading outside the data given, a block is
// written with its bytes only when it lies inside the file and inside what
// the peer's pipe requested; an announcement is written only inside the
// file; check_data_block agrees with an independent reckoning; the source
// queue never holds more than its limit and one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "task/emule_download_logic.h"
#include "task/emule_download_logic_data.h"
#include "tests/unit/task/download_logic_fakes.h"

using namespace download_logic_fakes;

using fuzz_support::check;
using fuzz_support::input_reader;

namespace {

// The verdict reckoned without range arithmetic: 128-bit ends, and the
// requested queue walked range by range.
data_block_verdict expected_verdict(std::uint64_t start, std::uint64_t length, std::uint64_t file_size,
                                    const range_queue& requested) {
    if (length == 0) return data_block_verdict::empty;
    const unsigned __int128 end = static_cast<unsigned __int128>(start) + length;
    if (end > ~std::uint64_t{0}) return data_block_verdict::overflowing_end;
    if (end > file_size) return data_block_verdict::past_end;
    for (const range& r : requested.ranges()) {
        if (r.start <= start && static_cast<unsigned __int128>(r.end()) >= end) return data_block_verdict::accepted;
    }
    return data_block_verdict::not_requested;
}

// A start offset near the file, near the top of the 64-bit range, or
// anywhere.
std::uint64_t offset(input_reader& in, std::uint64_t file_size) {
    const std::uint64_t kind = in.take(1) % 4;
    const std::uint64_t value = in.take(5);
    switch (kind) {
    case 0:
        return value % (file_size + 1);
    case 1:
        return ~std::uint64_t{0} - (value & 0xFFFFF);
    case 2:
        return file_size - (value & 0xFFFF);
    default:
        return value;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    input_reader in{data + 1, size - 1};
    fake_context context;
    context.file_size = (mode & 2) ? 0 : (mode & 1) ? 5000000000ull : 3000000;
    emule_download_logic logic{context};
    context.publisher_target = &logic;
    if (!logic.start({})) return 0;

    std::vector<std::uint8_t> bytes;
    bool filled = false;
    for (int step = 0; step < 1024 && !in.done(); ++step) {
        const std::uint64_t op = in.take(1) % 8;
        fake_peer* peer = context.made.empty() ? nullptr : context.made[in.take(1) % context.made.size()].get();
        switch (op) {
        case 0:
        case 1: {
            // A source as the packet layer or a server hands it over.
            const bool own_file = (in.take(1) & 7) != 0;
            const std::string hash = own_file ? context.file_hash : in.text(in.take(1) % 20);
            const auto type = static_cast<std::uint32_t>(in.take(1) % 9);
            const auto client_id = static_cast<std::uint32_t>(in.take(4));
            const auto port = static_cast<std::uint16_t>(in.take(2));
            const std::string user_hash = in.text(in.take(1) % 2 ? 16 : in.take(1) % 20);
            const std::string transfer_id = in.text(in.take(1) % 4);
            const std::size_t before = logic.queue().size();
            logic.on_source_found(hash, type, client_id, port, 0, 0, user_hash, static_cast<std::uint8_t>(in.take(1)),
                                  0, 0, 0, {}, transfer_id, static_cast<std::uint8_t>(in.take(1) % 3));
            check(logic.queue().size() <= source_queue::max_queued + 1);
            if (hash != context.file_hash) check(logic.queue().size() == before);
            // Many copies of one source, to reach the queue's limit
            // (once an input).
            const std::uint64_t copies = (mode & 4) && in.take(1) == 0xFF && !filled ? 20002 : 0;
            filled = filled || copies != 0;
            for (std::uint64_t i = 0; i < copies; ++i)
                logic.on_source_found(hash, type, client_id, port, 0, 0, user_hash, 0, 0, 0, 0, {}, {}, 0);
            check(logic.queue().size() <= source_queue::max_queued + 1);
            break;
        }
        case 2:
            logic.connect_turn();
            break;
        case 3: {
            // What the peer's pipe asks for.
            if (peer == nullptr) break;
            const range r(offset(in, context.file_size), in.take(3));
            if (in.take(1) & 1) {
                peer->requested.add_range(r);
                peer->assigned.add_range(r);
            } else {
                peer->requested.remove_range(r);
            }
            break;
        }
        case 4:
        case 5: {
            if (peer == nullptr) break;
            const std::uint64_t start = offset(in, context.file_size);
            const auto length = static_cast<std::uint32_t>(in.take(3));
            const range_queue requested = peer->requested;
            const std::size_t writes = context.data.writes.size();
            const bool is_data = op == 4;
            if (is_data) {
                bytes.assign(length, 0x5A);
                logic.on_data(peer, start, length == 0 ? nullptr : bytes.data(), length);
            } else {
                logic.on_ranges_notice(peer, start, length);
            }
            check(context.data.writes.size() <= writes + 1);
            if (context.data.writes.size() == writes + 1) {
                const auto& w = context.data.writes.back();
                check(w.block == range(start, length) && w.with_data == is_data);
                check(check_block_in_file(start, length, context.file_size) == data_block_verdict::accepted);
                if (is_data) check(requested.is_contain(w.block));
            }
            break;
        }
        case 6: {
            // The check alone, against the reckoning above.
            range_queue requested;
            for (std::uint64_t i = in.take(1) % 4; i > 0; --i) requested.add_range(range(in.take(8), in.take(8)));
            const std::uint64_t start = in.take(8);
            const std::uint64_t length = in.take(8);
            const std::uint64_t file = in.take(8);
            check(check_data_block(start, length, file, requested) == expected_verdict(start, length, file, requested));
            break;
        }
        default:
            if (peer != nullptr) logic.on_queue_rank(peer, static_cast<std::uint32_t>(in.take(4)));
            break;
        }
    }
    logic.stop();
    return 0;
}
