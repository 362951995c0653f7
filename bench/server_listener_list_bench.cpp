// Found sources handled per second through the server-event fan-out after
// 10,000 task starts and stops (each a listener added, then removed), with
// 10 tasks still listening. The removed listeners must leave no entries
// behind: the counter `entries` is the list's size after the churn.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "emule/emule_server_link.h"

namespace {

class task_listener : public emule_server_listener {
public:
    std::size_t sources = 0;
    void on_found_source(const kademlia_uint128&, std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t,
                         std::uint8_t, const kademlia_uint128&) override {
        ++sources;
    }
};

void found_sources_after_10000_task_starts_and_stops(benchmark::State& state) {
    server_listener_list& list = *server_listener_list::instance();
    std::vector<std::unique_ptr<task_listener>> live;
    for (int i = 0; i < 10; ++i) {
        live.push_back(std::make_unique<task_listener>());
        list.add(live.back().get());
    }
    for (int i = 0; i < 10000; ++i) {
        task_listener gone;
        list.add(&gone);
        list.remove(&gone);
    }
    const kademlia_uint128 hash;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            list.fan_out([&](emule_server_listener& l) {
                l.on_found_source(hash, 0x0100007F, 4662, 0x0200007F, 4661, 0, hash);
            });
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
    state.counters["entries"] = static_cast<double>(list.size());
    for (auto& one : live) list.remove(one.get());
    benchmark::DoNotOptimize(live.front()->sources);
}
BENCHMARK(found_sources_after_10000_task_starts_and_stops)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
