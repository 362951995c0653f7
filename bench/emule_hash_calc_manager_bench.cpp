// Hashing rates through emule_hash_calc_manager: SHA-1 over a 16 MiB job
// from memory, at once and yielding after every 1 MiB (the default turn),
// and the longest single turn when it yields (the time the event loop is
// held), as the counter max_turn_ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "emule/emule_data_manager/emule_hash_calc_manager.h"
#include "platform/hash/hash.h"

namespace {

constexpr std::uint64_t job_bytes = 16 << 20;

class memory_reader : public emule_hash_file_helper {
public:
    // Filled once in the constructor, so a read during the timed loop costs one memory copy and no
    // file access.
    memory_reader() : _bytes(job_bytes, 0x5a) {}
    // The buffer holds exactly job_bytes, so position + length must stay within 16777216. The full
    // length is returned each time, so the manager never sees a short read here.
    std::int32_t read(std::uint64_t position, std::uint8_t* buffer, std::uint32_t length) override {
        std::memcpy(buffer, _bytes.data() + position, length);
        return static_cast<std::int32_t>(length);
    }
    void hint(const range&) override {}

private:
    std::vector<std::uint8_t> _bytes;
};

class sha1_object : public emule_hash_object {
public:
    void on_data(const range&, std::uint64_t, const std::uint8_t* data, std::uint32_t length) override {
        sha1_update(&_sha1, data, length);
    }
    void on_job_done(const range&) override { sha1_finish(&_sha1, digest); }
    void on_job_failed(const range&) override {}
    std::uint8_t digest[20];

private:
    sha1_context _sha1;
};

void hash_at_once(benchmark::State& state) {
    memory_reader reader;
    sha1_object object;
    // No callback for posting calls is given. The loop reads the digest right after add_job, so it
    // relies on the job finishing inside that call.
    emule_hash_calc_manager manager(&reader);
    for (auto _ : state) {
        manager.add_job(range(0, job_bytes), &object);
        benchmark::DoNotOptimize(object.digest);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(job_bytes));
}
BENCHMARK(hash_at_once)->Unit(benchmark::kMillisecond);

void hash_yielding(benchmark::State& state) {
    memory_reader reader;
    sha1_object object;
    std::deque<std::function<void()>> posted;
    // A posted call is only stored here and runs when the loop below takes it. The lambda refers
    // to posted, which is declared first and so outlives the manager.
    emule_hash_calc_manager manager(&reader, [&](std::function<void()> call) { posted.push_back(std::move(call)); });
    double max_turn_ms = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        manager.add_job(range(0, job_bytes), &object);
        // The first turn is add_job itself, the later ones are the queued calls. Time is taken
        // before the empty check so that the last turn counts too: turns of 3, 5 and 4 ms give 5.
        for (;;) {
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            max_turn_ms = std::max(max_turn_ms, ms);
            if (posted.empty()) break;
            auto call = std::move(posted.front());
            // Popped before it runs, because the call may post the next one; the clock restarts
            // after this, which keeps queue handling out of the turn.
            posted.pop_front();
            start = std::chrono::steady_clock::now();
            call();
        }
        benchmark::DoNotOptimize(object.digest);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(job_bytes));
    state.counters["max_turn_ms"] = max_turn_ms;
}
BENCHMARK(hash_yielding)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
