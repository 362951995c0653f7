/*
 * Tests send_kernel_call, which runs a method on the kernel thread and blocks the sending thread
 * until the result is there. The fixture installs a fake message service, and the test thread
 * plays the kernel thread by delivering its queue. The result is an optional that stays empty when
 * the call is refused, dropped or has no service to go through.
 */
#include "com_class/emule_interface_helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "plugin/asyn_io_service.h"
#include "runtime/thread_delegate_call.h"
#include "unit/runtime/fake_message_service.h"

namespace {

// The target of the sent calls. It records how often it ran and on which thread, so a test can
// tell a refused call from one that ran and lost its result.
struct kernel_job {
    std::int32_t twice(std::int32_t value) {
        ++runs;
        on_kernel = is_kernel_thread();
        return 2 * value;
    }
    std::atomic<int> runs{0};
    std::atomic<bool> on_kernel{false};
};

// The test thread delivers the service's messages: it is the kernel thread.
class sent_call : public ::testing::Test {
protected:
    // The service is a member of the fixture, so TearDown must detach it before it is destroyed;
    // the reference check there shows that nobody still holds it.
    void SetUp() override { asyn_io_service::replace(&service); }
    void TearDown() override {
        asyn_io_service::destroy();
        EXPECT_EQ(service.references(), 0u);
    }
    fake_message_service service;
    kernel_job job;
};

TEST_F(sent_call, runs_on_the_kernel_thread_and_hands_back_its_result) {
    std::atomic<bool> done{false};
    std::optional<std::int32_t> result;
    std::thread host([&] {
        result = send_kernel_call(&job, &kernel_job::twice, 21);
        done = true;
        // Wakes the delivery loop after done is set. The call's own message has been handled by
        // then, so the loop might otherwise sleep on without testing its condition again.
        service.wake();
    });
    // Must come before join: the host thread waits for this thread to deliver its call, so joining
    // first would block both forever.
    service.deliver_until([&] { return done.load(); });
    host.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 42);
    EXPECT_EQ(job.runs.load(), 1);
    EXPECT_TRUE(job.on_kernel.load());
    // The sink made for the call is gone.
    EXPECT_EQ(service.registered(), 0u);
}

// Sent from inside a kernel delivery, or from the kernel thread outside
// one (where the service runs a sent message inside the send).
struct sender {
    void send() { result = send_kernel_call(&job, &kernel_job::twice, 1); }
    kernel_job job;
    // Starts with a value, so an empty result proves that send ran and was refused.
    std::optional<std::int32_t> result{7};
};

TEST_F(sent_call, is_refused_on_the_kernel_thread) {
    sender inside;
    {
        thread_delegate_call sink;
        ASSERT_TRUE(sink.post_call(&inside, &sender::send));
        EXPECT_EQ(service.deliver(), 1u);
    }
    EXPECT_FALSE(inside.result);
    EXPECT_EQ(inside.job.runs.load(), 0);

    sender outside;
    outside.send();
    EXPECT_FALSE(outside.result);
    EXPECT_EQ(outside.job.runs.load(), 0);
    EXPECT_EQ(service.registered(), 0u);
}

TEST_F(sent_call, a_dropped_call_wakes_its_sender_with_no_result) {
    auto sent = std::async(std::launch::async, [&] { return send_kernel_call(&job, &kernel_job::twice, 3); });
    // Waits until the call is queued; dropping earlier would find nothing, and the sender would
    // then wait for good.
    ASSERT_TRUE(service.wait_for_queued(1));
    service.drop_all();
    EXPECT_FALSE(sent.get());
    EXPECT_EQ(job.runs.load(), 0);
}

TEST_F(sent_call, without_a_service_nothing_runs) {
    asyn_io_service::destroy();
    EXPECT_FALSE(send_kernel_call(&job, &kernel_job::twice, 3));
    EXPECT_EQ(job.runs.load(), 0);
    // Puts the service back so that TearDown finds the state SetUp left.
    asyn_io_service::replace(&service);
}

}  // namespace
