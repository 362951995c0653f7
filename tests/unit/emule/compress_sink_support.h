// Compressed upload blocks through the shared compress pool in a test: the
// results come back to a message sink on the test's loop, as they come to
// the kernel's sink in a running kernel. Without one of these the handler
// compresses within its call.
#pragma once

#include "emule/emule_compress_jobs.h"
#include "platform/compress/compress_pool.h"
#include "runtime/thread_delegate_call.h"
#include "unit/runtime/real_loop.h"

namespace peer_link_test {

// Turns of the loop until the pool holds no job (its last result is then
// posted) and one more, so that the posted results have run.
inline bool settle_compress_pool(real_loop& loop) {
    for (int turn = 0; turn < 1000000; ++turn) {
        if (compress_pool::shared().jobs() == 0) {
            loop.on_loop([] {});
            return true;
        }
        loop.on_loop([] {});
    }
    return false;
}

class pool_results_on_loop {
public:
    explicit pool_results_on_loop(real_loop& loop) : _loop(loop) {
        _loop.on_loop([this] {
            _sink = new thread_delegate_call;
            set_compress_result_sink(_sink);
        });
    }
    ~pool_results_on_loop() {
        settle_compress_pool(_loop);
        _loop.on_loop([this] {
            set_compress_result_sink(nullptr);
            delete _sink;
        });
    }
    pool_results_on_loop(const pool_results_on_loop&) = delete;
    pool_results_on_loop& operator=(const pool_results_on_loop&) = delete;

private:
    real_loop& _loop;
    thread_delegate_call* _sink = nullptr;
};

}  // namespace peer_link_test
