// The Kad routing tree with 10,000 contacts: adding them (ids spread over
// every distance from the own id, as a node that has run for a while sees
// them), asking for the closest 20 and 50 contacts to random targets, and
// the memory one contact costs in the tree (heap bytes per contact, from
// mallinfo2, and sizeof). Rows print contacts or lookups per second; the
// memory row prints its figures as counters.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kad/kademlia_id.h"
#include "kad/kademlia_routing_table.h"

namespace {

constexpr std::size_t contacts_wanted = 10000;

// Ids at a distance from `own` whose first set bit is spread evenly over
// the 128 bits, so that every depth of the tree gets its share.
std::vector<kademlia_uint128> spread_ids(const kademlia_uint128& own, std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<kademlia_uint128> ids;
    ids.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        kademlia_uint128 distance;
        for (std::size_t k = 0; k < 16; ++k) distance.data()[k] = static_cast<std::uint8_t>(random());
        const unsigned lead = random() % 128;
        for (unsigned bit = 0; bit < lead; ++bit) {
            if (kademlia_get_bit(distance, bit)) distance = kademlia_flip_bit(distance, bit);
        }
        if (!kademlia_get_bit(distance, lead)) distance = kademlia_flip_bit(distance, lead);
        ids.push_back(kademlia_get_distance(own, distance));
    }
    return ids;
}

// Fills `table` until it holds `contacts_wanted` contacts (or the ids run
// out); returns the number of add calls.
std::size_t fill(kademlia_routing_table& table, const std::vector<kademlia_uint128>& ids) {
    std::size_t calls = 0;
    for (const kademlia_uint128& id : ids) {
        if (table.count() >= contacts_wanted) break;
        table.add(kademlia_node(id, 0x7F000002, 4672, 4662, 8), false, 1);
        ++calls;
    }
    return calls;
}

const kademlia_uint128 own_id(std::uint8_t{0x5A});
const std::vector<kademlia_uint128>& ids() {
    static const std::vector<kademlia_uint128> all = spread_ids(own_id, 40 * contacts_wanted, 1);
    return all;
}

void add_10000(benchmark::State& state) {
    std::size_t calls = 0;
    std::size_t held = 0;
    for (auto _ : state) {
        kademlia_routing_table table(own_id);
        calls = fill(table, ids());
        held = table.count();
        benchmark::DoNotOptimize(held);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * calls));
    state.counters["held"] = static_cast<double>(held);
    state.counters["add_calls"] = static_cast<double>(calls);
}

void closest(benchmark::State& state) {
    kademlia_routing_table table(own_id);
    fill(table, ids());
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::vector<kademlia_uint128> targets = spread_ids(own_id, 1024, 2);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.closest(targets[i++ % targets.size()], n));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["held"] = static_cast<double>(table.count());
}

void memory_per_contact(benchmark::State& state) {
    double per_contact = 0;
    std::size_t held = 0;
    for (auto _ : state) {
        const std::size_t before = mallinfo2().uordblks;
        auto* table = new kademlia_routing_table(own_id);
        fill(*table, ids());
        const std::size_t after = mallinfo2().uordblks;
        held = table->count();
        per_contact = held == 0 ? 0 : static_cast<double>(after - before) / static_cast<double>(held);
        delete table;
    }
    state.counters["heap_bytes_per_contact"] = per_contact;
    state.counters["sizeof_contact"] = static_cast<double>(sizeof(kademlia_node));
    state.counters["held"] = static_cast<double>(held);
}

}  // namespace

BENCHMARK(add_10000)->Unit(benchmark::kMillisecond);
BENCHMARK(closest)->Arg(20)->Arg(50);
BENCHMARK(memory_per_contact)->Iterations(1);
BENCHMARK_MAIN();
