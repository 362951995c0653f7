// A pool of worker threads that compresses blocks with zlib's compress2.
//
//   compress_pool& pool = compress_pool::shared();   // started at first use
//   pool.submit(job, strand, std::move(bytes), level, capacity, done);
//   ...                                              // later, on a worker:
//   done(job, std::move(result));
//
// - submit queues a copy-free job (the bytes move in) and returns at once;
//   false when the pool already holds `max_jobs` jobs (waiting, being
//   compressed, or in their done call): the bytes stay with the caller, which
//   may compress them itself or keep them until the pool has room again: the
//   room callback (set_room_callback) is called once after a refused submit,
//   as soon as a job has left the pool, on the thread where it left (a worker
//   after the job's done call, or the caller of cancel), outside the pool's
//   lock. It must be short and must not call into the pool.
//   The job ids are the caller's; the pool only hands them back.
// - A worker compresses the job as compress2(out, &length, bytes, size,
//   level) into an output of `capacity` bytes would, so the result is the
//   same byte for byte as an inline call; then it calls `done` on the worker
//   thread with the job id, the outcome (ok false when compress2 failed:
//   compressed is then empty) and the input bytes handed back. `done` must be
//   short and must not call into the pool (it posts the result to the thread
//   that wants it).
// - cancel(job) drops a job that waits (its done is never called) and marks
//   a job being compressed so that its done is not called; a done call that
//   has already begun runs to its end.
// - Jobs are taken oldest first by up to `workers` threads, skipping a job
//   whose strand (the caller's key: one per connection) already has a job
//   on a worker. So the jobs of one strand compress one at a time, in the
//   order they were submitted, and a caller may hand over several blocks
//   ahead without taking more than one core; blocks of different strands
//   compress in parallel.
// - The shared pool has at most compress_pool_max_workers threads (fewer on
//   a smaller machine) and compress_pool_max_jobs jobs; it is joined when the
//   process exits or the library is unloaded, after the jobs still queued
//   are compressed. A pool being destroyed refuses new jobs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

inline constexpr unsigned compress_pool_max_workers = 8;
inline constexpr std::size_t compress_pool_max_jobs = 64;

struct compress_result {
    bool ok = false;
    std::vector<std::uint8_t> compressed;
    std::vector<std::uint8_t> input;
};

using compress_done = std::function<void(std::uint64_t job, compress_result&& result)>;

class compress_pool {
public:
    // A pool of `workers` threads (at least one) holding at most `max_jobs`
    // jobs.
    compress_pool(unsigned workers, std::size_t max_jobs);
    // Compresses what is queued, then joins the workers.
    ~compress_pool();
    compress_pool(const compress_pool&) = delete;
    compress_pool& operator=(const compress_pool&) = delete;

    // The process-wide pool.
    static compress_pool& shared();

    bool submit(std::uint64_t job, std::uint64_t strand, std::vector<std::uint8_t>&& bytes, int level,
                std::size_t capacity, compress_done done);
    void cancel(std::uint64_t job);
    void set_room_callback(std::function<void()> callback);

    // Jobs held now (waiting, being compressed or in their done call).
    std::size_t jobs() const;

private:
    struct job_entry {
        std::uint64_t id = 0;
        std::uint64_t strand = 0;
        std::vector<std::uint8_t> bytes;
        int level = 0;
        std::size_t capacity = 0;
        compress_done done;
    };

    void run();
    // One job fewer held; the room callback to call, when one is due. Under
    // the mutex.
    std::function<void()> release_one();
    // The oldest waiting job whose strand has no job on a worker; end() when
    // none. Under the mutex.
    std::deque<job_entry>::iterator next_runnable();

    const std::size_t _max_jobs;
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<job_entry> _waiting;
    // Ids of the jobs on a worker and their strands, and the ids of those of
    // them cancelled.
    std::vector<std::uint64_t> _running;
    std::vector<std::uint64_t> _running_strands;
    std::vector<std::uint64_t> _cancelled;
    std::size_t _held = 0;
    bool _stopping = false;
    // A submit was refused since a job last left the pool.
    bool _refused = false;
    std::function<void()> _room;
    std::vector<std::thread> _workers;
};
