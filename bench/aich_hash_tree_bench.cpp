// The bookkeeping around the hashes of one large file, apart from hashing
// its bytes (hash_bench measures that): setting every AICH leaf of a 4 GiB
// file (23302 blocks) and recalculating its root, writing one part's
// recovery data, and parsing and writing the link of that file with its 442
// part hashes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "emule/emule_data_manager/aich_hash_tree.h"
#include "runtime/block_size.h"
#include "task/ed2k_file_link.h"

namespace {

// 64-bit on purpose: 4 GiB is 4294967296, one more than a 32-bit unsigned value can hold.
constexpr std::uint64_t file_size = std::uint64_t{4} << 30;

// Walks part by part because leaf blocks start afresh at every part start, so a part's last block
// may be shorter than aich_block_size. One buffer serves all leaves, with only its first byte
// changing.
void fill(AICH_hash_tree& tree) {
    std::uint8_t hash[20] = {};
    for (std::uint64_t part = 0; part < file_size; part += emule_part_size) {
        const std::uint64_t part_end = std::min(file_size, part + emule_part_size);
        for (std::uint64_t block = part; block < part_end; block += aich_block_size) {
            // Varies the leaf with its offset: the byte steps every 256 KiB and wraps after 64
            // MiB, so neighbouring leaves can be equal. Offset 9728000, for example, gives 37.
            hash[0] = static_cast<std::uint8_t>(block >> 18);
            tree.set_block_hash(block, std::min(aich_block_size, part_end - block), hash);
        }
    }
    // Runs once, after the last leaf is set, so the root is computed from the full set of leaves.
    tree.recalculate();
}

void aich_tree_leaves_4_gib(benchmark::State& state) {
    for (auto _ : state) {
        // A new tree per iteration means no leaf or root is left from the previous one; building
        // and destroying the tree counts in the time.
        AICH_hash_tree tree(file_size);
        fill(tree);
        benchmark::DoNotOptimize(tree.get_hash());
    }
}
BENCHMARK(aich_tree_leaves_4_gib)->Unit(benchmark::kMillisecond);

void aich_recovery_data_one_part(benchmark::State& state) {
    AICH_hash_tree tree(file_size);
    fill(tree);
    // A byte offset, not a part index. With 9728000-byte parts it is 1945600000, well inside the
    // file, so the part is a full one.
    const std::uint64_t part = 200 * emule_part_size;
    // The size query must take the same part, length and flag as the write below, since the buffer
    // is sized from it. Allocating here keeps that out of the timing.
    std::vector<std::uint8_t> data(tree.get_recovery_data_size(part, emule_part_size, false));
    for (auto _ : state) {
        benchmark::DoNotOptimize(tree.write_recovery_data(part, emule_part_size, false, data.data(), data.size()));
    }
    state.SetLabel(std::to_string(data.size()) + " bytes");
}
BENCHMARK(aich_recovery_data_one_part)->Unit(benchmark::kMicrosecond);

std::string big_link() {
    const std::uint8_t hash[16] = {1, 2, 3};
    ed2k_file_link link("a file name.bin", file_size, hash);
    // The division rounds down to 441 full parts; the added one stands for the 4919296-byte tail,
    // giving 442.
    std::vector<kademlia_uint128> parts(file_size / emule_part_size + 1, kademlia_uint128(7));
    link.set_part_hashes(parts);
    std::string text;
    link.to_string(text, ed2k_file_link::with_aich_hash | ed2k_file_link::with_part_hashes);
    return text;
}

void ed2k_link_parse_442_parts(benchmark::State& state) {
    const std::string text = big_link();
    for (auto _ : state) {
        // A fresh link each time, so no parse meets the fields or part hashes of an earlier one.
        ed2k_file_link link;
        benchmark::DoNotOptimize(link.parse(text));
    }
    state.SetLabel(std::to_string(text.size()) + " bytes of link");
}
BENCHMARK(ed2k_link_parse_442_parts)->Unit(benchmark::kMicrosecond);

void ed2k_link_write_442_parts(benchmark::State& state) {
    const std::string text = big_link();
    ed2k_file_link link;
    // Parsed once before the loop, so only the writing is timed.
    link.parse(text);
    std::string out;
    for (auto _ : state) {
        link.to_string(out, ed2k_file_link::with_aich_hash | ed2k_file_link::with_part_hashes);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(ed2k_link_write_442_parts)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
