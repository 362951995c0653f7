// Load and save rates of credits.met with 1k and 100k records, from and to
// memory (the file system adds its own costs on top), and the rate of
// add_downloaded on a list of that size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "emule/client_credit_list.h"

namespace {

// Maps an index to a repeatable 16-byte hash. The multiplier is odd, so the product modulo 2^64
// differs for each 64-bit index, and consecutive indexes land far apart. The product fills bytes 0
// to 7, lowest first: index 1 starts with 0x15.
kademlia_uint128 hash_of(std::uint64_t i) {
    std::uint8_t bytes[16] = {};
    for (int b = 0; b < 8; ++b) bytes[b] = static_cast<std::uint8_t>((i * 0x9E3779B97F4A7C15ull) >> (8 * b));
    // Keeps index 0 from giving an all-zero hash, as its product is 0.
    bytes[15] = 1;
    return kademlia_uint128(bytes);
}

void fill(client_credit_list& list, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        list.set_ident_state(hash_of(i), credit_ident_state::verified);
        // Amounts differ per record and are never zero: record 0 gets 1000, record 999 gets 1999.
        list.add_downloaded(hash_of(i), 1000 + i);
    }
}

void load_credits(benchmark::State& state) {
    client_credit_list source;
    fill(source, state.range(0));
    const std::string bytes = source.save_bytes();
    for (auto _ : state) {
        // Loading starts from an empty list every time; constructing and destroying it is part of
        // the measured time.
        client_credit_list list;
        benchmark::DoNotOptimize(list.load_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(load_credits)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void save_credits(benchmark::State& state) {
    client_credit_list list;
    fill(list, state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(list.save_bytes());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(save_credits)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void add_downloaded(benchmark::State& state) {
    client_credit_list list;
    fill(list, state.range(0));
    std::int64_t i = 0;
    // The modulo keeps the index among the hashes that fill added: with 1000 records, call 1001
    // returns to record 0. The time includes computing the hash.
    for (auto _ : state) benchmark::DoNotOptimize(list.add_downloaded(hash_of(i++ % state.range(0)), 1));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(add_downloaded)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
