#include "host/services/file_io_system.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/services/asyn_io_service.h"
#include "host/services/file_faults.h"
#include "io_test_support.h"
#include "platform/win32/clock.h"
#include "unit/runtime/temp_folder.h"

// Equal ranges, for the comparisons below (internal to this file).
static bool operator==(const range_record& a, const range_record& b) {
    return a.start == b.start && a.length == b.length;
}

namespace {

using io_test::held;
using io_test::latch;
using io_test::loop_thread;
using io_test::operation_sink;

using ranges = std::vector<range_record>;

// Sorted and merged, without the service's own range code.
ranges merged(ranges in) {
    std::sort(in.begin(), in.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    ranges out;
    for (const auto& r : in) {
        if (!out.empty() && out.back().start + out.back().length >= r.start) {
            const std::uint64_t end = std::max(out.back().start + out.back().length, r.start + r.length);
            out.back().length = end - out.back().start;
        } else {
            out.push_back(r);
        }
    }
    return out;
}

std::string random_bytes(std::size_t length, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string out(length, '\0');
    for (auto& c : out) c = static_cast<char>(generator() & 0xFF);
    return out;
}

enum class kind { write_done, read_done, read_failed, file_error };

struct event {
    kind what;
    std::int32_t file_id;
    ranges where;           // file error: empty
    std::uint32_t code;     // file error only
    std::size_t list_size;  // entries in the list of that call
    bool on_loop;
    bool inside_call;
};

// The kernel's side: records every completion, with where it ran.
class events_sink final : public io_test::counted<IFileIoSystemEvents> {
public:
    events_sink(host_io_service& io, const std::atomic<bool>& inside) : _io(io), _inside(inside) {}

    HRESULT OnWriteDone(std::uint32_t count, const file_io_ranges* entries) override {
        return record(kind::write_done, count, entries);
    }
    HRESULT OnReadDone(std::uint32_t count, const file_io_ranges* entries) override {
        return record(kind::read_done, count, entries);
    }
    HRESULT OnReadFailed(std::uint32_t count, const file_io_ranges* entries) override {
        return record(kind::read_failed, count, entries);
    }
    HRESULT OnFileError(std::int32_t file_id, std::uint32_t code) override {
        add(event{kind::file_error, file_id, {}, code, 1, _io.on_loop_thread(), _inside.load()});
        return S_OK;
    }

    std::vector<event> events() const {
        std::lock_guard guard(_lock);
        return _events;
    }
    // The events of one kind for one file.
    std::vector<event> of(kind what, std::int32_t file_id) const {
        std::vector<event> out;
        for (const auto& e : events()) {
            if (e.what == what && e.file_id == file_id) out.push_back(e);
        }
        return out;
    }
    // Every range of that kind reported for the file, merged.
    ranges reported(kind what, std::int32_t file_id) const {
        ranges all;
        for (const auto& e : of(what, file_id)) all.insert(all.end(), e.where.begin(), e.where.end());
        return merged(all);
    }
    // Waits until `done` holds; false after 10 s (a hung test fails instead
    // of blocking the run).
    bool wait(const std::function<bool()>& done) {
        std::unique_lock guard(_lock);
        return _changed.wait_for(guard, std::chrono::seconds(10), [&] {
            guard.unlock();
            const bool ok = done();
            guard.lock();
            return ok;
        });
    }

    // Runs on the loop inside the sink's call, after the event is recorded.
    std::function<void(const event&)> reaction;

private:
    HRESULT record(kind what, std::uint32_t count, const file_io_ranges* entries) {
        for (std::uint32_t i = 0; i < count; ++i) {
            ranges where(entries[i].ranges, entries[i].ranges + entries[i].range_count);
            add(event{what, entries[i].file_id, where, 0, count, _io.on_loop_thread(), _inside.load()});
        }
        return S_OK;
    }
    void add(const event& e) {
        {
            std::lock_guard guard(_lock);
            _events.push_back(e);
        }
        _changed.notify_all();
        if (reaction) reaction(e);
    }

    host_io_service& _io;
    const std::atomic<bool>& _inside;
    mutable std::mutex _lock;
    std::condition_variable _changed;
    std::vector<event> _events;
};

// A gate that workers wait at until the test opens it.
class gate {
public:
    void open() {
        if (!_opened.exchange(true)) _promise.set_value();
    }
    void pass() { _future.wait_for(std::chrono::seconds(10)); }

private:
    std::atomic<bool> _opened{false};
    std::promise<void> _promise;
    std::shared_future<void> _future = _promise.get_future().share();
};

// What a test's sync step saw, in order, beside what its sink heard.
struct journal {
    void add(std::string line) {
        std::lock_guard guard(lock);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> read() {
        std::lock_guard guard(lock);
        return lines;
    }
    std::mutex lock;
    std::vector<std::string> lines;
    std::atomic<bool> fail_next{false};
};

// The service over real files in a fresh folder, on manual time, with the
// sync step open to the test. The loop runs on a thread of its own unless a
// test drives it with poll().
class FileIoSystem : public ::testing::Test {
protected:
    FileIoSystem() {
        kp_clock::use_manual();
        files = std::make_unique<host_file_io_system>(io, options());
        fs = files->service();
    }
    // The service's options: the sync step open to the test, the cap on
    // queued writes as given.
    file_io_options options(std::uint64_t max_queued_write_bytes = file_io_options{}.max_queued_write_bytes) {
        file_io_options options;
        options.max_queued_write_bytes = max_queued_write_bytes;
        options.sync_file = [this](int fd) {
            const int seen = ++sync_calls;
            if (seen <= syncs_to_hold) {
                if (seen == syncs_to_hold) all_held.fire();
                sync_gate.pass();
            }
            if (sync_hook) {
                const int error = sync_hook(fd);
                if (error != 0) return error;
            }
            ++syncs;
            return ::fdatasync(fd) == 0 ? 0 : errno;
        };
        return options;
    }
    // A fresh service with this cap on queued writes, before any file is
    // registered.
    void use_write_cap(std::uint64_t bytes) {
        files.reset();
        files = std::make_unique<host_file_io_system>(io, options(bytes));
        fs = files->service();
    }
    ~FileIoSystem() override {
        sync_gate.open();
        loop.reset();
        files.reset();
        kp_host_io::host_file_faults().clear();
        kp_clock::use_real();
    }

    void run_loop_thread() { loop = std::make_unique<loop_thread>(io); }

    // Writes `bytes` at `at`, flushes, and returns once every sync the test
    // holds (syncs_to_hold) waits at the gate.
    void write_and_hold_sync(std::int32_t id, std::uint64_t at, const std::string& bytes) {
        on_loop([&] {
            ASSERT_EQ(write(id, at, bytes), S_OK);
            ASSERT_EQ(fs->FlushFile(id), S_OK);
        });
        ASSERT_TRUE(all_held.wait());
    }

    // Keeps one of the two workers in a sync of a file of its own at the
    // gate (counted in syncs_to_hold), so that once the test's own sync
    // holds the other one, the writes queued behind it stay queued.
    void hold_one_worker() {
        const std::string spare = folder / "held_worker.bin";
        write_whole_file(spare, std::string(16, '\0'));
        const std::int32_t spare_id = open(spare);
        on_loop([&] {
            ASSERT_EQ(write(spare_id, 0, "hold"), S_OK);
            ASSERT_EQ(fs->FlushFile(spare_id), S_OK);
        });
    }

    // Runs `f` on the loop thread, as the kernel calls the service; a
    // completion delivered meanwhile is marked as inside a call.
    void on_loop(const std::function<void()>& f) {
        io.call([&] {
            inside = true;
            f();
            inside = false;
        });
    }

    std::int32_t open(const std::string& path, const ranges& written = {}, HRESULT* result = nullptr) {
        std::int32_t id = -1;
        on_loop([&] {
            const HRESULT hr = fs->OpenFile(&sink, size_of(path), static_cast<std::uint32_t>(path.size()), path.data(),
                                            static_cast<std::uint32_t>(written.size()), written.data(), 1, 0, &id);
            if (result != nullptr) *result = hr;
        });
        return id;
    }
    static std::uint64_t size_of(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    HRESULT write(std::int32_t id, std::uint64_t start, const std::string& bytes) {
        return fs->Write(id, bytes.data(), start, bytes.size());
    }
    // A read as the kernel makes it: the result, and the bytes it gave.
    std::int32_t read(std::int32_t id, std::uint64_t start, std::uint64_t length, std::string& out,
                      bool for_check = false) {
        out.assign(length, '\0');
        std::int32_t result = -2;
        on_loop([&] {
            if (for_check) {
                fs->ReadForCheck(id, out.data(), start, length, &result);
            } else {
                fs->Read(id, out.data(), start, length, 7, &result);
            }
        });
        out.resize(result > 0 ? static_cast<std::size_t>(result) : 0);
        return result;
    }
    bool reported(kind what, std::int32_t id, const ranges& expected) {
        return sink.wait([&] { return sink.reported(what, id) == expected; });
    }
    // Every event came on the loop thread and outside the service's calls.
    void expect_delivered_later() {
        for (const auto& e : sink.events()) {
            EXPECT_TRUE(e.on_loop);
            EXPECT_FALSE(e.inside_call);
        }
    }

    temp_folder folder;
    std::atomic<bool> inside{false};
    host_io_service io;
    events_sink sink{io, inside};  // outlives the file system, which references it
    // The first `syncs_to_hold` syncs wait at `sync_gate` until the test opens it;
    // `all_held` fires once they all wait. Set before the first write.
    int syncs_to_hold = 0;
    gate sync_gate;
    latch all_held;
    std::atomic<int> sync_calls{0};
    // Runs in each sync before fdatasync; a non-zero result is the sync's
    // errno. Set before the first write; what it uses it owns.
    std::function<int(int fd)> sync_hook;
    std::atomic<int> syncs{0};  // syncs done
    std::unique_ptr<host_file_io_system> files;
    IFileIoSystem* fs = nullptr;
    std::unique_ptr<loop_thread> loop;
};

TEST_F(FileIoSystem, WritesInRandomOrderReadBackByteIdenticalFromDisk) {
    run_loop_thread();
    const std::string path = folder / "movie.avi.emule.qx";
    constexpr std::uint64_t size = 1000003;
    const std::string first = random_bytes(size, 1);
    const std::string second = random_bytes(size, 2);

    // Blocks of uneven sizes in shuffled order, then overlapping rewrites:
    // the later write of a byte wins.
    std::vector<range_record> blocks;
    for (std::uint64_t at = 0, n = 1; at < size; ++n) {
        const std::uint64_t length = std::min<std::uint64_t>(size - at, 1000 + (n * 7919) % 60000);
        blocks.push_back(range_record{at, length});
        at += length;
    }
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937(3));
    const ranges rewrites = {{5, 70000}, {60000, 200000}, {999000, 1003}, {123456, 1}};
    std::string expected = first;
    for (const auto& r : rewrites) expected.replace(r.start, r.length, second, r.start, r.length);

    // The file is created as the kernel does it: creation posted, the file
    // registered at once (its first writes are held), then given its path
    // when the creation completes.
    std::int32_t id = -1;
    operation_sink creation;
    latch reopened;
    held<IAsynIoOperation> op;
    io_test::make_operation(io.service(), &creation, 0, op);
    creation.reaction = [&](IAsynIoOperation*) {
        EXPECT_EQ(fs->ReopenFile(id, static_cast<std::uint32_t>(path.size()), path.data(), 0, nullptr, 1, 0), S_OK);
        reopened.fire();
    };
    on_loop([&] {
        ASSERT_EQ(io.service()->CreateFile(op.get(), size, static_cast<std::uint32_t>(path.size()), path.data()), S_OK);
        ASSERT_EQ(fs->OpenCreatedFile(&sink, size, &id), S_OK);
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& b = blocks[i];
            ASSERT_EQ(write(id, b.start, first.substr(b.start, b.length)), S_OK);
        }
        char early[1];
        std::int32_t result = 0;
        fs->Read(id, early, 0, 1, 0, &result);
        EXPECT_EQ(result, -1);  // no path yet
    });
    ASSERT_TRUE(reopened.wait());
    ASSERT_EQ(creation.completions.size(), 1u);
    EXPECT_EQ(creation.completions[0].error, 0u);

    on_loop([&] {
        for (std::size_t i = 3; i < blocks.size(); ++i) {
            const auto& b = blocks[i];
            ASSERT_EQ(write(id, b.start, first.substr(b.start, b.length)), S_OK);
        }
        for (const auto& r : rewrites) ASSERT_EQ(write(id, r.start, second.substr(r.start, r.length)), S_OK);
        ASSERT_EQ(fs->FlushFile(id), S_OK);
    });
    ASSERT_TRUE(reported(kind::write_done, id, ranges{{0, size}}));
    expect_delivered_later();

    EXPECT_EQ(read_whole_file(path), expected);  // straight from the disk
    std::string back;
    ASSERT_EQ(read(id, 0, size, back), static_cast<std::int32_t>(size));  // durable: at once
    EXPECT_EQ(back, expected);
    on_loop([&] { EXPECT_EQ(fs->ReleaseFile(id), S_OK); });
}

// The blocks of several sources, each sending its own region in order in
// packets of 10240 bytes, interleaved as they arrive, with rewrites among
// them: every byte lands where it belongs and the later write of a byte
// wins, also while the queued writes keep reaching a cap far below the
// bytes written, and the file that fails is the one that hears of it.
TEST_F(FileIoSystem, InterleavedStreamsLandByteIdenticalAcrossTheWriteCap) {
    use_write_cap(256 * 1024);
    run_loop_thread();
    constexpr std::uint64_t region = 1500000;
    constexpr std::uint64_t packet = 10240;
    constexpr int sources = 3;
    const std::string path = folder / "sources.emule.qx";
    const std::string failing = folder / "failing.emule.qx";
    write_whole_file(path, std::string(sources * region, '\0'));
    write_whole_file(failing, std::string(region, '\0'));
    kp_host_io::host_file_faults().fail_writes(failing, 1117);
    const std::string data = random_bytes(sources * region, 9);
    const std::int32_t id = open(path);
    const std::int32_t bad = open(failing);
    std::string expected = data;
    std::uint64_t done[sources] = {};
    on_loop([&] {
        for (int turn = 0; done[sources - 1] < region; ++turn) {
            for (int s = 0; s < sources; ++s) {
                const std::uint64_t at = s * region + done[s];
                const std::uint64_t length = std::min(packet, region - done[s]);
                ASSERT_EQ(write(id, at, data.substr(at, length)), S_OK);
                done[s] += length;
                if (s == 0 && turn % 10 == 0) {
                    const HRESULT to_bad = write(bad, at, data.substr(at, length));
                    ASSERT_TRUE(to_bad == S_OK || to_bad == E_FAIL);
                }
            }
            if (turn % 17 == 5) {
                // Ahead of source 1, into bytes it has yet to send: its
                // later packets there win. Behind source 2, over bytes it
                // has sent: this write wins.
                const std::uint64_t ahead = region + done[1] + 3000;
                ASSERT_EQ(write(id, ahead, std::string(1000, 'A')), S_OK);
                const std::uint64_t behind = 2 * region + done[2] - 2500;
                ASSERT_EQ(write(id, behind, std::string(2000, 'B')), S_OK);
                expected.replace(behind, 2000, std::string(2000, 'B'));
            }
        }
        ASSERT_EQ(fs->FlushFile(id), S_OK);
        ASSERT_EQ(fs->FlushFile(bad), S_OK);
    });
    ASSERT_TRUE(reported(kind::write_done, id, ranges{{0, sources * region}}));
    ASSERT_TRUE(sink.wait([&] { return !sink.of(kind::file_error, bad).empty(); }));
    EXPECT_EQ(read_whole_file(path), expected);
    const auto errors = sink.of(kind::file_error, bad);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 1117u);
    EXPECT_TRUE(sink.of(kind::write_done, bad).empty());
    EXPECT_TRUE(sink.of(kind::file_error, id).empty());
    on_loop([&] {
        EXPECT_EQ(fs->QueryFile(id), S_OK);
        EXPECT_EQ(fs->QueryFile(bad), S_FALSE);
        EXPECT_EQ(fs->ReleaseFile(id), S_OK);
        EXPECT_EQ(fs->ReleaseFile(bad), S_OK);
    });
}

// Four sources fetch the blocks of a part side by side (source s the blocks
// s, s + 4, ...), so each block's run grows up to the start of the next
// source's: the runs join into longer writes. A stray write into a block
// before its source starts it must still lose to that source's bytes, so the
// run of that block never joins one queued before the stray write.
TEST_F(FileIoSystem, BlocksFetchedSideBySideLandByteIdentical) {
    use_write_cap(512 * 1024);
    run_loop_thread();
    constexpr std::uint64_t block = 61440;
    constexpr std::uint64_t packet = 10240;
    constexpr std::uint64_t blocks = 64;
    constexpr std::uint64_t sources = 4;
    const std::string path = folder / "side_by_side.emule.qx";
    write_whole_file(path, std::string(blocks * block, '\0'));
    const std::string data = random_bytes(blocks * block, 10);
    const std::int32_t id = open(path);
    on_loop([&] {
        for (std::uint64_t round = 0; round < blocks / sources; ++round) {
            // Before every other round: a stray write into each block of the
            // round but the first, that its source then overwrites.
            for (std::uint64_t s = 1; s < sources && round % 2 == 1; ++s) {
                const std::uint64_t at = (round * sources + s) * block + 5000;
                ASSERT_EQ(write(id, at, std::string(3000, 'S')), S_OK);
            }
            for (std::uint64_t offset = 0; offset < block; offset += packet) {
                for (std::uint64_t s = 0; s < sources; ++s) {
                    const std::uint64_t at = (round * sources + s) * block + offset;
                    ASSERT_EQ(write(id, at, data.substr(at, packet)), S_OK);
                }
            }
        }
        ASSERT_EQ(fs->FlushFile(id), S_OK);
    });
    ASSERT_TRUE(reported(kind::write_done, id, ranges{{0, blocks * block}}));
    EXPECT_EQ(read_whole_file(path), data);
    on_loop([&] { EXPECT_EQ(fs->ReleaseFile(id), S_OK); });
}

// Shared writes are held, not copied: their bytes reach the file as they are
// when the workers write them, interleaved and joined with copied writes,
// and every keeper is let go once its bytes are written or discarded.
TEST_F(FileIoSystem, SharedWritesLandFromTheCallersBytesAndLetGoOfTheirKeepers) {
    run_loop_thread();
    constexpr std::uint64_t packet = 10240;
    constexpr std::uint64_t size = 64 * packet;
    const std::string path = folder / "shared.emule.qx";
    write_whole_file(path, std::string(size, '\0'));
    const std::string data = random_bytes(size, 12);
    std::string expected = data;
    const std::int32_t id = open(path);
    io_test::counted<IUnknown> keeper;
    IFileIoSharedWrite* shared = nullptr;
    ASSERT_EQ(fs->QueryInterface(IID_IFileIoSharedWrite, reinterpret_cast<void**>(&shared)), S_OK);
    on_loop([&] {
        EXPECT_EQ(shared->WriteShared(id, data.data(), 0, packet, nullptr), E_INVALIDARG);
        for (std::uint64_t at = 0; at < size; at += packet) {
            // Every third packet is copied; the others stay in `data`.
            const HRESULT hr = (at / packet) % 3 == 2 ? write(id, at, data.substr(at, packet))
                                                      : shared->WriteShared(id, data.data() + at, at, packet, &keeper);
            ASSERT_EQ(hr, S_OK);
        }
        // A discarded shared range is let go of, then written again by copy.
        const range_record gone{5 * packet, packet};
        ASSERT_EQ(fs->DiscardRanges(id, 1, &gone), S_OK);
        std::fill_n(expected.begin() + 5 * packet, packet, 'd');
        ASSERT_EQ(write(id, 5 * packet, std::string(packet, 'd')), S_OK);
        ASSERT_EQ(fs->FlushFile(id), S_OK);
    });
    ASSERT_TRUE(reported(kind::write_done, id, ranges{{0, size}}));
    EXPECT_EQ(read_whole_file(path), expected);
    EXPECT_TRUE(sink.wait([&] { return keeper.refs() == 1; }));
    on_loop([&] { EXPECT_EQ(fs->ReleaseFile(id), S_OK); });
    shared->Release();
}

// A write is readable as soon as it is in the file, before a sync makes it
// durable; a load queued behind it then has nothing left to read.
TEST_F(FileIoSystem, AWriteIsReadableOnceInTheFileBeforeItIsDurable) {
    run_loop_thread();
    const std::string path = folder / "early.emule.qx";
    write_whole_file(path, std::string(65536, '\0'));
    syncs_to_hold = 1;
    const std::int32_t id = open(path);
    const std::string data = random_bytes(20000, 8);
    // The first sync waits at the gate: it started after the write.
    write_and_hold_sync(id, 1000, data);
    std::string got;
    EXPECT_EQ(read(id, 1000, 20000, got), 20000);
    EXPECT_EQ(got, data);
    EXPECT_EQ(read(id, 900, 200, got), 0);  // bytes before it were never written
    ASSERT_TRUE(reported(kind::read_done, id, ranges{{900, 200}}));
    EXPECT_TRUE(sink.of(kind::write_done, id).empty());
    // A load behind a queued write reads what that write put in the file;
    // a read failure injected there shows whether it read at all.
    kp_host_io::host_file_faults().fail_reads(path, 30000, 100);
    on_loop([&] {
        ASSERT_EQ(write(id, 30000, std::string(100, 'n')), S_OK);
        ASSERT_EQ(fs->NotifyRange(id, 30000, 100), S_OK);
    });
    ASSERT_TRUE(reported(kind::read_done, id, (ranges{{900, 200}, {30000, 100}})));
    EXPECT_TRUE(sink.of(kind::read_failed, id).empty());
    sync_gate.open();
    ASSERT_TRUE(reported(kind::write_done, id, ranges{{1000, 20000}}));
    on_loop([&] { EXPECT_EQ(fs->ReleaseFile(id), S_OK); });
}

// Random traffic against a model of the file's bytes: streams of packets
// that continue each other (several at once), stray and overlapping
// rewrites, writes longer than a run, discards, loads, flushes and a close
// and reopen, under a write cap far below the bytes written. A read answered
// at once must give the latest bytes written there, and the file at the end
// must hold them all.
TEST_F(FileIoSystem, RandomTrafficMatchesAModelOfTheLatestBytes) {
    struct trial {
        std::uint32_t seed;
        std::uint64_t cap;
    };
    for (const trial t : {trial{21, 300 * 1024}, trial{22, 2 << 20}, trial{23, 0}}) {
        SCOPED_TRACE(t.seed);
        loop.reset();
        use_write_cap(t.cap);
        run_loop_thread();
        constexpr std::uint64_t size = 3 << 20;
        const std::string path = folder / ("model" + std::to_string(t.seed) + ".emule.qx");
        write_whole_file(path, std::string(size, '\0'));
        std::string model(size, '\0');
        std::vector<bool> known(size, true);  // false: a discard left whatever was there
        const std::int32_t id = open(path);
        std::mt19937 generator(t.seed);
        const auto below = [&](std::uint64_t n) {
            return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(generator);
        };
        std::uint64_t cursors[6] = {};
        for (std::uint64_t i = 0; i < 6; ++i) cursors[i] = (10 + i) * 61440;
        std::uint64_t answered = 0;
        on_loop([&] {
            for (int op = 0; op < 6000; ++op) {
                const std::uint64_t pick = below(100);
                std::uint64_t at = 0;
                std::uint64_t length = 0;
                if (pick < 70) {  // a packet of a stream
                    std::uint64_t& cursor = cursors[below(6)];
                    // Mostly at the start of a block, so that streams grow into
                    // each other as blocks fetched side by side do.
                    if (cursor >= size - 1 || below(40) == 0)
                        cursor = below(4) == 0 ? below(size - 1) : below(size / 61440) * 61440;
                    at = cursor;
                    length = std::min<std::uint64_t>(1 + below(12000), size - at);
                    cursor += length;
                } else if (pick < 80) {  // a stray rewrite, maybe over a stream's next bytes
                    const std::uint64_t& cursor = cursors[below(6)];
                    at = below(40) == 0 ? below(size - 1)
                                        : std::min(size - 1, cursor + below(30000)) -
                                              below(std::min<std::uint64_t>(cursor + 1, 20000));
                    at = std::min(at, size - 1);
                    length = std::min<std::uint64_t>(1 + below(5000), size - at);
                } else if (pick < 82) {  // longer than half a run
                    at = below(size - 1);
                    length = std::min<std::uint64_t>(600000 + below(500000), size - at);
                } else if (pick < 92) {
                    const std::uint64_t start = below(size - 1);
                    const std::uint64_t count = std::min<std::uint64_t>(1 + below(100000), size - start);
                    std::string got(count, '\0');
                    std::int32_t result = -2;
                    ASSERT_EQ(fs->Read(id, got.data(), start, count, 7, &result), S_OK);
                    if (result > 0) {
                        ++answered;
                        ASSERT_EQ(static_cast<std::uint64_t>(result), count);
                        for (std::uint64_t i = 0; i < count; ++i) {
                            if (known[start + i] && got[i] != model[start + i]) {
                                FAIL() << "op " << op << ": byte " << start + i
                                       << " of a read answered at once is stale";
                            }
                        }
                    }
                    continue;
                } else if (pick < 94) {
                    const range_record discarded{below(size - 1), 1 + below(50000)};
                    const std::uint64_t end = std::min(size, discarded.start + discarded.length);
                    ASSERT_EQ(fs->DiscardRanges(id, 1, &discarded), S_OK);
                    for (std::uint64_t i = discarded.start; i < end; ++i) known[i] = false;
                    continue;
                } else if (pick < 99) {
                    ASSERT_EQ(fs->FlushFile(id), S_OK);
                    continue;
                } else {
                    ASSERT_EQ(fs->CloseFile(id), S_OK);
                    if (below(2) == 0) {  // a write while closed waits for the reopen
                        const std::uint64_t start = below(size - 100);
                        const std::string bytes = random_bytes(100, static_cast<std::uint32_t>(op));
                        ASSERT_EQ(write(id, start, bytes), S_OK);
                        model.replace(start, 100, bytes);
                        for (std::uint64_t i = start; i < start + 100; ++i) known[i] = true;
                    }
                    ASSERT_EQ(
                        fs->ReopenFile(id, static_cast<std::uint32_t>(path.size()), path.data(), 0, nullptr, 0, 1),
                        S_OK);
                    continue;
                }
                const std::string bytes = random_bytes(length, static_cast<std::uint32_t>(op) * 7919u + t.seed);
                ASSERT_EQ(write(id, at, bytes), S_OK);
                model.replace(at, length, bytes);
                for (std::uint64_t i = at; i < at + length; ++i) known[i] = true;
            }
            ASSERT_EQ(fs->CloseFile(id), S_OK);
        });
        const std::string on_disk = read_whole_file(path);
        ASSERT_EQ(on_disk.size(), size);
        for (std::uint64_t i = 0; i < size; ++i) {
            if (known[i] && on_disk[i] != model[i]) FAIL() << "byte " << i << " on disk is stale";
        }
        EXPECT_GT(answered, 0u);
        on_loop([&] { EXPECT_EQ(fs->ReleaseFile(id), S_OK); });
    }
}

TEST_F(FileIoSystem, AReadAnswersAtOnceWhenDurableAndLaterThroughTheSinkOtherwise) {
    run_loop_thread();
    const std::string path = folder / "resume.emule.qx";
    const std::string content = random_bytes(300000, 4);
    write_whole_file(path, content);
    // One worker stays in a sync of another file, so that the write below
    // stays queued behind this file's held sync instead of running on a
    // free worker before the read looks at it.
    syncs_to_hold = 2;
    hold_one_worker();
    const std::int32_t id = open(path, ranges{{0, 100000}});
    ASSERT_GE(id, 0);
    std::string got;

    // Durable (given as written at registration): at once.
    EXPECT_EQ(read(id, 1000, 5000, got), 5000);
    EXPECT_EQ(got, content.substr(1000, 5000));

    // Not known to be on disk: 0 now, then the range is loaded and
    // reported, and the next read has it.
    ranges loaded;
    for (const bool for_check : {false, true}) {
        const std::uint64_t at = for_check ? 250000 : 200000;
        EXPECT_EQ(read(id, at, 8192, got, for_check), 0);
        loaded.push_back(range_record{at, 8192});
        ASSERT_TRUE(reported(kind::read_done, id, loaded));
        EXPECT_EQ(read(id, at, 8192, got, for_check), 8192);
        EXPECT_EQ(got, content.substr(at, 8192));
    }

    // A read sees a write that is still on its way, through the same two
    // steps, before the write is reported durable: the sync at the gate
    // started before it, so only a later sync reports it.
    const std::string fresh(100, 'w');
    on_loop([&] {
        ASSERT_EQ(write(id, 2000, "flushed"), S_OK);
        ASSERT_EQ(fs->FlushFile(id), S_OK);
        ASSERT_EQ(write(id, 1000, fresh), S_OK);
        std::string now(100, '\0');
        std::int32_t result = -2;
        fs->Read(id, now.data(), 1000, 100, 0, &result);
        EXPECT_EQ(result, 0);
    });
    sync_gate.open();
    loaded.insert(loaded.begin(), range_record{1000, 100});
    ASSERT_TRUE(reported(kind::read_done, id, loaded));
    EXPECT_EQ(read(id, 1000, 100, got), 100);
    EXPECT_EQ(got, fresh);
    ASSERT_TRUE(reported(kind::write_done, id, ranges{{2000, 7}}));  // not the later write

    // A hint loads too.
    on_loop([&] { EXPECT_EQ(fs->NotifyRange(id, 290000, 10000), S_OK); });
    loaded.push_back(range_record{290000, 10000});
    ASSERT_TRUE(reported(kind::read_done, id, loaded));
    EXPECT_EQ(read(id, 290000, 10000, got), 10000);
    EXPECT_EQ(got, content.substr(290000));
    expect_delivered_later();

    // Reads that fail.
    EXPECT_EQ(read(id, 299990, 20, got), -1);  // past the end
    on_loop([&] {
        std::int32_t result = 5;
        char buffer[16];
        EXPECT_EQ(fs->Read(id + 100, buffer, 0, 16, 0, &result), E_INVALIDARG);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(fs->Read(id, buffer, 0, 0, 0, &result), E_INVALIDARG);
        EXPECT_EQ(fs->Read(id, nullptr, 0, 16, 0, &result), E_INVALIDARG);
        EXPECT_EQ(fs->NotifyRange(id, 299990, 20), E_INVALIDARG);
    });
}

// What a discard leaves of a queued write keeps the place where that write
// began; a write that then continues it reaches further from there than
// any write queued so far is long. A read of the newer bytes must still
// wait for them instead of answering with the older ones on disk.
TEST_F(FileIoSystem, AReadWaitsForAWriteThatContinuesWhatADiscardLeft) {
    run_loop_thread();
    const std::string path = folder / "continued.emule.qx";
    const std::string old_bytes = random_bytes(4000, 12);
    write_whole_file(path, old_bytes);
    syncs_to_hold = 2;
    hold_one_worker();
    const std::int32_t id = open(path, ranges{{0, 4000}});
    // The other worker waits in this file's sync: what is queued now stays.
    write_and_hold_sync(id, 3999, old_bytes.substr(3999));
    const std::string newer = random_bytes(1800, 13);
    on_loop([&] {
        ASSERT_EQ(write(id, 0, newer.substr(0, 1000)), S_OK);
        const range_record discarded{0, 900};
        ASSERT_EQ(fs->DiscardRanges(id, 1, &discarded), S_OK);
        ASSERT_EQ(write(id, 1000, newer.substr(1000)), S_OK);
    });
    std::string got;
    EXPECT_EQ(read(id, 1700, 100, got), 0) << (got == old_bytes.substr(1700, 100) ? "the older bytes" : "other bytes");
    sync_gate.open();
    ASSERT_TRUE(reported(kind::read_done, id, ranges{{1700, 100}}));
    EXPECT_EQ(read(id, 1700, 100, got), 100);
    EXPECT_EQ(got, newer.substr(1700));
    on_loop([&] { EXPECT_EQ(fs->ReleaseFile(id), S_OK); });
}

TEST_F(FileIoSystem, AReadWaitsExactlyForTheQueuedWritesThatOverlapIt) {
    run_loop_thread();
    const std::string path = folder / "overlap.emule.qx";
    write_whole_file(path, random_bytes(100000, 6));
    syncs_to_hold = 2;
    hold_one_worker();
    const std::int32_t id = open(path, ranges{{0, 100000}});
    ASSERT_GE(id, 0);
    struct read_case {
        std::uint64_t start;
        std::uint64_t length;
        bool at_once;
    };
    // Queued behind the held sync, with no worker free: a long write
    // [10000, 60000) and a short one [70000, 70100), over bytes that are
    // durable.
    const read_case cases[] = {
        {0, 10, true},      {9999, 2, false},  {20000, 100, false}, {59999, 2, false},    {60000, 10, true},
        {69990, 20, false}, {70099, 1, false}, {70100, 10, true},   {5000, 90000, false}, {99000, 1000, true},
    };
    write_and_hold_sync(id, 2000, "flushed");
    on_loop([&] {
        ASSERT_EQ(write(id, 10000, std::string(50000, 'l')), S_OK);
        ASSERT_EQ(write(id, 70000, std::string(100, 's')), S_OK);
        for (const read_case& c : cases) {
            std::string buffer(c.length, '\0');
            std::int32_t result = -2;
            fs->Read(id, buffer.data(), c.start, c.length, 0, &result);
            EXPECT_EQ(result, c.at_once ? static_cast<std::int32_t>(c.length) : 0) << "read at " << c.start;
        }
    });
    sync_gate.open();
}

TEST_F(FileIoSystem, DiscardCancelsQueuedWritesOfItsRanges) {
    run_loop_thread();
    const std::string path = folder / "repair.emule.qx";
    write_whole_file(path, std::string(65536, '\0'));
    // Both workers wait at the gate, one in this file's first sync, so the
    // writes behind it stay queued.
    syncs_to_hold = 2;
    hold_one_worker();
    const std::int32_t id = open(path);
    write_and_hold_sync(id, 0, std::string(4096, 'a'));
    on_loop([&] {
        ASSERT_EQ(write(id, 8192, std::string(4096, 'b')), S_OK);
        ASSERT_EQ(write(id, 16384, std::string(4096, 'c')), S_OK);
        const ranges discarded = {{8192, 4096}, {18432, 1024}};
        ASSERT_EQ(fs->DiscardRanges(id, 2, discarded.data()), S_OK);
    });
    sync_gate.open();
    ASSERT_TRUE(reported(kind::write_done, id, ranges{{0, 4096}}));
    on_loop([&] { ASSERT_EQ(fs->FlushFile(id), S_OK); });
    ASSERT_TRUE(reported(kind::write_done, id, (ranges{{0, 4096}, {16384, 2048}, {19456, 1024}})));
    on_loop([&] { ASSERT_EQ(fs->CloseFile(id), S_OK); });

    std::string expected(65536, '\0');
    expected.replace(0, 4096, std::string(4096, 'a'));
    expected.replace(16384, 2048, std::string(2048, 'c'));
    expected.replace(19456, 1024, std::string(1024, 'c'));
    EXPECT_EQ(read_whole_file(path), expected);
    for (const auto& e : sink.of(kind::write_done, id)) {
        for (const auto& r : e.where) EXPECT_FALSE(r.start < 12288 && r.start + r.length > 8192);
    }
}

TEST_F(FileIoSystem, ADiscardMayEmptyTheQueueOfAFileThatWaitsForAWorker) {
    run_loop_thread();
    // Both workers wait at the gate inside a sync of files of their own.
    syncs_to_hold = 2;
    std::vector<std::int32_t> busy;
    for (const char* name : {"one.bin", "two.bin"}) {
        write_whole_file(folder / name, std::string(16, '\0'));
        busy.push_back(open(folder / name));
    }
    const std::string path = folder / "waiting.bin";
    write_whole_file(path, std::string(16, '\0'));
    const std::int32_t id = open(path);
    on_loop([&] {
        for (const std::int32_t b : busy) {
            ASSERT_EQ(write(b, 0, "busy"), S_OK);
            ASSERT_EQ(fs->FlushFile(b), S_OK);
        }
    });
    ASSERT_TRUE(all_held.wait());
    on_loop([&] {
        ASSERT_EQ(write(id, 0, "gone"), S_OK);  // queued, no worker free
        const range_record all{0, 16};
        ASSERT_EQ(fs->DiscardRanges(id, 1, &all), S_OK);
    });
    sync_gate.open();
    for (const std::int32_t b : busy) ASSERT_TRUE(reported(kind::write_done, b, ranges{{0, 4}}));
    on_loop([&] { ASSERT_EQ(fs->CloseFile(id), S_OK); });
    EXPECT_EQ(read_whole_file(path), std::string(16, '\0'));
    EXPECT_TRUE(sink.of(kind::write_done, id).empty());
}

TEST_F(FileIoSystem, ReleaseDropsTheSinkBeforeItReturns) {
    // The test thread is the loop: nothing is delivered until it polls.
    // Both workers first wait in syncs of files of their own, so that this
    // file's write stays queued and the read waits for it.
    syncs_to_hold = 2;
    std::int32_t spares[2] = {};
    for (int i = 0; i < 2; ++i) {
        const std::string spare = folder / ("held_" + std::to_string(i) + ".bin");
        write_whole_file(spare, std::string(16, '\0'));
        spares[i] = open(spare);
        ASSERT_GE(spares[i], 0);
        ASSERT_EQ(write(spares[i], 0, "hold"), S_OK);
        ASSERT_EQ(fs->FlushFile(spares[i]), S_OK);
    }
    ASSERT_TRUE(all_held.wait());
    const std::string path = folder / "done.bin";
    write_whole_file(path, std::string(8192, '\0'));
    const ULONG refs = sink.refs();
    const std::int32_t id = open(path);
    ASSERT_GE(id, 0);
    EXPECT_EQ(sink.refs(), refs + 1);
    ASSERT_EQ(write(id, 0, std::string(8192, 'z')), S_OK);
    ASSERT_EQ(fs->FlushFile(id), S_OK);
    std::string buffer(16, '\0');
    std::int32_t result = 0;
    ASSERT_EQ(fs->Read(id, buffer.data(), 0, 16, 0, &result), S_OK);
    EXPECT_EQ(result, 0);  // a load is on its way too
    sync_gate.open();
    for (const std::int32_t spare : spares) ASSERT_EQ(fs->ReleaseFile(spare), S_OK);
    ASSERT_EQ(fs->ReleaseFile(id), S_OK);
    EXPECT_EQ(sink.refs(), refs - 2);
    EXPECT_EQ(files->registered_files(), 0u);
    EXPECT_EQ(read_whole_file(path), std::string(8192, 'z'));  // written out first
    io.poll();
    EXPECT_TRUE(sink.events().empty());
    EXPECT_EQ(fs->ReleaseFile(id), E_INVALIDARG);
    EXPECT_EQ(fs->Write(id, "x", 0, 1), E_INVALIDARG);
}

TEST_F(FileIoSystem, AFileReleasedByAnEarlierCallOfTheSameTurnGetsNothingMore) {
    // Two files of one sink: one fails, the other has a write done. Both
    // reports wait for the same turn (CloseFile returns once a file's jobs
    // have run); the sink releases the second file when it hears of the
    // first one's error, which comes first.
    const std::string bad = folder / "bad.bin";
    const std::string good = folder / "good.bin";
    write_whole_file(bad, std::string(4096, '\0'));
    write_whole_file(good, std::string(4096, '\0'));
    kp_host_io::host_file_faults().fail_writes(bad, 1117);
    const std::int32_t bad_id = open(bad);
    const std::int32_t good_id = open(good);
    sink.reaction = [this, good_id](const event& e) {
        if (e.what == kind::file_error) {
            EXPECT_EQ(fs->ReleaseFile(good_id), S_OK);
        }
    };
    ASSERT_EQ(write(bad_id, 0, "x"), S_OK);
    ASSERT_EQ(write(good_id, 0, "y"), S_OK);
    ASSERT_EQ(fs->FlushFile(good_id), S_OK);
    ASSERT_EQ(fs->CloseFile(bad_id), S_OK);
    ASSERT_EQ(fs->CloseFile(good_id), S_OK);
    io.poll();
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].what, kind::file_error);
    EXPECT_EQ(events[0].file_id, bad_id);
    EXPECT_EQ(events[0].code, 1117u);
    EXPECT_EQ(read_whole_file(good).substr(0, 1), "y");  // written, not reported
}

TEST_F(FileIoSystem, AWriteIsReportedOnlyAfterItsBytesAreSynced) {
    run_loop_thread();
    const std::string path = folder / "durable.bin";
    write_whole_file(path, std::string(16384, '\0'));
    const std::string data = random_bytes(12288, 5);
    auto seen = std::make_shared<journal>();
    sync_hook = [seen, path, data](int) {
        // What another reader sees at that moment: the writes are in the file.
        seen->add(read_whole_file(path).substr(0, 12288) == data ? "sync after the writes" : "sync too early");
        return seen->fail_next ? EIO : 0;
    };
    sink.reaction = [seen](const event& e) {
        seen->add(e.what == kind::write_done ? "write done" : "error " + std::to_string(e.code));
    };
    const std::int32_t id = open(path);
    on_loop([&] {
        for (std::uint64_t at = 0; at < 12288; at += 4096) ASSERT_EQ(write(id, at, data.substr(at, 4096)), S_OK);
        ASSERT_EQ(fs->FlushFile(id), S_OK);
    });
    ASSERT_TRUE(reported(kind::write_done, id, ranges{{0, 12288}}));
    ASSERT_EQ(sink.of(kind::write_done, id).size(), 1u);  // one report for the flush

    // A sync that fails reports the error and never the write.
    seen->fail_next = true;
    on_loop([&] {
        ASSERT_EQ(write(id, 12288, std::string(4096, 'q')), S_OK);
        ASSERT_EQ(fs->FlushFile(id), S_OK);
    });
    ASSERT_TRUE(sink.wait([&] { return !sink.of(kind::file_error, id).empty(); }));
    on_loop([&] {
        EXPECT_EQ(fs->QueryFile(id), S_FALSE);
        EXPECT_EQ(write(id, 0, "x"), E_FAIL);
        EXPECT_EQ(fs->FlushFile(id), S_OK);
    });
    on_loop([] {});
    EXPECT_EQ(seen->read(),
              (std::vector<std::string>{"sync after the writes", "write done", "sync after the writes", "error 1117"}));
    EXPECT_EQ(sink.reported(kind::write_done, id), (ranges{{0, 12288}}));
}

TEST_F(FileIoSystem, WritesGoOnWhileASyncWaitsForTheDiskAndTheNextSyncReportsThem) {
    run_loop_thread();
    const std::string path = folder / "busy_disk.bin";
    write_whole_file(path, std::string(16384, '\0'));
    syncs_to_hold = 1;
    const std::int32_t id = open(path);
    // Reports that are ready together are delivered together, so the second
    // sync ends only once the first one's report is out.
    sync_hook = [&](int) {
        if (sync_calls.load() == 2) sink.wait([&] { return !sink.of(kind::write_done, id).empty(); });
        return 0;
    };
    write_and_hold_sync(id, 0, std::string(4096, 'a'));
    // The sync waits at the gate; a later write reaches the file meanwhile.
    on_loop([&] {
        ASSERT_EQ(write(id, 8192, std::string(4096, 'b')), S_OK);
        ASSERT_EQ(fs->FlushFile(id), S_OK);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read_whole_file(path).substr(8192, 4096) != std::string(4096, 'b') &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(read_whole_file(path).substr(8192, 4096), std::string(4096, 'b'));
    EXPECT_EQ(sync_calls.load(), 1);  // the second sync waits for the first
    EXPECT_TRUE(sink.of(kind::write_done, id).empty());
    sync_gate.open();
    // Each sync reports what was written before it started, in order.
    ASSERT_TRUE(reported(kind::write_done, id, (ranges{{0, 4096}, {8192, 4096}})));
    const auto reports = sink.of(kind::write_done, id);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].where, (ranges{{0, 4096}}));
    EXPECT_EQ(reports[1].where, (ranges{{8192, 4096}}));
    on_loop([&] { EXPECT_EQ(fs->ReleaseFile(id), S_OK); });
}

TEST_F(FileIoSystem, UnflushedWritesAreSyncedAndReportedTogetherAfterTheInterval) {
    run_loop_thread();
    const std::string path = folder / "interval.bin";
    write_whole_file(path, std::string(65536, '\0'));
    const std::int32_t id = open(path);
    on_loop([&] {
        ASSERT_EQ(write(id, 0, std::string(1000, '1')), S_OK);
        ASSERT_EQ(write(id, 1000, std::string(1000, '2')), S_OK);
        ASSERT_EQ(write(id, 40000, std::string(1000, '3')), S_OK);
    });
    io.advance_ms(999);
    EXPECT_EQ(syncs.load(), 0);  // no sync was asked for yet
    EXPECT_TRUE(sink.events().empty());
    io.advance_ms(1);
    ASSERT_TRUE(reported(kind::write_done, id, (ranges{{0, 2000}, {40000, 1000}})));
    const auto reports = sink.of(kind::write_done, id);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].where, (ranges{{0, 2000}, {40000, 1000}}));
    EXPECT_EQ(syncs.load(), 1);
}

TEST_F(FileIoSystem, SyncNowReportsTheWritesWithoutWaitingForTheInterval) {
    run_loop_thread();
    const std::string path = folder / "sync_now.bin";
    write_whole_file(path, std::string(65536, '\0'));
    const std::int32_t id = open(path);
    on_loop([&] {
        ASSERT_EQ(write(id, 0, std::string(1000, '1')), S_OK);
        ASSERT_EQ(write(id, 40000, std::string(1000, '3')), S_OK);
        files->sync_now();
    });
    // The clock does not move: the sync came from sync_now alone.
    ASSERT_TRUE(reported(kind::write_done, id, (ranges{{0, 1000}, {40000, 1000}})));
    EXPECT_EQ(syncs.load(), 1);
    on_loop([&] { files->sync_now(); });  // nothing written since: no sync
    io.advance_ms(1000);
    EXPECT_EQ(syncs.load(), 1);
}

TEST_F(FileIoSystem, InjectedFaultsAreReportedWithTheirCodes) {
    run_loop_thread();
    auto& faults = kp_host_io::host_file_faults();

    // A write that fails, and a disk that fills up: the file's error with
    // its code, and none of the later writes reach the disk.
    struct write_case {
        const char* name;
        std::function<void(const std::string& path)> inject;
        std::uint32_t code;
        std::string on_disk;  // the first 8 bytes afterwards
    };
    const std::vector<write_case> cases = {
        {"denied", [&](const std::string& p) { faults.fail_writes(p, 5); }, 5, std::string(8, '\0')},
        {"full", [&](const std::string&) { faults.limit_free_space(4); }, 112, "abcd" + std::string(4, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / c.name;
        write_whole_file(path, std::string(64, '\0'));
        const std::int32_t id = open(path);
        c.inject(path);
        on_loop([&] {
            ASSERT_EQ(write(id, 0, "abcd"), S_OK);
            // Refused once the worker has met the fault. Not next to the
            // first, so that it does not join it in one write.
            const HRESULT second = write(id, 8, "efgh");
            EXPECT_TRUE(second == S_OK || second == E_FAIL);
            ASSERT_EQ(fs->FlushFile(id), S_OK);
        });
        ASSERT_TRUE(sink.wait([&] { return !sink.of(kind::file_error, id).empty(); }));
        on_loop([&] { ASSERT_EQ(fs->CloseFile(id), S_OK); });
        const auto errors = sink.of(kind::file_error, id);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code, c.code);
        EXPECT_TRUE(sink.of(kind::write_done, id).empty());
        EXPECT_EQ(read_whole_file(path).substr(0, 8), c.on_disk);
        faults.clear();
    }

    // Reads that fail as a failing disk does: -1 at once for a durable range,
    // a failed load for one that is not.
    const std::string path = folder / "bad_sector.bin";
    write_whole_file(path, std::string(65536, 'r'));
    const std::int32_t id = open(path, ranges{{0, 32768}});
    faults.fail_reads(path, 4096, 4096);
    std::string got;
    EXPECT_EQ(read(id, 4000, 200, got), -1);
    EXPECT_EQ(read(id, 0, 4096, got), 4096);  // next to the bad range
    EXPECT_EQ(read(id, 40000, 100, got), 0);
    ASSERT_TRUE(reported(kind::read_done, id, ranges{{40000, 100}}));
    faults.fail_reads(path, 50000, 10);
    EXPECT_EQ(read(id, 49000, 2000, got), 0);
    ASSERT_TRUE(reported(kind::read_failed, id, ranges{{49000, 2000}}));
    expect_delivered_later();

    // Creation codes, through the asynchronous I/O service's creation.
    struct creation_case {
        const char* name;
        std::function<void(const std::string& path)> inject;
        std::uint32_t code;
    };
    const std::vector<creation_case> creations = {
        {"disk full", [&](const std::string& p) { faults.fail_creation(p, 112); }, 112},
        {"not ready", [&](const std::string& p) { faults.fail_creation(p, 21); }, 21},
        {"no room", [&](const std::string&) { faults.limit_free_space(4095); }, 112},
        {"room", [&](const std::string&) { faults.limit_free_space(4096); }, 0},
    };
    for (const auto& c : creations) {
        SCOPED_TRACE(c.name);
        const std::string created = folder / (std::string(c.name) + ".emule.qx");
        c.inject(created);
        operation_sink creation;
        latch done;
        creation.reaction = [&](IAsynIoOperation*) { done.fire(); };
        held<IAsynIoOperation> op;
        io_test::make_operation(io.service(), &creation, 0, op);
        on_loop([&] {
            ASSERT_EQ(
                io.service()->CreateFile(op.get(), 4096, static_cast<std::uint32_t>(created.size()), created.data()),
                S_OK);
        });
        ASSERT_TRUE(done.wait());
        on_loop([] {});  // the completion call has returned: the sink may go
        ASSERT_EQ(creation.completions.size(), 1u);
        EXPECT_EQ(creation.completions[0].error, c.code);
        EXPECT_EQ(::access(created.c_str(), F_OK) == 0, c.code == 0);
        faults.clear();
    }
}

TEST_F(FileIoSystem, CloseWritesOutSoTheFileCanMoveAndReopenFollowsIt) {
    run_loop_thread();
    const std::string temp = folder / "film.mkv.emule.qx";
    const std::string final_path = folder / "film.mkv";
    const std::string data = random_bytes(50000, 6);
    write_whole_file(temp, std::string(50000, '\0'));
    const std::int32_t id = open(temp);
    on_loop([&] {
        ASSERT_EQ(write(id, 0, data.substr(0, 30000)), S_OK);
        ASSERT_EQ(fs->CloseFile(id), S_OK);
        // On disk as soon as CloseFile returns, before any report.
        EXPECT_EQ(read_whole_file(temp).substr(0, 30000), data.substr(0, 30000));
        std::string buffer(10, '\0');
        std::int32_t result = 0;
        EXPECT_EQ(fs->Read(id, buffer.data(), 0, 10, 0, &result), S_OK);
        EXPECT_EQ(result, -1);  // no open file now
        // A write while the file is closed waits for the new path.
        ASSERT_EQ(write(id, 30000, data.substr(30000)), S_OK);
        ASSERT_EQ(std::rename(temp.c_str(), final_path.c_str()), 0);
        const ranges on_disk = {{0, 30000}};
        ASSERT_EQ(fs->ReopenFile(id, static_cast<std::uint32_t>(final_path.size()), final_path.data(), 1,
                                 on_disk.data(), 0, 1),
                  S_OK);
        ASSERT_EQ(fs->FlushFile(id), S_OK);
    });
    ASSERT_TRUE(reported(kind::write_done, id, ranges{{0, 50000}}));
    EXPECT_EQ(read_whole_file(final_path), data);
    std::string got;
    EXPECT_EQ(read(id, 0, 50000, got), 50000);
    EXPECT_EQ(got, data);

    // A path that cannot be opened leaves the id registered without a file.
    const std::string gone = folder / "gone.mkv";
    on_loop([&] {
        EXPECT_LT(fs->ReopenFile(id, static_cast<std::uint32_t>(gone.size()), gone.data(), 0, nullptr, 0, 1), 0);
        EXPECT_EQ(fs->QueryFile(id), S_OK);
        EXPECT_EQ(fs->ReleaseFile(id), S_OK);
    });
    expect_delivered_later();
}

TEST_F(FileIoSystem, RegistrationRefusesWhatItCannotUse) {
    const std::string plain = folder / "plain.bin";
    write_whole_file(plain, std::string(100, 'p'));
    const std::string link = folder / "link.bin";
    ASSERT_EQ(::symlink(plain.c_str(), link.c_str()), 0);
    const std::string fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string nul_path = plain + std::string(1, '\0') + "x";

    struct open_case {
        const char* name;
        std::string path;
        ranges written;
        HRESULT expected;
    };
    const std::vector<open_case> cases = {
        {"missing", folder / "missing.bin", {}, static_cast<HRESULT>(0x80070002u)},
        {"folder", folder.path(), {}, static_cast<HRESULT>(0x80070005u)},
        {"symbolic link", link, {}, static_cast<HRESULT>(0x80070781u)},
        {"fifo", fifo, {}, static_cast<HRESULT>(0x80070005u)},
        {"empty path", "", {}, E_INVALIDARG},
        {"path with a NUL", nul_path, {}, E_INVALIDARG},
        {"overlapping ranges", plain, {{0, 10}, {5, 10}}, E_INVALIDARG},
        {"empty range", plain, {{0, 0}}, E_INVALIDARG},
        {"plain file", plain, {{0, 10}, {90, 1000}}, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HRESULT result = S_OK;
        const std::int32_t id = open(c.path, c.written, &result);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(id >= 0, c.expected == S_OK);
        if (id >= 0) {
            std::string got;
            EXPECT_EQ(read(id, 90, 10, got), 10);                 // the given range was cut to the file's size
            EXPECT_EQ(fs->Write(id, "x", 100, 1), E_INVALIDARG);  // past the registered size
            EXPECT_EQ(fs->QueryFile(id), S_OK);
            EXPECT_EQ(fs->SetFileValue1(id, 3), S_OK);
            EXPECT_EQ(fs->ReleaseFile(id), S_OK);
        }
    }
    std::int32_t id = 5;
    EXPECT_EQ(fs->OpenFile(nullptr, 1, 4, "/tmp", 0, nullptr, 0, 0, &id), E_INVALIDARG);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(fs->OpenCreatedFile(&sink, std::uint64_t{1} << 63, &id), E_INVALIDARG);
    for (const std::int32_t unknown : {-1, 0, 77}) {
        EXPECT_EQ(fs->CloseFile(unknown), E_INVALIDARG);
        EXPECT_EQ(fs->FlushFile(unknown), E_INVALIDARG);
        EXPECT_EQ(fs->QueryFile(unknown), E_INVALIDARG);
        EXPECT_EQ(fs->DiscardRanges(unknown, 0, nullptr), E_INVALIDARG);
        EXPECT_EQ(fs->SetFileValue2(unknown, 1), E_INVALIDARG);
    }
    EXPECT_EQ(fs->reserved_8(), E_NOTIMPL);
    EXPECT_EQ(files->registered_files(), 0u);
}

TEST_F(FileIoSystem, TheFaceRefusesEverythingOnceTheServiceIsGone) {
    const std::string path = folder / "late.bin";
    write_whole_file(path, std::string(10, '\0'));
    const std::int32_t id = open(path);
    ASSERT_EQ(write(id, 0, "late"), S_OK);
    const ULONG refs = sink.refs();
    fs->AddRef();
    files.reset();  // writes out what is queued and lets go of the sink
    EXPECT_EQ(sink.refs(), refs - 1);
    EXPECT_EQ(read_whole_file(path).substr(0, 4), "late");
    EXPECT_EQ(fs->Write(id, "x", 0, 1), E_UNEXPECTED);
    EXPECT_EQ(fs->QueryFile(id), E_UNEXPECTED);
    io.poll();
    EXPECT_TRUE(sink.events().empty());
    fs->Release();
}

}  // namespace
