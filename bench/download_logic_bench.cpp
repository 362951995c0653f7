// The time of one connect turn of a download logic with 20000 queued
// sources (plus the one past the limit), each turn making 20 peers: the
// walk of the queue, the look-up of each record among the known peers, the
// peer's entry in the source list and the hand-over of the new resources.
// The peers and the source list are plain records (no sockets), so the
// figure is the logic's own cost. A second case fills the queue to its
// limit and measures queueing one source (front and back).
#include <benchmark/benchmark.h>

#include <memory>

#include "task/emule_download_logic.h"
#include "tests/unit/task/download_logic_fakes.h"

using namespace download_logic_fakes;

namespace {

queued_source numbered_source(const std::string& file_hash, std::uint32_t i) {
    queued_source s;
    s.file_hash = file_hash;
    // Every third source a high id, the rest low ids.
    s.client_id = i % 3 == 0 ? 0x02000000u + i : 1u + i;
    s.port = static_cast<std::uint16_t>(1000 + i % 50000);
    return s;
}

struct world {
    fake_context context;
    emule_download_logic logic{context};

    world() {
        logic.start({});
        for (std::uint32_t i = 0; i <= source_queue::max_queued; ++i)
            logic.queue_source(numbered_source(context.file_hash, i));
    }
};

void connect_turn_with_20000_queued(benchmark::State& state) {
    auto current = std::make_unique<world>();
    std::size_t turns = 0;
    for (auto _ : state) {
        if (current->logic.queue().size() < source_queue::max_queued - source_queue::peers_per_turn * 50) {
            // Refill: keep the queue near its limit for every measured turn.
            state.PauseTiming();
            current = std::make_unique<world>();
            state.ResumeTiming();
        }
        current->logic.connect_turn();
        ++turns;
    }
    state.counters["peers_per_turn"] = static_cast<double>(source_queue::peers_per_turn);
    state.counters["turns"] = static_cast<double>(turns);
}
BENCHMARK(connect_turn_with_20000_queued)->Unit(benchmark::kMicrosecond);

void queue_one_source_at_the_limit(benchmark::State& state) {
    world full;
    std::uint32_t i = 0;
    for (auto _ : state) {
        // The queue holds 20001 records: every further source is dropped.
        benchmark::DoNotOptimize(full.logic.queue_source(numbered_source(full.context.file_hash, i++)));
    }
}
BENCHMARK(queue_one_source_at_the_limit);

}  // namespace

BENCHMARK_MAIN();
