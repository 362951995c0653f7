// Save and load of a configuration file for downloads of 100 MiB, 4 GiB and
// 256 GiB with every AICH leaf and block id known and 200 resources, from
// and to memory (serialise, parse and apply), and a whole save through the
// file system (temporary file, flush, rename). The counter file_bytes is the
// size of the file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "emule/emule_data_manager/emule_cfg_file.h"
#include "runtime/block_size.h"

namespace {

// Brings the info to the state of a fully downloaded file, with the same 20-byte value for every
// leaf and block id. The content of the hashes is arbitrary; their number is what sets the size of
// the image.
void fill(emule_cfg_info& info) {
    const std::uint64_t size = info.file_size();
    const std::string hash(20, '\x33');
    // Points into the string above, which must outlive the loop that uses it.
    const auto* h = reinterpret_cast<const std::uint8_t*>(hash.data());
    // Comparing the part's start with the size includes a short last part: 100 MiB gives 11 parts,
    // the last of 7577600 bytes.
    for (std::uint64_t part = 0; part * emule_part_size < size; ++part) {
        const range p = info.part_range(part);
        for (std::uint64_t s = p.start; s < p.end(); s += aich_block_size) {
            // The length is cut at the end of the part, so no leaf spans two parts.
            info.aich_tree().set_block_hash(s, std::min(aich_block_size, p.end() - s), h);
        }
    }
    for (std::uint64_t i = 0; i < info.bcid_block_count(); ++i) {
        info.set_bcid(emule_bcid_entry{0, static_cast<std::uint32_t>(i), hash});
    }
    for (int i = 0; i < 200; ++i) {
        // Each resource has a distinct URL and one range of its own; resource 1, for example, gets
        // 500000 bytes from offset 1000000.
        info.resource_record().add("emule://10.0.0." + std::to_string(i) + ":4662",
                                   range_queue(range(std::uint64_t(i) * 1000000, 500000)));
    }
    info.on_disk_ranges().add_range(range(0, size));
    // Rounded down to whole parts: for 100 MiB this is 10 x 9728000 = 97280000 bytes, so the tail
    // is on disk but not marked verified.
    info.verified_parts_on_disk().add_range(range(0, size / emule_part_size * emule_part_size));
    info.aich_hashed_ranges().add_range(range(0, size));
}

void cfg_serialise(benchmark::State& state) {
    // The argument is in MiB; the shift turns 100 into 104857600 bytes. It is widened to 64 bits
    // first, as 256 GiB needs 39 bits.
    emule_cfg_info info(std::uint64_t(state.range(0)) << 20, emule_part_size, std::string(16, '\x01'));
    fill(info);
    std::size_t bytes = 0;
    // Building the image and serialising it are both timed, while the filling above is not.
    for (auto _ : state) bytes = emule_cfg_file::serialise(emule_cfg_file::build_image(info, 1)).size();
    state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(cfg_serialise)->Arg(100)->Arg(4096)->Arg(256 * 1024)->Unit(benchmark::kMillisecond);

void cfg_parse_and_apply(benchmark::State& state) {
    const std::uint64_t size = std::uint64_t(state.range(0)) << 20;
    emule_cfg_info source(size, emule_part_size, std::string(16, '\x01'));
    fill(source);
    const std::string bytes = emule_cfg_file::serialise(emule_cfg_file::build_image(source, 1));
    for (auto _ : state) {
        // Built with the same size, part size and file hash as the source, because parse is given
        // this info along with the bytes. A new one per iteration keeps applied state from piling
        // up, and its construction is timed.
        emule_cfg_info info(size, emule_part_size, std::string(16, '\x01'));
        emule_cfg_file::apply(emule_cfg_file::parse(bytes, info), info);
        // Reading a value back from the info keeps the applied result in use.
        benchmark::DoNotOptimize(info.bcid_count());
    }
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(cfg_parse_and_apply)->Arg(100)->Arg(4096)->Arg(256 * 1024)->Unit(benchmark::kMillisecond);

void cfg_save_to_disk(benchmark::State& state) {
    emule_cfg_info info(std::uint64_t(state.range(0)) << 20, emule_part_size, std::string(16, '\x01'));
    fill(info);
    const std::string path = "emule_cfg_file_bench.cfg";
    // One file object serves all iterations, so opening it is not timed; each save writes the same
    // unchanged info again.
    emule_cfg_file file(path, file_ex::create_always);
    for (auto _ : state) file.save(info);
    std::remove(path.c_str());
}
// Stops at 4 GiB, unlike the two in-memory cases, which go on to 256 GiB.
BENCHMARK(cfg_save_to_disk)->Arg(100)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
