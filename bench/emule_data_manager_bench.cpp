// The data manager of one download over the host's real loop and file I/O
// system:
// - write path: a download of 1 GiB (smaller when the disk is short; the
//   size is printed) fed in 10240-byte blocks in order and in random order,
//   from the first block to the completion (written, durable, verified, ids
//   computed, moved to the final name), in MB/s;
// - verification pass: the same download resumed with every byte on disk
//   and nothing verified, from start to completion (MD4 of every part, AICH
//   and block-id SHA-1), in MB/s, with the longest stall of the event loop
//   meanwhile (the longest gap between two turns of a message that re-posts
//   itself) and the CPU seconds of the whole process (every thread: the
//   kernel thread's reads, the hash workers, the host's I/O) per GiB
//   verified;
// - configuration-file save (build, write, flush, rename) of complete
//   downloads of 100 MB, 1 GiB and 4 GiB with every id known and 100
//   resources, in ms (the counter save_ms; file_bytes is the file's size).
// The download figures are printed as lines and as counters.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emule/emule_data_manager/emule_cfg_file.h"
#include "emule/emule_data_manager/emule_cfg_info.h"
#include "emule/emule_data_manager/emule_data_manager_imp.h"
#include "emule/emule_data_manager/emule_data_manager_listener.h"
#include "host/services/asyn_io_service.h"
#include "host/services/file_io_system.h"
#include "platform/hash/hash.h"
#include "plugin/asyn_io_service.h"
#include "plugin/qv_file_io_system.h"
#include "runtime/asyn_message_handler.h"
#include "runtime/block_size.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t block_bytes = 10240;

// User plus system CPU seconds of the process so far.
double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::string bench_folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kp_dm_bench_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern + "/";
}

// 1 GiB, or less while that is more than a quarter of the free space.
std::uint64_t download_size(const std::string& folder) {
    std::uint64_t size = std::uint64_t{1} << 30;
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) == 0) {
        const std::uint64_t free_bytes = std::uint64_t(info.f_bavail) * info.f_frsize;
        while (size > (64u << 20) && size * 4 > free_bytes) size /= 2;
    }
    return size;
}

// The bytes of block `index`: cheap, reproducible, not compressible.
void fill_block(std::uint64_t index, std::uint8_t* out, std::size_t length) {
    std::uint64_t x = index * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < length; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out + i, &x, std::min<std::size_t>(8, length - i));
    }
}

// The file hash and part hashes of the generated content.
struct content_hashes {
    std::string file_hash;
    std::vector<std::string> parts;
};

content_hashes hash_content(std::uint64_t size) {
    content_hashes out;
    md4_context part;
    std::vector<std::uint8_t> buffer(block_bytes);
    std::uint64_t in_part = 0;
    auto finish_part = [&] {
        std::uint8_t digest[md4_digest_size];
        md4_finish(&part, digest);
        out.parts.emplace_back(reinterpret_cast<const char*>(digest), sizeof digest);
        in_part = 0;
    };
    for (std::uint64_t start = 0, index = 0; start < size; start += block_bytes, ++index) {
        const std::size_t length = std::min<std::uint64_t>(block_bytes, size - start);
        fill_block(index, buffer.data(), length);
        // 10240-byte blocks divide the part size (9728000 = 950 x 10240).
        md4_update(&part, buffer.data(), length);
        in_part += length;
        if (in_part == emule_part_size) finish_part();
    }
    if (in_part != 0 || size % emule_part_size == 0) finish_part();
    if (size < emule_part_size) {
        out.file_hash = out.parts.front();
        out.parts.clear();
    } else {
        std::string all;
        for (const auto& h : out.parts) all += h;
        std::uint8_t digest[md4_digest_size];
        md4(all.data(), all.size(), digest);
        out.file_hash.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    return out;
}

// The host's loop on its own thread and the file I/O system, in the
// kernel's holders.
class bench_host {
public:
    bench_host() {
        asyn_io_service::replace(_io.service());
        _thread = std::thread([this] { _io.run(); });
        call([&] {
            _files = std::make_unique<host_file_io_system>(_io);
            qv_file_io_system::replace(_files->service());
        });
    }
    ~bench_host() {
        call([&] {
            qv_file_io_system::destroy();
            _files.reset();
            asyn_io_service::destroy();
        });
        _io.stop();
        _thread.join();
    }
    void call(const std::function<void()>& work) { _io.call(work); }

private:
    host_io_service _io;
    std::thread _thread;
    std::unique_ptr<host_file_io_system> _files;
};

class stall_probe;

class completion_listener : public emule_data_manager_listener {
public:
    std::promise<void> completed;
    std::promise<void> closed;
    // With a probe: the longest stall until every byte is verified.
    stall_probe* probe = nullptr;
    std::uint64_t size = 0;
    std::uint64_t verified = 0;
    double stall_until_verified_ms = 0;
    void on_range_verified(const range& r) override;
    void on_complete() override { completed.set_value(); }
    void on_closed() override { closed.set_value(); }
    void on_error(std::uint32_t code) override { std::fprintf(stderr, "data error %u\n", code); }
};

// Re-posts itself and keeps the longest gap between two of its turns.
class stall_probe : public asyn_message_handler {
public:
    ~stall_probe() override { unregister(); }
    void begin() {
        _last = clock_type::now();
        post_message(1, 0, 0);
    }
    void end() { _stopped = true; }
    void on_message(std::uintptr_t, std::uintptr_t, std::uintptr_t) override {
        const auto now = clock_type::now();
        _longest = std::max(_longest, now - _last);
        _last = now;
        if (!_stopped) post_message(1, 0, 0);
    }
    void on_cancel(std::uintptr_t, std::uintptr_t, std::uintptr_t) override {}
    double longest_ms() const { return std::chrono::duration<double, std::milli>(_longest).count(); }

private:
    clock_type::time_point _last;
    clock_type::duration _longest{};
    bool _stopped = false;
};

void completion_listener::on_range_verified(const range& r) {
    verified += r.length;
    if (probe != nullptr && verified == size) stall_until_verified_ms = probe->longest_ms();
}

struct download_files {
    std::string folder;
    std::string final_path;
    std::string temp_path;
    std::string cfg_path;
    std::uint64_t size = 0;
    content_hashes hashes;
};

download_files make_files() {
    download_files f;
    f.folder = bench_folder();
    f.size = download_size(f.folder);
    f.final_path = f.folder + "file.bin";
    f.temp_path = f.final_path + ".emule.qx";
    f.cfg_path = f.folder + "file.cfg";
    f.hashes = hash_content(f.size);
    return f;
}

void remove_folder(const std::string& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// Feeds every block (in order or shuffled); the seconds from the first
// block to the completion.
double run_download(bench_host& host, const download_files& f, bool random_order) {
    std::vector<std::uint64_t> order;
    for (std::uint64_t i = 0; i * block_bytes < f.size; ++i) order.push_back(i);
    if (random_order) std::shuffle(order.begin(), order.end(), std::mt19937(17));
    completion_listener listener;
    auto completed = listener.completed.get_future();
    auto closed = listener.closed.get_future();
    std::unique_ptr<emule_data_manager_imp> dm;
    host.call([&] {
        dm = std::make_unique<emule_data_manager_imp>();
        dm->add_listener(&listener);
        dm->open(f.final_path, f.temp_path, f.cfg_path, f.size, f.hashes.file_hash, emule_data_manager::mode_new);
        dm->start();
        for (std::size_t i = 0; i < f.hashes.parts.size(); ++i) dm->set_part_hash(std::uint32_t(i), f.hashes.parts[i]);
    });
    const auto start = clock_type::now();
    std::vector<std::uint8_t> buffer(block_bytes);
    constexpr std::size_t batch = 256;
    for (std::size_t first = 0; first < order.size(); first += batch) {
        host.call([&] {
            for (std::size_t i = first; i < std::min(order.size(), first + batch); ++i) {
                const std::uint64_t offset = order[i] * block_bytes;
                const std::size_t length = std::min<std::uint64_t>(block_bytes, f.size - offset);
                fill_block(order[i], buffer.data(), length);
                dm->write_received_data(range(offset, length), buffer.data(), "emule://127.0.0.1:4662");
            }
        });
    }
    completed.wait();
    const double elapsed = seconds_since(start);
    host.call([&] { dm->close(); });
    closed.wait();
    host.call([&] { dm.reset(); });
    return elapsed;
}

void print_rate(const char* what, std::uint64_t bytes, double seconds, benchmark::State& state) {
    const double mb_per_s = double(bytes) / 1e6 / seconds;
    std::printf("%s: %.1f MB/s (%llu bytes in %.2f s)\n", what, mb_per_s, static_cast<unsigned long long>(bytes),
                seconds);
    state.counters["MB/s"] = mb_per_s;
    state.counters["MiB"] = double(bytes) / (1 << 20);
}

void write_path(benchmark::State& state, bool random_order) {
    bench_host host;
    download_files f = make_files();
    for (auto _ : state) {
        const double seconds = run_download(host, f, random_order);
        print_rate(random_order ? "write path, random 10240-byte blocks" : "write path, 10240-byte blocks in order",
                   f.size, seconds, state);
        std::filesystem::remove(f.final_path);
        std::filesystem::remove(f.cfg_path);
    }
    remove_folder(f.folder);
}

void write_in_order(benchmark::State& state) { write_path(state, false); }
void write_random(benchmark::State& state) { write_path(state, true); }
BENCHMARK(write_in_order)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(write_random)->Iterations(1)->Unit(benchmark::kMillisecond);

// A resumed download whose every byte is on disk and nothing is verified:
// the configuration file says so, the temporary file holds the bytes.
void prepare_unverified(const download_files& f) {
    {
        std::FILE* out = std::fopen(f.temp_path.c_str(), "wb");
        std::vector<std::uint8_t> buffer(block_bytes);
        for (std::uint64_t start = 0, index = 0; start < f.size; start += block_bytes, ++index) {
            const std::size_t length = std::min<std::uint64_t>(block_bytes, f.size - start);
            fill_block(index, buffer.data(), length);
            std::fwrite(buffer.data(), 1, length, out);
        }
        // On disk means durable.
        std::fflush(out);
        ::fsync(::fileno(out));
        std::fclose(out);
    }
    emule_cfg_info info(f.size, emule_part_size, f.hashes.file_hash);
    for (std::size_t i = 0; i < f.hashes.parts.size(); ++i) info.set_part_hash(std::uint32_t(i), f.hashes.parts[i]);
    info.on_disk_ranges().add_range(range(0, f.size));
    info.written_ranges().add_range(range(0, f.size));
    emule_cfg_file file(f.cfg_path, file_ex::create_always);
    file.save(info);
}

void verification_pass(benchmark::State& state) {
    bench_host host;
    download_files f = make_files();
    for (auto _ : state) {
        state.PauseTiming();
        prepare_unverified(f);
        state.ResumeTiming();
        completion_listener listener;
        auto completed = listener.completed.get_future();
        auto closed = listener.closed.get_future();
        std::unique_ptr<emule_data_manager_imp> dm;
        std::unique_ptr<stall_probe> probe;
        const auto start = clock_type::now();
        const double cpu_start = process_cpu_seconds();
        host.call([&] {
            probe = std::make_unique<stall_probe>();
            dm = std::make_unique<emule_data_manager_imp>();
            listener.probe = probe.get();
            listener.size = f.size;
            dm->add_listener(&listener);
            dm->open(f.final_path, f.temp_path, f.cfg_path, f.size, f.hashes.file_hash,
                     emule_data_manager::mode_resume);
            probe->begin();
            dm->start();
        });
        completed.wait();
        const double seconds = seconds_since(start);
        const double cpu_per_gib = (process_cpu_seconds() - cpu_start) * double(1 << 30) / double(f.size);
        double stall_ms = 0;
        host.call([&] {
            probe->end();
            stall_ms = probe->longest_ms();
            dm->close();
        });
        closed.wait();
        host.call([&] {
            dm.reset();
            probe.reset();
        });
        print_rate("verification pass (MD4, AICH and block-id SHA-1 of a resumed download)", f.size, seconds, state);
        std::printf("longest event-loop stall during the re-check: %.2f ms (%.2f ms with the finish)\n",
                    listener.stall_until_verified_ms, stall_ms);
        std::printf("CPU of the verification pass: %.2f s per GiB\n", cpu_per_gib);
        state.counters["cpu_s_per_gib"] = cpu_per_gib;
        state.counters["stall_ms"] = listener.stall_until_verified_ms;
        state.counters["stall_with_finish_ms"] = stall_ms;
        std::filesystem::remove(f.final_path);
        std::filesystem::remove(f.cfg_path);
    }
    remove_folder(f.folder);
}
BENCHMARK(verification_pass)->Iterations(1)->Unit(benchmark::kMillisecond);

// A complete download with every id known and 100 resources.
void fill_complete(emule_cfg_info& info) {
    const std::uint64_t size = info.file_size();
    const std::string hash(20, '\x33');
    const auto* h = reinterpret_cast<const std::uint8_t*>(hash.data());
    for (std::uint64_t p = 0; p * emule_part_size < size; ++p) {
        const range part = info.part_range(p);
        for (std::uint64_t s = part.start; s < part.end(); s += aich_block_size)
            info.aich_tree().set_block_hash(s, std::min(aich_block_size, part.end() - s), h);
    }
    for (std::uint64_t i = 0; i < info.bcid_block_count(); ++i)
        info.set_bcid(emule_bcid_entry{0, static_cast<std::uint32_t>(i), hash});
    info.add_cid(emule_cid_entry{0, hash});
    for (int i = 0; i < 100; ++i) {
        range_queue delivered;
        for (std::uint64_t s = std::uint64_t(i) * block_bytes; s < size; s += 100 * block_bytes * 37)
            delivered.add_range(range(s, block_bytes));
        info.resource_record().add("emule://10.0.0." + std::to_string(i) + ":4662", delivered);
    }
    info.set_verified_parts(range_queue(range(0, size)));
    info.on_disk_ranges().add_range(range(0, size));
    info.aich_hashed_ranges().add_range(range(0, size));
}

void cfg_save(benchmark::State& state) {
    const std::uint64_t size = std::uint64_t(state.range(0)) * 1000 * 1000;
    const std::string folder = bench_folder();
    emule_cfg_info info(size, emule_part_size, std::string(16, '\x01'));
    fill_complete(info);
    emule_cfg_file file(folder + "save.cfg", file_ex::create_always);
    double total_ms = 0;
    std::uint64_t saves = 0;
    for (auto _ : state) {
        const auto start = clock_type::now();
        file.save(info);
        total_ms += seconds_since(start) * 1000;
        ++saves;
    }
    const double ms = total_ms / double(saves);
    const auto bytes = std::filesystem::file_size(folder + "save.cfg");
    state.counters["save_ms"] = ms;
    state.counters["file_bytes"] = double(bytes);
    remove_folder(folder);
}
// 100 MB, 1 GiB (1074 MB) and 4 GiB (4295 MB).
BENCHMARK(cfg_save)->Arg(100)->Arg(1074)->Arg(4295)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
