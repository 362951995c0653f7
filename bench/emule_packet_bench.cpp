// Throughput of the peer wire: cutting 184320-byte upload blocks into data
// packets and reading them back, plain (0xE3 0x46) and compressed (0xC5
// 0x40, zlib level 9 over the whole block), over incompressible (random)
// and compressible (text-like) data; and RC4 over 1 MiB. Each row prints
// MB/s of file data (10^6 bytes per second) as its label.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "emule/emule_limits.h"
#include "emule/emule_package.h"
#include "emule/encrypt_RC4.h"

namespace {

// Both block makers produce exactly this many bytes, and the parse benchmarks use it as the file
// data moved per run.
constexpr std::size_t block_size = 184320;
// Data packets carry 8192 bytes while more than 16383 remain, then the rest.
constexpr std::size_t chunk_size = 8192;
// The limit is one less than two chunks, so the last packet holds from 8192 to 16383 bytes when
// the input is at least 8192 bytes long.
constexpr std::size_t last_chunk_limit = 16383;

// The fixed seed makes the block identical in every benchmark and on every run.
std::vector<std::uint8_t> random_block() {
    std::vector<std::uint8_t> bytes(block_size);
    std::mt19937 generator(42);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
    return bytes;
}

std::vector<std::uint8_t> text_block() {
    static const char words[][8] = {"the ", "peer ", "sends ", "part ", "data ", "over ", "tcp ", "\n"};
    std::vector<std::uint8_t> bytes;
    std::mt19937 generator(7);
    while (bytes.size() < block_size) {
        // The size is tested for each character, so the text stops at exactly block_size, in the
        // middle of a word if need be.
        for (const char* c = words[generator() % 8]; *c != '\0' && bytes.size() < block_size; ++c) bytes.push_back(*c);
    }
    return bytes;
}

const kademlia_uint128 file_hash(0x5A);

// Cuts `bytes` into data packets as the sender does.
template <class Write>
void cut(std::size_t length, Write write) {
    // A plain block of 184320 bytes gives 21 chunks of 8192, up to offset 172032, and then the
    // remaining 12288 in one: 22 packets. With 16384 left it still cuts 8192 twice. A length of 0
    // never calls write.
    for (std::size_t offset = 0; offset < length;) {
        const std::size_t chunk = length - offset > last_chunk_limit ? chunk_size : length - offset;
        write(offset, chunk);
        offset += chunk;
    }
}

std::vector<std::string> packetise_plain(const std::vector<std::uint8_t>& block) {
    std::vector<std::string> packets;
    cut(block.size(), [&](std::size_t offset, std::size_t chunk) {
        emule_package packet(0x46, protocol_edonkey);
        packet.write_hash(file_hash);
        // Start and exclusive end of this piece within the block: 0 and 8192 in the first packet,
        // 172032 and 184320 in the last.
        packet.write_u32(static_cast<std::uint32_t>(offset));
        packet.write_u32(static_cast<std::uint32_t>(offset + chunk));
        packet.write_bytes(block.data() + offset, chunk);
        // The size can be filled in only once all fields are written. The bytes are copied into a
        // string because the packet itself ends with this call of the lambda.
        const auto bytes = packet.update_size();
        packets.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    return packets;
}

std::vector<std::string> packetise_compressed(const std::vector<std::uint8_t>& block) {
    // Four times block_size, ample for zlib's small overhead on random data. Being static, the
    // buffer is allocated on the first call only, and each call overwrites what the last one left.
    static std::vector<std::uint8_t> compressed(737280);
    // Capacity on the way in, compressed size on the way out. The cutting below runs over this
    // size, not over the block's.
    uLongf length = compressed.size();
    compress2(compressed.data(), &length, block.data(), block.size(), 9);
    std::vector<std::string> packets;
    cut(length, [&](std::size_t offset, std::size_t chunk) {
        emule_package packet(0x40, protocol_emule);
        packet.write_hash(file_hash);
        // Unlike the plain packets, every packet here carries the same two numbers: the block's
        // start and the size of the whole compressed stream. parse_compressed relies on the second
        // one.
        packet.write_u32(0);
        packet.write_u32(static_cast<std::uint32_t>(length));
        packet.write_bytes(compressed.data() + offset, chunk);
        const auto bytes = packet.update_size();
        packets.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    return packets;
}

// Reads every packet's header and fields; returns the file bytes seen.
std::size_t parse_plain(const std::vector<std::string>& packets) {
    std::size_t total = 0;
    for (const std::string& bytes : packets) {
        emule_package packet(bytes.data(), bytes.size());
        // Skips the header and the opcode; after the hash and the two numbers are read, what
        // remains is payload. The reads must follow the order of the writes in packetise_plain.
        packet.skip(tcp_header_with_opcode_size);
        packet.read_hash();
        packet.read_u32();
        packet.read_u32();
        // Packets whose reads failed add nothing to the total.
        if (packet.good()) total += packet.remaining();
    }
    return total;
}

std::size_t parse_compressed(const std::vector<std::string>& packets) {
    std::vector<std::uint8_t> assembled;
    std::uint32_t whole = 0;
    for (const std::string& bytes : packets) {
        emule_package packet(bytes.data(), bytes.size());
        packet.skip(tcp_header_with_opcode_size);
        packet.read_hash();
        packet.read_u32();
        // Each packet holds the same value, so overwriting it does no harm. With no packets it
        // stays 0.
        whole = packet.read_u32();
        // Pieces are joined in the order of the vector, as no field gives their place in the
        // stream.
        assembled.insert(assembled.end(), packet.current(), packet.current() + packet.remaining());
    }
    // Room for a sixteenfold expansion, but never less than one block, which covers text that
    // shrinks further: 10000 compressed bytes would give 160000, so 184320 is used. The factor is
    // a size_t so that the product is not worked out in 32 bits.
    std::vector<std::uint8_t> out(std::max<std::size_t>(16 * std::size_t{whole}, block_size));
    uLongf length = out.size();
    uncompress(out.data(), &length, assembled.data(), assembled.size());
    return length;
}

using steady = std::chrono::steady_clock;

// Works from the time that measure adds up. For example, 100 runs of 184320 bytes in 0.05 s are
// 18.432 MB, printed as "369 MB/s". An elapsed time of zero prints 0 instead of dividing by it.
void report(benchmark::State& state, std::size_t bytes_per_run, steady::duration elapsed) {
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(bytes_per_run);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    const double seconds = std::chrono::duration<double>(elapsed).count();
    char label[64];
    std::snprintf(label, sizeof label, "%.0f MB/s", seconds > 0 ? bytes / 1e6 / seconds : 0.0);
    state.SetLabel(label);
}

// Times only the call of run, so callers can prepare their input first. run must return a value:
// passing it to DoNotOptimize keeps the compiler from dropping the work.
template <class Run>
void measure(benchmark::State& state, std::size_t bytes_per_run, Run run) {
    steady::duration elapsed{};
    for (auto _ : state) {
        const auto start = steady::now();
        benchmark::DoNotOptimize(run());
        elapsed += steady::now() - start;
    }
    report(state, bytes_per_run, elapsed);
}

void packetise_plain_random(benchmark::State& state) {
    const auto block = random_block();
    // The packets are a temporary inside the lambda, so freeing them is part of the measured time,
    // as is allocating them.
    measure(state, block.size(), [&] { return packetise_plain(block).size(); });
}

void packetise_compressed_random(benchmark::State& state) {
    const auto block = random_block();
    measure(state, block.size(), [&] { return packetise_compressed(block).size(); });
}

void packetise_compressed_text(benchmark::State& state) {
    const auto block = text_block();
    measure(state, block.size(), [&] { return packetise_compressed(block).size(); });
}

void parse_plain_random(benchmark::State& state) {
    // Cutting happens once, before the timing starts, so only the reading is measured.
    const auto packets = packetise_plain(random_block());
    measure(state, block_size, [&] { return parse_plain(packets); });
}

void parse_compressed_random(benchmark::State& state) {
    const auto packets = packetise_compressed(random_block());
    // The rate is given in bytes of the inflated block, so it can be set beside the plain rows.
    // The time includes joining the pieces and inflating them.
    measure(state, block_size, [&] { return parse_compressed(packets); });
}

void parse_compressed_text(benchmark::State& state) {
    const auto packets = packetise_compressed(text_block());
    measure(state, block_size, [&] { return parse_compressed(packets); });
}

void rc4_1_mib(benchmark::State& state) {
    std::vector<std::uint8_t> bytes(1 << 20, 0x42);
    rc4_state rc4;
    const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    rc4_make_state(rc4, key, sizeof key, true);
    // The key is set up once, outside the timing. Every run crypts the buffer in place, so it
    // works on the output of the run before, with the same state object.
    measure(state, bytes.size(), [&] {
        rc4_crypt(rc4, bytes.data(), bytes.size());
        return bytes[0];
    });
}

}  // namespace

BENCHMARK(packetise_plain_random);
BENCHMARK(packetise_compressed_random);
BENCHMARK(packetise_compressed_text);
BENCHMARK(parse_plain_random);
BENCHMARK(parse_compressed_random);
BENCHMARK(parse_compressed_text);
BENCHMARK(rc4_1_mib);
BENCHMARK_MAIN();
