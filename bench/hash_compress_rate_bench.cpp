// The standalone rates a transfer between two instances is measured against:
// zlib's compress2 at level 9, block by block as the sending side compresses
// a file that is sent compressed (each requested range of at most 184320
// bytes; this kernel's download pipes ask for ranges of 61440 bytes), on
// compressible and on incompressible data; and the MD4 plus SHA-1 pass (MD4
// over 9728000-byte parts, SHA-1 over 184320-byte blocks: what the receiving
// side runs over every byte it verifies). Beside them: the same pass in the
// hash library's background mode, and MD4 and SHA-1 alone in either mode.
//
//   hash_compress_rate_bench [--compressible=FILE] [--incompressible=FILE]
//                            [--sample-mib=N] [benchmark options]
//
// Each row reads the first N MiB (default 128) of its file, or, without a
// file, makes N MiB of text-like (compressible) or random (incompressible)
// bytes. Each row prints MB_per_s (10^6 bytes per wall second) and
// cpu_s_per_GiB; compress rows also print ratio (output bytes per input
// byte). bench/transfer_bench.py runs this program on its own files.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hash/hash.h"

namespace {

constexpr std::size_t part_size = 9728000;
constexpr std::size_t block_size = 184320;
constexpr std::size_t request_block_size = 61440;
constexpr int level = 9;

using bytes = std::vector<unsigned char>;

// Words and numbers on lines, like a log or a source file: deflate takes it
// to roughly a quarter of its size.
bytes text_like(std::size_t size) {
    static const char* const words[] = {"the",     "kernel", "sends",  "block", "part",  "range", "peer",
                                        "request", "upload", "verify", "hash",  "queue", "file",  "data",
                                        "source",  "server", "link",   "rate",  "slot",  "choke"};
    std::mt19937 generator(7);
    bytes out;
    out.reserve(size);
    while (out.size() < size) {
        std::string line = std::to_string(generator() % 100000) + ":";
        const unsigned count = 4 + generator() % 8;
        for (unsigned i = 0; i < count; ++i) {
            line += ' ';
            line += words[generator() % (sizeof words / sizeof words[0])];
        }
        line += '\n';
        out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(size);
    return out;
}

bytes random_bytes(std::size_t size) {
    std::mt19937_64 generator(42);
    bytes out(size);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t word = generator();
        for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<unsigned char>(word >> (8 * k));
    }
    return out;
}

// The first `size` bytes of `path` (fewer when the file is shorter); empty
// when it cannot be read.
bytes file_head(const std::string& path, std::size_t size) {
    bytes out(size);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return {};
    const std::size_t got = std::fread(out.data(), 1, size, file);
    std::fclose(file);
    out.resize(got);
    return out;
}

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

using steady = std::chrono::steady_clock;

void report(benchmark::State& state, std::size_t processed, double wall, double cpu) {
    const double total = static_cast<double>(processed) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    state.counters["MB_per_s"] = wall > 0 ? total / wall / 1e6 : 0;
    state.counters["cpu_s_per_GiB"] = total > 0 ? cpu / (total / double(1 << 30)) : 0;
}

// Runs `pass` once per iteration over the sample, timing each by wall clock
// and by this thread's CPU, and reports both. A pass that fails calls
// SkipWithError and returns.
template <typename Pass>
void timed_passes(benchmark::State& state, const bytes* data, Pass pass) {
    if (data->empty()) {
        state.SkipWithError("no data");
        return;
    }
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        const auto start = steady::now();
        const double cpu_start = thread_cpu_seconds();
        pass();
        if (state.error_occurred()) return;
        cpu += thread_cpu_seconds() - cpu_start;
        wall += std::chrono::duration<double>(steady::now() - start).count();
    }
    report(state, data->size(), wall, cpu);
}

// Compresses `data` in blocks of `block` bytes.
void compress_blocks(benchmark::State& state, const bytes* data, std::size_t block) {
    bytes out(compressBound(static_cast<uLong>(block)));
    std::uint64_t compressed = 0;
    timed_passes(state, data, [&] {
        compressed = 0;
        for (std::size_t offset = 0; offset < data->size(); offset += block) {
            const std::size_t length = std::min(block, data->size() - offset);
            uLongf out_length = static_cast<uLongf>(out.size());
            if (compress2(out.data(), &out_length, data->data() + offset, static_cast<uLong>(length), level) != Z_OK) {
                state.SkipWithError("compress2 failed");
                return;
            }
            compressed += out_length;
        }
    });
    if (state.error_occurred()) return;
    state.counters["ratio"] = static_cast<double>(compressed) / static_cast<double>(data->size());
}

void md4_sha1_pass(benchmark::State& state, const bytes* data) {
    md4_context part;
    sha1_context block;
    std::uint8_t md4_digest[md4_digest_size];
    std::uint8_t sha1_digest[sha1_digest_size];
    timed_passes(state, data, [&] {
        // Blocks are cut within each part, as the AICH tree cuts them: the
        // last block of a part is the shorter rest.
        for (std::size_t part_start = 0; part_start < data->size(); part_start += part_size) {
            const std::size_t part_end = std::min(part_start + part_size, data->size());
            md4_starts(&part);
            for (std::size_t offset = part_start; offset < part_end; offset += block_size) {
                const std::size_t length = std::min(block_size, part_end - offset);
                md4_update(&part, data->data() + offset, length);
                sha1_starts(&block);
                sha1_update(&block, data->data() + offset, length);
                sha1_finish(&block, sha1_digest);
            }
            md4_finish(&part, md4_digest);
        }
        benchmark::DoNotOptimize(md4_digest);
        benchmark::DoNotOptimize(sha1_digest);
    });
}

// The same pass in the hash library's background mode, as the receiving side
// runs it: the MD4 context and a ring of eight SHA-1 contexts queue their
// bytes for the library's worker threads, and a block's digest is taken when
// its context comes round again or at the part's end. cpu_s_per_GiB is the
// calling thread's alone: what the pass costs the thread that feeds it.
void md4_sha1_background_pass(benchmark::State& state, const bytes* data) {
    constexpr std::size_t ring = 8;
    md4_context part;
    sha1_context blocks[ring];
    md4_set_background(&part, true);
    for (auto& block : blocks) sha1_set_background(&block, true);
    std::uint8_t md4_digest[md4_digest_size];
    std::uint8_t sha1_digest[sha1_digest_size];
    timed_passes(state, data, [&] {
        for (std::size_t part_start = 0; part_start < data->size(); part_start += part_size) {
            const std::size_t part_end = std::min(part_start + part_size, data->size());
            md4_starts(&part);
            std::size_t used = 0;
            for (std::size_t offset = part_start; offset < part_end; offset += block_size, ++used) {
                const std::size_t length = std::min(block_size, part_end - offset);
                md4_update(&part, data->data() + offset, length);
                sha1_context& block = blocks[used % ring];
                if (used >= ring) sha1_finish(&block, sha1_digest);
                sha1_starts(&block);
                sha1_update(&block, data->data() + offset, length);
            }
            for (std::size_t k = used > ring ? used - ring : 0; k < used; ++k)
                sha1_finish(&blocks[k % ring], sha1_digest);
            md4_finish(&part, md4_digest);
        }
        benchmark::DoNotOptimize(md4_digest);
        benchmark::DoNotOptimize(sha1_digest);
    });
}

// One digest over the whole sample, fed in 65536-byte steps, in the plain or
// the background mode.
template <typename Context, void (*Update)(Context*, const void*, std::size_t), void (*Finish)(Context*, std::uint8_t*),
          void (*Background)(Context*, bool)>
void one_digest(benchmark::State& state, const bytes* data, bool background) {
    Context ctx;
    Background(&ctx, background);
    std::uint8_t digest[sha1_digest_size];
    timed_passes(state, data, [&] {
        for (std::size_t offset = 0; offset < data->size(); offset += 65536)
            Update(&ctx, data->data() + offset, std::min<std::size_t>(65536, data->size() - offset));
        Finish(&ctx, digest);
        benchmark::DoNotOptimize(digest);
    });
}

// Takes "--NAME=VALUE" out of argv; true when it was there.
bool take_option(int& argc, char** argv, std::string_view name, std::string& value) {
    const std::string prefix = "--" + std::string(name) + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) != 0) continue;
        value = argv[i] + prefix.size();
        for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
        --argc;
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string compressible_path, incompressible_path, sample_text;
    take_option(argc, argv, "compressible", compressible_path);
    take_option(argc, argv, "incompressible", incompressible_path);
    std::size_t sample = std::size_t{128} << 20;
    if (take_option(argc, argv, "sample-mib", sample_text)) {
        char* end = nullptr;
        const unsigned long mib = std::strtoul(sample_text.c_str(), &end, 10);
        if (end == sample_text.c_str() || *end != '\0' || mib == 0 || mib > 65536) {
            std::fprintf(stderr, "hash_compress_rate_bench: --sample-mib needs 1 to 65536, not '%s'\n",
                         sample_text.c_str());
            return 2;
        }
        sample = static_cast<std::size_t>(mib) << 20;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

    static const bytes compressible =
        compressible_path.empty() ? text_like(sample) : file_head(compressible_path, sample);
    static const bytes incompressible =
        incompressible_path.empty() ? random_bytes(sample) : file_head(incompressible_path, sample);
    for (const std::size_t block : {request_block_size, block_size}) {
        const std::string suffix = "/block:" + std::to_string(block);
        benchmark::RegisterBenchmark(("compress2_level9/compressible" + suffix).c_str(), compress_blocks, &compressible,
                                     block)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark(("compress2_level9/incompressible" + suffix).c_str(), compress_blocks,
                                     &incompressible, block)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    benchmark::RegisterBenchmark("md4_sha1", md4_sha1_pass, &incompressible)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark("md4_sha1/background", md4_sha1_background_pass, &incompressible)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    for (const bool background : {false, true}) {
        const std::string suffix = background ? "/background" : "";
        benchmark::RegisterBenchmark(("md4" + suffix).c_str(),
                                     one_digest<md4_context, md4_update, md4_finish, md4_set_background>,
                                     &incompressible, background)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
        benchmark::RegisterBenchmark(("sha1" + suffix).c_str(),
                                     one_digest<sha1_context, sha1_update, sha1_finish, sha1_set_background>,
                                     &incompressible, background)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
