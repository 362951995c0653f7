/*
 * Checks that is_kernel_thread is true inside a message or timer delivery on the real loop and
 * false elsewhere: on the test thread and in plain work run by on_loop. The probes run on the loop
 * thread and pass what they saw back through promises.
 */
#include "runtime/kernel_thread.h"

#include <gtest/gtest.h>

#include <future>

#include "runtime/thread_delegate_call.h"
#include "runtime/timeout_handler.h"
#include "unit/runtime/real_loop.h"

namespace {

struct message_probe {
    void run(std::promise<bool>* seen) { seen->set_value(is_kernel_thread()); }
};

class timer_probe : public timeout_handler {
public:
    void on_timer(std::uint32_t) override {
        // The timer is stopped first, because a second tick would set the promise again and throw.
        kill_timer(1);
        seen.set_value(is_kernel_thread());
    }
    std::promise<bool> seen;
};

TEST(kernel_thread, is_known_inside_deliveries_only) {
    real_loop loop;
    EXPECT_FALSE(is_kernel_thread());

    std::promise<bool> in_message;
    auto message_seen = in_message.get_future();
    message_probe probe;
    thread_delegate_call sink;
    ASSERT_TRUE(sink.post_call(&probe, &message_probe::run, &in_message));
    ASSERT_TRUE(ready(message_seen));
    EXPECT_TRUE(message_seen.get());

    std::unique_ptr<timer_probe> timer;
    loop.on_loop([&] { timer = std::make_unique<timer_probe>(); });
    auto timer_seen = timer->seen.get_future();
    loop.on_loop([&] { timer->set_timer(1, 1, false); });
    ASSERT_TRUE(ready(timer_seen));
    EXPECT_TRUE(timer_seen.get());
    loop.on_loop([&] { timer.reset(); });

    // The depth falls back when a delivery ends.
    bool after = true;
    // This work runs on the loop's own thread and still gets false, so being in a delivery counts,
    // not the thread's identity.
    loop.on_loop([&] { after = is_kernel_thread(); });
    EXPECT_FALSE(after);
}

}  // namespace
