// Cost of the relay table at its limits: recording a relay for ever new
// clients until the table is full (the flood a source-exchange peer can
// send), and dropping one relay's records from a full table (every close of
// a relay's connection walks the whole table). Rows print records per
// second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "emule/nat_relay_table.h"

namespace {

kademlia_uint128 hash_of(std::uint32_t seed, std::uint8_t kind) {
    kademlia_uint128 hash;
    std::memcpy(hash.data(), &seed, sizeof seed);
    hash.data()[15] = kind;
    return hash;
}

nat_relay_record relay_of(std::uint32_t seed) {
    nat_relay_record record;
    record.user_hash = hash_of(seed, 0xAA);
    record.ip = seed;
    record.udp_port = 4672;
    return record;
}

void fill_to_the_cap(benchmark::State& state) {
    nat_relay_table table;
    for (auto _ : state) {
        for (std::uint32_t client = 0; client < nat_relay_table::max_records; ++client)
            table.add(hash_of(client, 0xBB), relay_of(1));
        benchmark::DoNotOptimize(table.size());
        state.PauseTiming();
        table.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nat_relay_table::max_records));
}
BENCHMARK(fill_to_the_cap)->Unit(benchmark::kMillisecond);

// A full table of 2500 relays with 8 records each; one relay is dropped
// and its records put back per iteration.
void remove_one_relay_from_a_full_table(benchmark::State& state) {
    nat_relay_table table;
    const std::uint32_t clients = nat_relay_table::max_records / nat_relay_table::max_relays_per_client;
    for (std::uint32_t client = 0; client < clients; ++client) {
        for (std::uint32_t r = 0; r < nat_relay_table::max_relays_per_client; ++r)
            table.add(hash_of(client, 0xBB), relay_of(client * 8 + r));
    }
    std::uint32_t next = 0;
    for (auto _ : state) {
        const std::uint32_t client = next++ % clients;
        table.remove_relay(relay_of(client * 8).user_hash);
        state.PauseTiming();
        table.add(hash_of(client, 0xBB), relay_of(client * 8));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * table.size()));
}
BENCHMARK(remove_one_relay_from_a_full_table)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
