// The kernel's download pipes under the host's range dispatcher: the time of
// one assignment round with 1000 pipes.
//
// 1000 eMule pipes (the kernel's emule_download_pipe over stand-in peers
// that have the whole file) are registered with the host's dispatcher
// through the kernel's dispatcher objects, opened and given their first
// unit. One round: every peer delivers the three blocks it was asked for
// (each one accounted by its pipe and reported to the dispatcher), and the
// dispatcher's turn that follows reads the needed ranges and every pipe's
// peer ranges and hands every pipe its next unit, which the pipe turns into
// its next part request. The file (8 GiB) is set up again, outside the
// timing, when fewer than two rounds of it are left.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "host/services/asyn_io_service.h"
#include "host/services/range_dispatcher.h"
#include "platform/win32/clock.h"
#include "plugin/asyn_io_service.h"
#include "task/dispatcher_bridge.h"
#include "tests/unit/task/download_pipe_support.h"

namespace {

constexpr std::uint64_t file_size = 8ull << 30;
constexpr int pipe_count = 1000;

struct peer {
    explicit peer(int n)
        : resource("emule://10." + std::to_string(n / 256) + "." + std::to_string(n % 256) + ".1:4662") {
        link.file_size = file_size;
        link.resource = &resource;
        pipe = std::make_unique<emule_download_pipe>(&link);
        resource.pipe = pipe.get();
        pipe->set_peer_parts({});
    }
    pipe_test::fake_peer link;
    pipe_test::fake_resource resource;
    std::unique_ptr<emule_download_pipe> pipe;
};

// One task with its dispatcher and 1000 opened pipes.
class world {
public:
    explicit world(host_io_service& io) : _io(io), logic(file_size) {
        kp_host_dispatch::range_dispatcher_settings settings;
        settings.source_limit = 2 * pipe_count;
        kp_host_dispatch::create_range_dispatcher_service(io.service(), settings, &_service);
        IRangeDispatcher* dispatcher = logic.register_with(_service);
        bridge = std::make_unique<dispatcher_bridge>(dispatcher);
        dispatcher->Release();
        for (int n = 0; n < pipe_count; ++n) peers.push_back(std::make_unique<peer>(n));
        std::vector<IResource*> resources;
        for (auto& p : peers) resources.push_back(&p->resource);
        bridge->add_resources(resources);
        settle();
    }
    ~world() {
        _service->UnregisterTask(bridge->get());
        bridge.reset();
        _service->Release();
    }
    world(const world&) = delete;
    world& operator=(const world&) = delete;

    void settle() {
        while (_io.poll() > 0) {}
    }
    // One round; the bytes delivered.
    std::uint64_t round() {
        std::uint64_t bytes = 0;
        for (auto& p : peers) {
            std::vector<pipe_test::request> asked;
            asked.swap(p->link.requests);
            for (const auto& r : asked) {
                for (const range& b : r) {
                    if (b.empty()) continue;
                    logic.received.add_range(b);
                    p->pipe->on_data_received(b.start, static_cast<std::uint32_t>(b.length));
                    bytes += b.length;
                }
            }
        }
        settle();
        return bytes;
    }
    std::uint64_t left() const { return file_size - logic.received.total_length(); }

private:
    host_io_service& _io;
    IRangeDispatcherService* _service = nullptr;

public:
    pipe_test::fake_logic logic;
    std::unique_ptr<dispatcher_bridge> bridge;
    std::vector<std::unique_ptr<peer>> peers;
};

void assignment_round(benchmark::State& state) {
    kp_clock::use_manual();
    host_io_service io;
    asyn_io_service::replace(io.service());
    auto w = std::make_unique<world>(io);
    const std::uint64_t per_round = std::uint64_t{pipe_count} * data_pipe_initial_dispatch_unit;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        if (w->left() < 2 * per_round) {
            state.PauseTiming();
            w.reset();
            w = std::make_unique<world>(io);
            state.ResumeTiming();
        }
        bytes += w->round();
    }
    state.counters["pipes"] = pipe_count;
    state.counters["bytes_per_round"] = benchmark::Counter(static_cast<double>(bytes) / state.iterations());
    w.reset();
    asyn_io_service::destroy();
    kp_clock::use_real();
}
BENCHMARK(assignment_round)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
