#include "emule/emule_compress_jobs.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

#include "runtime/kernel_sink.h"
#include "runtime/thread_delegate_call.h"

namespace {

std::atomic<thread_delegate_call*> result_sink_override{nullptr};

// The jobs started and not yet delivered or forgotten; kernel thread only.
std::unordered_map<std::uint64_t, emule_compress_client*>& live_jobs() {
    static std::unordered_map<std::uint64_t, emule_compress_client*> jobs;
    return jobs;
}

std::uint64_t next_job = 0;

// A compressed block on its way to the kernel thread.
class compressed_block_call : public delegate_call_base {
public:
    compressed_block_call(std::uint64_t job, compress_result&& result) : _job(job), _result(std::move(result)) {}

    void run() override {
        auto& jobs = live_jobs();
        auto at = jobs.find(_job);
        if (at == jobs.end()) return;
        emule_compress_client* client = at->second;
        jobs.erase(at);
        client->on_block_compressed(_job, std::move(_result));
    }

private:
    std::uint64_t _job;
    compress_result _result;
};

bool can_post() { return result_sink_override.load() != nullptr || kernel_thread_sink() != nullptr; }

// Posts `call` (owned from now on) to the sink results go to.
void post_call(delegate_call_base* call) {
    if (thread_delegate_call* sink = result_sink_override.load()) {
        sink->post(call);
        return;
    }
    post_to_kernel(call);
}

// On a pool worker.
void post_result(std::uint64_t job, compress_result&& result) {
    post_call(new compressed_block_call(job, std::move(result)));
}

// A block that found the pool full, kept until it has room again.
struct deferred_job {
    std::uint64_t job = 0;
    std::uint64_t strand = 0;
    std::vector<std::uint8_t> bytes;
    int level = 0;
    std::size_t capacity = 0;
};

// Oldest first; kernel thread only.
std::deque<deferred_job>& deferred_jobs() {
    static std::deque<deferred_job> jobs;
    return jobs;
}

// Hands the deferred blocks to the pool, oldest first, while it takes them;
// those forgotten meanwhile are dropped.
void submit_deferred() {
    auto& deferred = deferred_jobs();
    while (!deferred.empty()) {
        deferred_job& next = deferred.front();
        if (live_jobs().count(next.job) != 0 &&
            !compress_pool::shared().submit(next.job, next.strand, std::move(next.bytes), next.level, next.capacity,
                                            &post_result))
            return;
        deferred.pop_front();
    }
}

// The pool has room again after it refused a block: the deferred ones are
// handed over on the kernel thread.
class room_call : public delegate_call_base {
public:
    void run() override { submit_deferred(); }
};

// On the thread where a job left the pool.
void post_room() { post_call(new room_call); }

}  // namespace

std::uint64_t start_compress_job(emule_compress_client* client, std::vector<std::uint8_t> bytes, int level,
                                 std::size_t capacity) {
    if (client == nullptr || !can_post()) return 0;
    static const bool room_callback_set = [] {
        compress_pool::shared().set_room_callback(&post_room);
        return true;
    }();
    static_cast<void>(room_callback_set);
    const std::uint64_t job = ++next_job;
    live_jobs().emplace(job, client);
    // One strand per client: a connection's blocks compress one after the
    // other, those of different connections side by side.
    const auto strand = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(client));
    auto& deferred = deferred_jobs();
    // Behind blocks that wait already, or when the pool is full, the block
    // waits for room: it is never compressed on the kernel thread.
    if (deferred.empty() &&
        compress_pool::shared().submit(job, strand, std::move(bytes), level, capacity, &post_result))
        return job;
    deferred.push_back(deferred_job{job, strand, std::move(bytes), level, capacity});
    submit_deferred();
    return job;
}

bool compress_pool_has_room_ahead() { return compress_pool::shared().jobs() < compress_pool_max_jobs / 2; }

std::size_t deferred_compress_jobs() { return deferred_jobs().size(); }

void forget_compress_job(std::uint64_t job) {
    if (live_jobs().erase(job) == 0) return;
    auto& deferred = deferred_jobs();
    const auto at =
        std::find_if(deferred.begin(), deferred.end(), [job](const deferred_job& d) { return d.job == job; });
    if (at != deferred.end()) {
        deferred.erase(at);
        return;
    }
    compress_pool::shared().cancel(job);
}

void set_compress_result_sink(thread_delegate_call* sink) { result_sink_override.store(sink); }
