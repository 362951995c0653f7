// Getting work onto the kernel thread over the host's real asynchronous I/O
// service: posted calls per second from host threads (one heap call object
// with a copied string argument and one host message each), the round trip
// of a sent call with a result, and the round trip of a waiting host call
// (ensure the kernel runs, post the job, wait for it).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "com_class/kernel_control.h"
#include "com_class/server_list_helper.h"
#include "host/services/asyn_io_service.h"
#include "plugin/asyn_io_service.h"
#include "runtime/thread_delegate_call.h"

namespace {

// The loop on its own thread, held by the kernel's service holder.
struct running_kernel_thread {
    host_io_service io;
    std::thread loop;
    running_kernel_thread() {
        asyn_io_service::replace(io.service());
        loop = std::thread([this] { io.run(); });
    }
    ~running_kernel_thread() {
        io.call([] {
            stop_kernel();
            asyn_io_service::destroy();
        });
        io.stop();
        loop.join();
    }
};

struct counter {
    void count(std::string text) { total.fetch_add(text.size(), std::memory_order_relaxed); }
    std::int32_t echo(std::int32_t value) { return value; }
    void nothing() {}
    std::atomic<std::uint64_t> total{0};
};

void posted_calls(benchmark::State& state) {
    running_kernel_thread kernel;
    counter target;
    thread_delegate_call* sink = nullptr;
    kernel.io.call([&] { sink = new thread_delegate_call(); });
    constexpr int per_iteration = 20000;
    const std::string text(32, 'x');
    for (auto _ : state) {
        for (int i = 0; i < per_iteration; ++i) sink->post_call(&target, &counter::count, text);
        kernel.io.call([] {});  // the posts of this thread have all run
    }
    state.SetItemsProcessed(state.iterations() * per_iteration);
    kernel.io.call([&] { delete sink; });
}
BENCHMARK(posted_calls)->Unit(benchmark::kMillisecond)->UseRealTime();

void sent_call_round_trip(benchmark::State& state) {
    running_kernel_thread kernel;
    counter target;
    thread_delegate_call_with_return* sink = nullptr;
    kernel.io.call([&] { sink = new thread_delegate_call_with_return(); });
    std::int32_t value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(sink->send_call(&target, &counter::echo, ++value));
    kernel.io.call([&] { delete sink; });
}
BENCHMARK(sent_call_round_trip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void waiting_call_round_trip(benchmark::State& state) {
    running_kernel_thread kernel;
    counter target;
    kernel.io.call([] { start_kernel(); });
    for (auto _ : state) {
        const bool ran = server_list_helper::call_and_wait([](server_list_helper&) {}, &target, &counter::nothing);
        benchmark::DoNotOptimize(ran);
    }
}
BENCHMARK(waiting_call_round_trip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
