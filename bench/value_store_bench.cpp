// Rates of the host's settings store over its SQLite file: a set that
// changes the value (one write-through to the database), a set of the value
// already held (memory only) and a get, with 1000 keys in the store. The
// file lies in a fresh folder under /tmp.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/services/value_store.h"

namespace {

struct bench_store {
    bench_store() {
        char pattern[] = "/tmp/value_store_bench.XXXXXX";
        folder = ::mkdtemp(pattern);
        std::string error;
        store = value_store::open(store_database::open(folder + "/settings.sqlite", error), "settings", error);
        for (int i = 0; i < 1000; ++i) store->set_int("emule", "key_" + std::to_string(i), i);
    }
    ~bench_store() {
        store.reset();
        std::filesystem::remove_all(folder);
    }
    std::string folder;
    std::unique_ptr<value_store> store;
};

void changing_set(benchmark::State& state) {
    bench_store b;
    std::int64_t value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(b.store->set_int("emule", "key_500", ++value));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(changing_set);

void unchanged_set(benchmark::State& state) {
    bench_store b;
    for (auto _ : state) benchmark::DoNotOptimize(b.store->set_int("emule", "key_500", 500));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(unchanged_set);

void get(benchmark::State& state) {
    bench_store b;
    std::int64_t value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(b.store->get_int("emule", "key_500", value));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(get);

}  // namespace

BENCHMARK_MAIN();
