#include "com_class/server_list_helper.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "com_class/kernel_control.h"
#include "plugin/asyn_io_service.h"
#include "runtime/thread_delegate_call.h"
#include "unit/runtime/fake_message_service.h"

namespace {

struct counted_job {
    void run(std::uint8_t) { ++runs; }
    int runs = 0;
};

// A waiting call made from inside a kernel delivery (a task event, a job)
// would wait for a job that can run only after it returns.
struct waiting_from_the_kernel {
    void call() {
        is_kernel = is_kernel_thread();
        answered = server_list_helper::call_and_wait([&](server_list_helper&) { read = true; }, &job, &counted_job::run,
                                                     std::uint8_t{1});
        returned = true;
    }
    counted_job job;
    bool is_kernel = false;
    bool answered = true;
    bool read = false;
    bool returned = false;
};

TEST(server_list_helper, a_waiting_call_on_the_kernel_thread_answers_at_once_and_posts_nothing) {
    fake_message_service service;
    asyn_io_service::replace(&service);
    {
        thread_delegate_call sink;
        waiting_from_the_kernel probe;
        ASSERT_TRUE(sink.post_call(&probe, &waiting_from_the_kernel::call));
        EXPECT_FALSE(is_kernel_thread());
        EXPECT_EQ(service.deliver(), 1u);
        EXPECT_TRUE(probe.is_kernel);
        EXPECT_TRUE(probe.returned);
        EXPECT_FALSE(probe.answered);
        EXPECT_FALSE(probe.read);
        // No start job and no job were posted, and no helper was made.
        EXPECT_EQ(service.queued(), 0u);
        EXPECT_EQ(probe.job.runs, 0);
        EXPECT_EQ(server_list_helper::existing(), nullptr);
        EXPECT_EQ(kernel_thread_sink(), nullptr);
    }
    asyn_io_service::destroy();
}

}  // namespace
