// Operation rates of range_queue at 10, 1k and 100k held ranges.
//
// The queue holds n ranges [100 i, 100 i + 50). add_range fills a gap
// without touching its neighbours (an insert), remove_range cuts a hole in a
// range (a split), unite merges a queue of n ranges that each overlap one
// held range, subtract takes n holes out at once, and is_contain looks up
// ranges that lie inside a held range. The mutating operations run on fresh
// copies that are made outside the timed part; their rate is reported as
// items_per_second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <vector>

#include "runtime/range_queue.h"

namespace {

range_queue held_ranges(std::size_t n) {
    std::vector<range> v;
    v.reserve(n);
    for (std::size_t i = 0; i < n; ++i) v.emplace_back(i * 100, 50);
    return range_queue(v);
}

// n ranges at offset within each 100-byte stride, in a shuffled order.
std::vector<range> per_stride(std::size_t n, std::uint64_t offset, std::uint64_t length) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
    std::vector<range> v;
    v.reserve(n);
    for (const std::size_t i : order) v.emplace_back(i * 100 + offset, length);
    return v;
}

// Times single-range operations in batches: up to 1000 operations per queue
// copy, and as many copies as make 1000 operations in all.
template <typename operation>
void run_batches(benchmark::State& state, const std::vector<range>& arguments, operation op) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const range_queue base = held_ranges(n);
    const std::size_t per_copy = std::min<std::size_t>(n, 1000);
    const std::size_t copies = std::max<std::size_t>(1, 1000 / n);
    std::vector<range_queue> queues;
    for (auto _ : state) {
        queues.assign(copies, base);
        const auto started = std::chrono::steady_clock::now();
        for (range_queue& q : queues) {
            for (std::size_t i = 0; i < per_copy; ++i) op(q, arguments[i]);
            benchmark::DoNotOptimize(q.ranges().data());
        }
        const auto elapsed = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * copies * per_copy));
}

void add_range(benchmark::State& state) {
    const auto arguments = per_stride(static_cast<std::size_t>(state.range(0)), 60, 20);
    run_batches(state, arguments, [](range_queue& q, const range& r) { q.add_range(r); });
}

void remove_range(benchmark::State& state) {
    const auto arguments = per_stride(static_cast<std::size_t>(state.range(0)), 20, 10);
    run_batches(state, arguments, [](range_queue& q, const range& r) { q.remove_range(r); });
}

// One set operation of a queue of n ranges with another of n ranges.
template <typename operation>
void run_set_operation(benchmark::State& state, std::uint64_t offset, std::uint64_t length, operation op) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const range_queue base = held_ranges(n);
    const range_queue other(per_stride(n, offset, length));
    range_queue q;
    for (auto _ : state) {
        q = base;
        const auto started = std::chrono::steady_clock::now();
        op(q, other);
        benchmark::DoNotOptimize(q.ranges().data());
        const auto elapsed = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["ranges_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations() * 2 * n), benchmark::Counter::kIsRate);
}

void unite(benchmark::State& state) {
    run_set_operation(state, 40, 20, [](range_queue& q, const range_queue& other) { q.unite(other); });
}

void subtract(benchmark::State& state) {
    run_set_operation(state, 20, 10, [](range_queue& q, const range_queue& other) { q.subtract(other); });
}

void is_contain(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const range_queue q = held_ranges(n);
    const auto probes = per_stride(n, 10, 20);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(q.is_contain(probes[i]));
        if (++i == probes.size()) i = 0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(add_range)->Arg(10)->Arg(1000)->Arg(100000)->UseManualTime();
BENCHMARK(remove_range)->Arg(10)->Arg(1000)->Arg(100000)->UseManualTime();
BENCHMARK(unite)->Arg(10)->Arg(1000)->Arg(100000)->UseManualTime();
BENCHMARK(subtract)->Arg(10)->Arg(1000)->Arg(100000)->UseManualTime();
BENCHMARK(is_contain)->Arg(10)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
