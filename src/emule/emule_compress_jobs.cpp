#include "emule/emule_compress_jobs.h"

#include <atomic>
#include <cstdint>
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

// On a pool worker.
void post_result(std::uint64_t job, compress_result&& result) {
    auto* call = new compressed_block_call(job, std::move(result));
    if (thread_delegate_call* sink = result_sink_override.load()) {
        sink->post(call);
        return;
    }
    post_to_kernel(call);
}

}  // namespace

std::uint64_t start_compress_job(emule_compress_client* client, std::vector<std::uint8_t> bytes, int level,
                                 std::size_t capacity) {
    if (client == nullptr || !can_post()) return 0;
    const std::uint64_t job = ++next_job;
    live_jobs().emplace(job, client);
    // One strand per client: a connection's blocks compress one after the
    // other, those of different connections side by side.
    const auto strand = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(client));
    if (!compress_pool::shared().submit(job, strand, std::move(bytes), level, capacity, &post_result)) {
        live_jobs().erase(job);
        return 0;
    }
    return job;
}

bool compress_pool_has_room_ahead() { return compress_pool::shared().jobs() < compress_pool_max_jobs / 2; }

void forget_compress_job(std::uint64_t job) {
    if (live_jobs().erase(job) != 0) compress_pool::shared().cancel(job);
}

void set_compress_result_sink(thread_delegate_call* sink) { result_sink_override.store(sink); }
