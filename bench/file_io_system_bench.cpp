// The host's file I/O system: how fast downloaded blocks go from Write to a
// durable report (pwrite on the workers, one fdatasync per flush), and how
// fast durable blocks are read back at once.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/services/asyn_io_service.h"
#include "host/services/file_io_system.h"

namespace {

constexpr std::uint64_t block_length = 184320;  // the kernel's upload block
// 17694720 bytes. It must stay a whole multiple of block_length, since both benchmarks step
// through the file in full blocks up to this end.
constexpr std::uint64_t file_length = 96 * block_length;

// Counts the durable bytes reported.
class durable_counter final : public IFileIoSystemEvents {
public:
    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are fixed and nothing is ever deleted, because the counter lives on the
    // benchmark's stack. It has to outlast the use of the file opened with it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // One report can hold several entries with several ranges each, and all lengths are added up:
    // ranges of 184320 and 368640 bytes add 552960. The sum is made before the lock is taken,
    // which keeps the locked part short.
    HRESULT OnWriteDone(std::uint32_t count, const file_io_ranges* entries) override {
        std::uint64_t bytes = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            for (std::uint32_t j = 0; j < entries[i].range_count; ++j) bytes += entries[i].ranges[j].length;
        }
        std::lock_guard guard(lock);
        durable += bytes;
        changed.notify_all();
        return S_OK;
    }
    HRESULT OnReadDone(std::uint32_t, const file_io_ranges*) override { return S_OK; }
    HRESULT OnReadFailed(std::uint32_t, const file_io_ranges*) override { return S_OK; }
    HRESULT OnFileError(std::int32_t, std::uint32_t) override { return S_OK; }

    // The argument is a running total since the counter was made, as durable is never reset. A
    // report that arrives before the wait begins is not lost, because the condition is tested
    // first.
    void wait_for(std::uint64_t bytes) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return durable >= bytes; });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t durable = 0;
};

std::string bench_file() {
    const char* base = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset. mkstemp then replaces the six X's in this
    // string's own buffer, so path ends up naming the new file.
    std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kp_file_io_bench_XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd >= 0) {
        // Gives the file its full length at once, so reads find zeros in places that were never
        // written.
        if (::ftruncate(fd, static_cast<off_t>(file_length)) != 0) path.clear();
        ::close(fd);
    }
    return path;
}

// A file registered with the file I/O system, driven from a loop thread of
// its own as the kernel thread drives it; gone, the file is released and
// deleted.
struct written_file {
    written_file() {
        io.call([&] {
            fs->OpenFile(&sink, file_length, static_cast<std::uint32_t>(path.size()), path.data(), 0, nullptr, 1, 0,
                         &id);
        });
    }
    ~written_file() {
        io.call([&] { fs->ReleaseFile(id); });
        io.stop();
        loop.join();
        ::unlink(path.c_str());
    }
    written_file(const written_file&) = delete;
    written_file& operator=(const written_file&) = delete;

    const std::string path = bench_file();
    host_io_service io;
    host_file_io_system files{io};
    durable_counter sink;
    std::thread loop{[this] { io.run(); }};
    IFileIoSystem* fs = files.service();
    std::int32_t id = -1;
};

// One iteration writes the whole file in blocks and flushes, and ends when
// every byte is reported durable.
void write_until_durable(benchmark::State& state) {
    written_file file;
    IFileIoSystem* fs = file.fs;
    const std::vector<std::uint8_t> block(block_length, 0x5A);
    std::uint64_t expected = 0;
    for (auto _ : state) {
        file.io.call([&] {
            for (std::uint64_t at = 0; at < file_length; at += block_length) {
                fs->Write(file.id, block.data(), at, block_length);
            }
            fs->FlushFile(file.id);
        });
        expected += file_length;
        file.sink.wait_for(expected);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_length));
}
BENCHMARK(write_until_durable)->Unit(benchmark::kMillisecond)->UseRealTime();

// The calling thread's time in Write when several sources fetch the blocks
// of a part side by side: each of `sources` writes its own 184320-byte
// blocks (source i blocks i, i + sources, ...) in 8 KiB packets, one packet
// per source in turn, as the receive path hands them over; every block
// starts away from the end of any write before it. The iteration time is
// the Write calls alone; the flush and the wait for durability are not
// counted.
void interleaved_sources(benchmark::State& state) {
    const auto sources = static_cast<std::uint64_t>(state.range(0));
    constexpr std::uint64_t packet = 8192;
    written_file file;
    IFileIoSystem* fs = file.fs;
    const std::vector<std::uint8_t> bytes(packet, 0x5A);
    const std::uint64_t blocks = file_length / block_length;
    std::uint64_t expected = 0;
    for (auto _ : state) {
        double seconds = 0;
        file.io.call([&] {
            const auto start = std::chrono::steady_clock::now();
            // Each source's next block and the bytes of it written so far.
            std::vector<std::uint64_t> block(sources), done(sources, 0);
            for (std::uint64_t s = 0; s < sources; ++s) block[s] = s;
            for (bool more = true; more;) {
                more = false;
                for (std::uint64_t s = 0; s < sources; ++s) {
                    if (block[s] >= blocks) continue;
                    const std::uint64_t n = std::min(packet, block_length - done[s]);
                    fs->Write(file.id, bytes.data(), block[s] * block_length + done[s], n);
                    done[s] += n;
                    if (done[s] == block_length) {
                        block[s] += sources;
                        done[s] = 0;
                    }
                    more = more || block[s] < blocks;
                }
            }
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            fs->FlushFile(file.id);
        });
        state.SetIterationTime(seconds);
        expected += file_length;
        file.sink.wait_for(expected);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_length));
}
BENCHMARK(interleaved_sources)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime();

// Reads of durable blocks, answered at once on the calling thread.
void immediate_reads(benchmark::State& state) {
    const std::string path = bench_file();
    host_io_service io;
    host_file_io_system files(io);
    durable_counter sink;
    IFileIoSystem* fs = files.service();
    // Handed over at opening as one range over the whole file, where write_until_durable passes
    // none. This lets the blocks be read although the benchmark never wrote them.
    const range_record all{0, file_length};
    std::int32_t id = -1;
    fs->OpenFile(&sink, file_length, static_cast<std::uint32_t>(path.size()), path.data(), 1, &all, 0, 1, &id);
    std::vector<std::uint8_t> buffer(block_length);
    std::uint64_t at = 0;
    for (auto _ : state) {
        std::int32_t result = 0;
        fs->Read(id, buffer.data(), at, block_length, 0, &result);
        benchmark::DoNotOptimize(result);
        // Wraps after the last block: 17510400 + 184320 equals the file length, so the next read
        // starts at 0 again.
        at = (at + block_length) % file_length;
    }
    fs->ReleaseFile(id);
    ::unlink(path.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block_length));
}
BENCHMARK(immediate_reads);

}  // namespace

BENCHMARK_MAIN();
