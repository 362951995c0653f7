#include "platform/compress/compress_pool.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// The room an upload block is compressed into.
constexpr std::size_t capacity = 737280;

// Text-like lines with a random byte now and then, of `length` bytes.
bytes block_of(std::size_t length, unsigned seed) {
    std::mt19937 random(seed);
    bytes out(length);
    for (std::size_t i = 0; i < length; ++i)
        out[i] = random() % 7 == 0 ? static_cast<std::uint8_t>(random())
                                   : static_cast<std::uint8_t>("line of text\n"[i % 13]);
    return out;
}

bytes inline_compress(const bytes& in) {
    bytes out(capacity);
    uLongf length = capacity;
    EXPECT_EQ(compress2(out.data(), &length, in.data(), static_cast<uLong>(in.size()), 9), Z_OK);
    out.resize(length);
    return out;
}

// What the done calls hand back, and a bounded wait for them.
class results {
public:
    compress_done done() {
        return [this](std::uint64_t job, compress_result&& r) {
            std::lock_guard<std::mutex> lock(_mutex);
            _by_job[job] = std::move(r);
            _changed.notify_all();
        };
    }
    bool wait_for(std::size_t count) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(60), [&] { return _by_job.size() >= count; });
    }
    std::map<std::uint64_t, compress_result> taken() {
        std::lock_guard<std::mutex> lock(_mutex);
        return std::move(_by_job);
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::map<std::uint64_t, compress_result> _by_job;
};

// A gate that a done call waits at until the test opens it (or a minute
// has passed, so that a failed test still ends).
class gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = true;
        _changed.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(_mutex);
        _reached = true;
        _changed.notify_all();
        _changed.wait_for(lock, std::chrono::seconds(60), [&] { return _open; });
    }
    bool wait_reached() {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(60), [&] { return _reached; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
    bool _reached = false;
};

// Blocks of six connections, of the sizes an upload sends, come back the
// same byte for byte as compress2 level 9 done inline, with their inputs.
TEST(compress_pool, results_are_those_of_compress2_inline) {
    results got;
    std::map<std::uint64_t, bytes> inputs;
    {
        compress_pool pool(4, 64);
        const std::size_t sizes[] = {1, 100, 8192, 61440, 184320, 12345};
        for (unsigned connection = 0; connection < 6; ++connection)
            for (unsigned block = 0; block < 6; ++block) {
                const std::uint64_t job = connection * 100 + block + 1;
                inputs[job] = block_of(sizes[(connection + block) % 6], static_cast<unsigned>(job));
                ASSERT_TRUE(pool.submit(job, connection, bytes(inputs[job]), 9, capacity, got.done()));
            }
        ASSERT_TRUE(got.wait_for(inputs.size()));
    }
    auto taken = got.taken();
    ASSERT_EQ(taken.size(), inputs.size());
    for (auto& [job, in] : inputs) {
        SCOPED_TRACE(job);
        const compress_result& r = taken[job];
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.compressed, inline_compress(in));
        EXPECT_EQ(r.input, in);
    }
}

// A block that does not fit the room fails as compress2 does, its input
// handed back for a plain send.
TEST(compress_pool, a_block_that_does_not_fit_fails_with_its_input) {
    results got;
    std::mt19937 random(5);
    bytes noise(10000);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    {
        compress_pool pool(1, 4);
        ASSERT_TRUE(pool.submit(7, 7, bytes(noise), 9, 100, got.done()));
        ASSERT_TRUE(got.wait_for(1));
    }
    auto taken = got.taken();
    EXPECT_FALSE(taken[7].ok);
    EXPECT_TRUE(taken[7].compressed.empty());
    EXPECT_EQ(taken[7].input, noise);
}

// Four workers hold four jobs at once: each done call waits until all four
// have begun, which one worker alone could never reach.
TEST(compress_pool, jobs_of_several_connections_run_in_parallel) {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool all_met = true;
    {
        compress_pool pool(4, 64);
        for (std::uint64_t job = 1; job <= 4; ++job)
            ASSERT_TRUE(
                pool.submit(job, job, block_of(61440, static_cast<unsigned>(job)), 9, capacity,
                            [&](std::uint64_t, compress_result&&) {
                                std::unique_lock<std::mutex> lock(mutex);
                                ++inside;
                                changed.notify_all();
                                if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return inside >= 4; }))
                                    all_met = false;
                            }));
    }
    EXPECT_EQ(inside, 4);
    EXPECT_TRUE(all_met);
}

// With the one worker held in a done call: the pool takes jobs up to its
// bound and refuses the next; a cancelled waiting job never reaches its done
// call, the others do, and the pool is empty after. The room callback comes
// once after the refusal, when the cancelled job leaves.
TEST(compress_pool, the_queue_is_bounded_and_a_cancelled_job_is_dropped) {
    gate held;
    results got;
    std::set<std::uint64_t> done_jobs;
    std::mutex mutex;
    std::atomic<int> room_calls{0};
    compress_pool pool(1, 3);
    pool.set_room_callback([&] { ++room_calls; });
    ASSERT_TRUE(pool.submit(1, 1, block_of(1000, 1), 9, capacity, [&](std::uint64_t job, compress_result&&) {
        held.pass();
        std::lock_guard<std::mutex> lock(mutex);
        done_jobs.insert(job);
    }));
    ASSERT_TRUE(held.wait_reached());
    auto record = [&](std::uint64_t job, compress_result&&) {
        std::lock_guard<std::mutex> lock(mutex);
        done_jobs.insert(job);
    };
    ASSERT_TRUE(pool.submit(2, 2, block_of(1000, 2), 9, capacity, record));
    ASSERT_TRUE(pool.submit(3, 3, block_of(1000, 3), 9, capacity, record));
    EXPECT_FALSE(pool.submit(4, 4, block_of(1000, 4), 9, capacity, record)) << "past the bound";
    EXPECT_EQ(pool.jobs(), 3u);
    EXPECT_EQ(room_calls.load(), 0);
    pool.cancel(2);
    EXPECT_EQ(pool.jobs(), 2u);
    EXPECT_EQ(room_calls.load(), 1) << "room again after the refusal";
    ASSERT_TRUE(pool.submit(5, 5, block_of(1000, 5), 9, capacity, got.done()));
    held.open();
    ASSERT_TRUE(got.wait_for(1));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(done_jobs, (std::set<std::uint64_t>{1, 3}));
    }
    EXPECT_EQ(got.taken().count(5), 1u);
    EXPECT_EQ(room_calls.load(), 1) << "no refusal since";
}

// The jobs of one strand run one at a time, in order: with job 1 of strand
// 1 held in its done call, the free worker passes over job 2 (strand 1, the
// oldest waiting) and compresses job 3 of strand 2; job 2 follows job 1.
TEST(compress_pool, a_strand_runs_its_jobs_one_at_a_time_in_order) {
    gate held;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint64_t> order;
    auto record = [&](std::uint64_t job, compress_result&&) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(job);
        changed.notify_all();
    };
    auto seen = [&](std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return order.size() >= count; });
    };
    compress_pool pool(2, 8);
    ASSERT_TRUE(pool.submit(1, 1, block_of(1000, 1), 9, capacity, [&](std::uint64_t job, compress_result&& r) {
        held.pass();
        record(job, std::move(r));
    }));
    ASSERT_TRUE(held.wait_reached());
    ASSERT_TRUE(pool.submit(2, 1, block_of(1000, 2), 9, capacity, record));
    ASSERT_TRUE(pool.submit(3, 2, block_of(1000, 3), 9, capacity, record));
    ASSERT_TRUE(seen(1));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(order, (std::vector<std::uint64_t>{3})) << "job 2 waits for job 1 of its strand";
    }
    held.open();
    ASSERT_TRUE(seen(3));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 1, 2}));
}

}  // namespace
