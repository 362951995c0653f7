// The kernel-thread stall of one UDP source round: 100 files asked of every
// server of a list of 1,000 at once (100,000 datagrams), over the stand-in
// host's real I/O service and UDP socket. The row's time is the longest
// the kernel thread is held in one turn while the round goes out: the
// queueing of the 100 requests, then each paced turn of sends, measured as
// the longest wait of a probe call posted to the loop meanwhile. Counters:
// queue_ms, the 100 request_sources calls; round_ms, until the last
// datagram is handed to the host. A second row is the answer side: a
// datagram of 10 found-sources records from a listed server, read and
// fanned out (1000 per iteration).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "emule/emule_cs_udp_handler.h"
#include "emule/emule_server_link.h"
#include "emule/emule_servers_list.h"
#include "host/services/asyn_io_service.h"
#include "plugin/asyn_io_service.h"

namespace {

constexpr std::uint32_t servers = 1000;
constexpr std::uint32_t files = 100;

kademlia_uint128 hash_of(std::uint32_t seed) {
    kademlia_uint128 hash;
    std::memcpy(hash.data(), &seed, sizeof seed);
    hash.data()[15] = 0x5A;
    return hash;
}

// 127.1.x.y: loopback, one address per server; nothing listens there.
std::uint32_t server_address(std::uint32_t index) {
    return htonl(0x7F010000u | ((index / 250) << 8) | (1 + index % 250));
}

class loop_fixture {
public:
    loop_fixture() : _folder(std::filesystem::temp_directory_path() / ("kp_bench_udp_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(_folder);
        asyn_io_service::replace(_io.service());
        std::promise<void> started;
        auto running = started.get_future();
        _io.post([&] { started.set_value(); });
        _thread = std::thread([this] { _io.run(); });
        running.wait();
        _io.call([this] {
            emule_servers_list& list = emule_servers_list::instance();
            list.clear();
            list.set_folder(_folder.string() + "/");
            emule_server_entry entry;
            for (std::uint32_t i = 0; i < servers; ++i) {
                entry.ip = server_address(i);
                entry.port = 4661;
                entry.udp_flags = i % 2 == 0 ? 0x20 : 0;
                list.add_entry(entry);
            }
            handler = std::make_unique<emule_cs_udp_handler>();
            handler->bind();
        });
    }
    ~loop_fixture() {
        _io.call([this] {
            handler.reset();
            emule_servers_list::instance().clear();
            asyn_io_service::destroy();
        });
        _io.stop();
        _thread.join();
        std::filesystem::remove_all(_folder);
    }
    host_io_service& io() { return _io; }
    std::unique_ptr<emule_cs_udp_handler> handler;

private:
    std::filesystem::path _folder;
    host_io_service _io;
    std::thread _thread;
};

loop_fixture& fixture() {
    static loop_fixture one;
    return one;
}

void one_udp_source_round(benchmark::State& state) {
    loop_fixture& f = fixture();
    std::uint32_t round = 0;
    using clock = std::chrono::steady_clock;
    double queue_total = 0;
    double round_total = 0;
    for (auto _ : state) {
        double queue_seconds = 0;
        const auto begin = clock::now();
        f.io().post([&] {
            const auto start = clock::now();
            for (std::uint32_t file = 0; file < files; ++file)
                f.handler->request_sources(hash_of(round * files + file), 1000000 + file);
            queue_seconds = std::chrono::duration<double>(clock::now() - start).count();
        });
        double longest = 0;
        std::size_t left = 1;
        while (left != 0) {
            const auto probe = clock::now();
            f.io().call([&] { left = f.handler->queued_sends(); });
            longest = std::max(longest, std::chrono::duration<double>(clock::now() - probe).count());
        }
        round_total += std::chrono::duration<double>(clock::now() - begin).count();
        queue_total += queue_seconds;
        ++round;
        state.SetIterationTime(std::max(longest, queue_seconds));
        // Let the sends of this round complete before the next one.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * servers * files);
    state.counters["queue_ms"] = 1000 * queue_total / static_cast<double>(state.iterations());
    state.counters["round_ms"] = 1000 * round_total / static_cast<double>(state.iterations());
    state.counters["servers"] = servers;
    state.counters["files"] = files;
}
BENCHMARK(one_udp_source_round)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

class counting_listener : public emule_server_listener {
public:
    std::size_t sources = 0;
    void on_found_source(const kademlia_uint128&, std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t,
                         std::uint8_t, const kademlia_uint128&) override {
        ++sources;
    }
};

void ten_found_sources_records(benchmark::State& state) {
    loop_fixture& f = fixture();
    counting_listener listener;
    std::string datagram;
    f.io().call([&] {
        server_listener_list::instance()->add(&listener);
        f.handler->request_sources(hash_of(0xFFFFFF), 1000);
    });
    const kademlia_uint128 hash = hash_of(0xFFFFFF);
    for (int i = 0; i < 10; ++i) {
        datagram += "\xE3\x9B";
        datagram.append(reinterpret_cast<const char*>(hash.data()), 16);
        datagram += '\x01';
        const std::uint32_t id = htonl(0x0A000001u + i);
        datagram.append(reinterpret_cast<const char*>(&id), 4);
        datagram += "\x36\x12";
    }
    for (auto _ : state) {
        double seconds = 0;
        f.io().call([&] {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < 1000; ++i) {
                std::string copy = datagram;
                f.handler->on_datagram(reinterpret_cast<std::uint8_t*>(copy.data()), copy.size(), server_address(7),
                                       4665);
            }
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
        state.SetIterationTime(seconds);
    }
    f.io().call([&] { server_listener_list::instance()->remove(&listener); });
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000 * 10);
    benchmark::DoNotOptimize(listener.sources);
}
BENCHMARK(ten_found_sources_records)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
