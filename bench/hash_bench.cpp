// Throughput of the digests the kernel runs over every downloaded byte: MD4
// for the part hashes, SHA-1 for the AICH blocks. Each run hashes a 256 MiB
// buffer once, in part-sized (MD4) and block-sized (SHA-1) updates, and
// prints MB/s (10^6 bytes per second) as the row's label, beside the
// library's bytes_per_second. The md4_lanes rows hash the same buffer as 16
// messages side by side on each path this processor runs (the buffer cut
// into 16 equal slices, fed 128 KiB of each per update, as the host reads a
// file's parts), on one thread: their MB/s is per core, to set against the
// md4 row. The sha1_lanes rows do the same with SHA-1, fed one AICH block
// (184320 bytes) of each slice per update, to set against the sha1 row.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/hash/hash.h"
#include "platform/hash/md4_lanes.h"
#include "platform/hash/sha1_lanes.h"

namespace {

constexpr std::size_t buffer_size = std::size_t{256} << 20;
constexpr std::size_t part_size = 9728000;
constexpr std::size_t block_size = 184320;

// Filled on the first call and then shared, so both digests run over the same bytes. Each
// benchmark calls it before its loop, which keeps the filling out of the measured time.
const std::vector<unsigned char>& buffer() {
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> bytes(buffer_size);
        std::mt19937_64 generator(42);
        // The size is a multiple of 8, so no tail is left unfilled. Storing each word lowest byte
        // first gives the same contents on any byte order.
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t word = generator();
            for (int k = 0; k < 8; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
        }
        return bytes;
    }();
    return data;
}

using steady = std::chrono::steady_clock;

// Uses the time the benchmarks add up themselves: one run of 268435456 bytes in 0.5 s prints "537
// MB/s".
void report(benchmark::State& state, steady::duration elapsed) {
    const auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(buffer_size);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    const double seconds = std::chrono::duration<double>(elapsed).count();
    char label[64];
    std::snprintf(label, sizeof(label), "%.0f MB/s", seconds > 0 ? bytes / 1e6 / seconds : 0.0);
    state.SetLabel(label);
}

void md4_256_mib(benchmark::State& state) {
    const auto& data = buffer();
    std::uint8_t digest[md4_digest_size];
    steady::duration elapsed{};
    for (auto _ : state) {
        const auto start = steady::now();
        // A new context for every iteration, so no run continues the digest of the one before.
        md4_context ctx;
        // 27 updates of 9728000 bytes and a last one of 5779456, which min cuts to what is left.
        // They all feed one digest over the whole buffer, not one per part.
        for (std::size_t done = 0; done < data.size(); done += part_size) {
            md4_update(&ctx, data.data() + done, std::min(part_size, data.size() - done));
        }
        md4_finish(&ctx, digest);
        benchmark::DoNotOptimize(digest);
        elapsed += steady::now() - start;
    }
    report(state, elapsed);
}

void sha1_256_mib(benchmark::State& state) {
    const auto& data = buffer();
    std::uint8_t digest[sha1_digest_size];
    steady::duration elapsed{};
    for (auto _ : state) {
        const auto start = steady::now();
        sha1_context ctx;
        // 1456 full blocks and a rest of 65536 bytes, again into a single digest.
        for (std::size_t done = 0; done < data.size(); done += block_size) {
            sha1_update(&ctx, data.data() + done, std::min(block_size, data.size() - done));
        }
        sha1_finish(&ctx, digest);
        benchmark::DoNotOptimize(digest);
        elapsed += steady::now() - start;
    }
    report(state, elapsed);
}

// The buffer as 16 messages side by side in one context of Lanes (md4_lanes
// or sha1_lanes) on `path`: the buffer cut into 16 equal slices, fed `chunk`
// bytes of each per update.
template <class Lanes, std::size_t digest_size, class Path>
void lanes_256_mib(benchmark::State& state, Path path, std::size_t chunk) {
    const auto& data = buffer();
    constexpr std::size_t lanes_count = 16;
    constexpr std::size_t slice = buffer_size / lanes_count;
    std::uint8_t digests[lanes_count][digest_size];
    steady::duration elapsed{};
    for (auto _ : state) {
        const auto start = steady::now();
        Lanes lanes(lanes_count, path);
        for (std::size_t done = 0; done < slice; done += chunk) {
            const std::uint8_t* rows[lanes_count];
            for (std::size_t i = 0; i < lanes_count; ++i) rows[i] = data.data() + i * slice + done;
            lanes.update(rows, std::min(chunk, slice - done));
        }
        lanes.finish(digests);
        benchmark::DoNotOptimize(digests);
        elapsed += steady::now() - start;
    }
    report(state, elapsed);
}

// One row per path this processor runs.
const bool lanes_registered = [] {
    static_assert(md4_lanes_max == 16 && sha1_lanes_max == 16);
    const auto add = [](const std::string& name, auto run) {
        benchmark::RegisterBenchmark(name.c_str(), run)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    for (const md4_lanes_path path : md4_lanes_paths())
        add(std::string("md4_lanes_256_mib/") + md4_lanes_path_name(path),
            [path](benchmark::State& state) { lanes_256_mib<md4_lanes, md4_digest_size>(state, path, 128 * 1024); });
    for (const sha1_lanes_path path : sha1_lanes_paths())
        add(std::string("sha1_lanes_256_mib/") + sha1_lanes_path_name(path),
            [path](benchmark::State& state) { lanes_256_mib<sha1_lanes, sha1_digest_size>(state, path, block_size); });
    return true;
}();

// One iteration is fixed because a single pass over 256 MiB is already long enough to time.
BENCHMARK(md4_256_mib)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sha1_256_mib)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
