// The host's asynchronous I/O service: how many messages host threads can
// post to the kernel thread per second, and how long a synchronous send
// takes from a host thread to the loop and back.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/services/asyn_io_service.h"

namespace {

class counting_sink final : public IAsynMessageEvents {
public:
    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT OnMessage(std::uintptr_t, std::uintptr_t, std::uintptr_t) override {
        delivered.fetch_add(1, std::memory_order_relaxed);
        return S_OK;
    }
    HRESULT OnCancel(std::uintptr_t, std::uintptr_t, std::uintptr_t) override { return S_OK; }
    std::atomic<std::uint64_t> delivered{0};
};

// A service whose loop runs on its own thread, with one registered sink.
struct running_service {
    host_io_service io;
    counting_sink sink;
    std::thread loop;
    running_service() {
        io.service()->RegisterMessageSink(&sink);
        loop = std::thread([this] { io.run(); });
    }
    ~running_service() {
        io.service()->UnregisterMessageSink(&sink);
        io.stop();
        loop.join();
    }
};

// Messages posted by `state.range(0)` host threads at once, 20000 per
// iteration; the iteration ends when the loop has delivered them all.
void cross_thread_posts(benchmark::State& state) {
    running_service s;
    const int threads = static_cast<int>(state.range(0));
    constexpr int per_iteration = 20000;
    IAsynIoService* service = s.io.service();
    for (auto _ : state) {
        std::vector<std::thread> posters;
        for (int t = 0; t < threads; ++t) {
            posters.emplace_back([&] {
                for (int i = 0; i < per_iteration / threads; ++i) service->PostMessage(&s.sink, 0, 0, 0);
            });
        }
        for (auto& p : posters) p.join();
        // A send runs after every post queued before it.
        service->SendMessage(&s.sink, 0, 0, 0);
    }
    state.counters["posts_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * per_iteration, benchmark::Counter::kIsRate);
}
BENCHMARK(cross_thread_posts)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// One SendMessage from a host thread: queued, run on the loop, answered.
void send_round_trip(benchmark::State& state) {
    running_service s;
    IAsynIoService* service = s.io.service();
    for (auto _ : state) benchmark::DoNotOptimize(service->SendMessage(&s.sink, 1, 2, 3));
    state.counters["round_trips_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(send_round_trip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A SendMessage on the loop thread itself runs inline.
void send_on_loop_thread(benchmark::State& state) {
    host_io_service io;
    counting_sink sink;
    io.service()->RegisterMessageSink(&sink);
    io.call([&] {
        for (auto _ : state) benchmark::DoNotOptimize(io.service()->SendMessage(&sink, 1, 2, 3));
    });
    io.service()->UnregisterMessageSink(&sink);
}
BENCHMARK(send_on_loop_thread)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
