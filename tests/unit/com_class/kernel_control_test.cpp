/*
 * Checks how the kernel starts and stops and how host threads call into it, using a fake message
 * service whose queue the test empties by hand. The test thread plays the kernel thread, so a
 * posted job runs only while the test delivers messages, and a test can stop the kernel with a job
 * still queued. Calls that wait for an answer therefore come from other threads. TearDown stops
 * the kernel before it removes the service.
 */
#include "com_class/kernel_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "com_class/emule_interface_helper.h"
#include "com_class/server_list_helper.h"
#include "emule/emule.h"
#include "plugin/asyn_io_service.h"
#include "unit/runtime/fake_message_service.h"
#include "unit/runtime/kernel_files.h"

namespace {

// The test thread delivers the service's messages: it is the kernel thread.
class kernel_control : public ::testing::Test {
protected:
    void SetUp() override { asyn_io_service::replace(&service); }
    void TearDown() override {
        stop_kernel();
        asyn_io_service::destroy();
        // The service is a member of the fixture, so a reference still held here would point to a
        // destroyed object.
        EXPECT_EQ(service.references(), 0u);
    }

    kernel_files_in_temp kernel_files;
    fake_message_service service;
};

// A kernel job of the tests: stores a value as the job's result byte.
struct result_job {
    // Leaves the value in the shared helper, from which the waiting call's reader takes it. The
    // helper must exist when the job runs.
    void store(std::uint8_t value) {
        ++runs;
        server_list_helper::existing()->set_result(value);
    }
    std::atomic<int> runs{0};
};

TEST_F(kernel_control, starts_once_signals_at_once_when_started_and_stops_everything) {
    // Stopping a kernel that does not run must do no harm; TearDown relies on this as well.
    stop_kernel();
    EXPECT_EQ(kernel_thread_sink(), nullptr);

    ASSERT_TRUE(start_kernel());
    emule* lifecycle = emule::existing();
    ASSERT_NE(lifecycle, nullptr);
    EXPECT_TRUE(lifecycle->is_started());
    // A second start succeeds without doing anything: the lifecycle object stays the same and one
    // sink is registered, not two.
    EXPECT_TRUE(start_kernel());
    EXPECT_EQ(emule::existing(), lifecycle);
    EXPECT_EQ(service.registered(), 1u);

    std::shared_ptr<server_list_helper> helper = server_list_helper::instance();
    // Cleared first, so the event found set below can only come from ensure_kernel_started. The
    // empty queue shows that it was set directly, without a posted job.
    helper->event().reset();
    EXPECT_TRUE(ensure_kernel_started(helper));
    EXPECT_TRUE(helper->event().is_set());
    EXPECT_EQ(service.queued(), 0u);

    stop_kernel();
    EXPECT_FALSE(is_kernel_started());
    EXPECT_EQ(emule::existing(), nullptr);
    EXPECT_EQ(kernel_thread_sink(), nullptr);
    EXPECT_EQ(service.registered(), 0u);
    // The test still holds a reference to the helper, yet the stop has already withdrawn it from
    // existing().
    EXPECT_EQ(server_list_helper::existing(), nullptr);
    helper.reset();
}

TEST_F(kernel_control, first_server_connection_is_posted_once_per_process_across_a_restart) {
    // Earlier tests of this process may have started kernels that shared
    // files, which asks for the first connection.
    forget_first_connect_posted_for_test();
    // The counter belongs to the process and may not start at 0, so the test compares differences.
    const std::uint32_t runs_before = emule_interface_helper::connect_server_runs();
    ASSERT_TRUE(start_kernel());
    for (int i = 0; i < 3; ++i) post_server_connect_once();
    EXPECT_EQ(service.queued(), 1u);
    EXPECT_EQ(service.deliver(), 1u);
    EXPECT_EQ(emule_interface_helper::connect_server_runs(), runs_before + 1);

    stop_kernel();
    ASSERT_TRUE(start_kernel());
    // The mark outlives the kernel: after a restart nothing is queued.
    post_server_connect_once();
    EXPECT_EQ(service.queued(), 0u);
    EXPECT_EQ(emule_interface_helper::connect_server_runs(), runs_before + 1);
}

TEST_F(kernel_control, waiting_call_starts_a_stopped_kernel_then_runs_its_job) {
    result_job job;
    std::atomic<bool> done{false};
    std::uint8_t answer = 0;
    std::thread host([&] {
        // This call blocks until the kernel thread has run the job, so it must not be made on the
        // test thread, which has to deliver the messages.
        const bool ran = server_list_helper::call_and_wait(
            [&](server_list_helper& helper) { answer = helper.result(); }, &job, &result_job::store, std::uint8_t{42});
        EXPECT_TRUE(ran);
        // The flag is set before the wake, so that the delivering thread finds it set when it
        // checks again; the other way round it could go back to sleep.
        done = true;
        service.wake();
    });
    // The kernel is not running yet, so this loop delivers its start first and then the job.
    service.deliver_until([&] { return done.load(); });
    host.join();
    EXPECT_TRUE(is_kernel_started());
    EXPECT_EQ(job.runs.load(), 1);
    EXPECT_EQ(answer, 42);
}

TEST_F(kernel_control, waiting_calls_of_several_host_threads_each_get_their_own_answer) {
    constexpr int threads = 4;
    constexpr int calls_per_thread = 100;
    result_job job;
    std::atomic<int> finished{0};
    std::atomic<int> wrong_answers{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < threads; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; i < calls_per_thread; ++i) {
                // The value wraps at 256: t = 3 and i = 99 give 399, stored as 143. At the same i
                // the four threads still differ, by offsets of 0, 100, 200 and 44, so an answer
                // meant for another thread would show.
                const auto mine = static_cast<std::uint8_t>(t * calls_per_thread + i);
                std::uint8_t answer = 0xFF;
                server_list_helper::call_and_wait([&](server_list_helper& helper) { answer = helper.result(); }, &job,
                                                  &result_job::store, mine);
                if (answer != mine) ++wrong_answers;
            }
            ++finished;
            service.wake();
        });
    }
    service.deliver_until([&] { return finished.load() == threads; });
    for (std::thread& host : hosts) host.join();
    EXPECT_EQ(wrong_answers.load(), 0);
    // All 400 jobs ran exactly once; none was lost or repeated.
    EXPECT_EQ(job.runs.load(), threads * calls_per_thread);
}

TEST_F(kernel_control, waiting_call_returns_when_its_job_or_the_start_is_dropped) {
    result_job job;
    bool read_called = false;
    auto call = [&] {
        return server_list_helper::call_and_wait([&](server_list_helper&) { read_called = true; }, &job,
                                                 &result_job::store, std::uint8_t{1});
    };

    // The kernel runs; the job is queued when the kernel stops.
    ASSERT_TRUE(start_kernel());
    auto queued_job = std::async(std::launch::async, call);
    // Waits until the job is really in the queue. Nothing delivers it, so the stop has to drop it,
    // and that must release the waiting thread with false.
    ASSERT_TRUE(service.wait_for_queued(1));
    stop_kernel();
    EXPECT_FALSE(queued_job.get());

    // The kernel does not run; its start job is queued when the kernel stops.
    auto queued_start = std::async(std::launch::async, call);
    ASSERT_TRUE(service.wait_for_queued(1));
    stop_kernel();
    EXPECT_FALSE(queued_start.get());

    // Read only after both futures have returned, so no other thread can still write it. A dropped
    // call must not run its reader, as there is no answer to read.
    EXPECT_FALSE(read_called);
    EXPECT_EQ(job.runs.load(), 0);
    EXPECT_FALSE(is_kernel_started());
    EXPECT_EQ(service.registered(), 0u);
}

// A call dropped while the kernel stops tries to start the kernel from its
// cancel, as a host call arriving at that moment would.
struct start_probe : delegate_call_base {
    void run() override { ran = true; }
    // Runs inside stop_kernel, when the queued call is dropped; both ways of starting must be
    // refused at that moment.
    void cancel() override {
        ensure_result = ensure_kernel_started();
        start_result = start_kernel();
    }
    bool& ran;
    bool& ensure_result;
    bool& start_result;
    // Takes references because the call object is gone after the stop, while the test still has to
    // read the results.
    start_probe(bool& r, bool& e, bool& s) : ran(r), ensure_result(e), start_result(s) {}
};

TEST_F(kernel_control, a_stopping_kernel_refuses_to_start_and_can_start_again_afterwards) {
    // The two results start as true, so the false values below prove that cancel ran and was
    // refused.
    bool ran = false, ensure_result = true, start_result = true;
    ASSERT_TRUE(start_kernel());
    ASSERT_TRUE(post_to_kernel(new start_probe(ran, ensure_result, start_result)));
    stop_kernel();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(ensure_result);
    EXPECT_FALSE(start_result);
    EXPECT_FALSE(is_kernel_started());
    EXPECT_EQ(service.registered(), 0u);

    // The refusal lasts only as long as the stop itself.
    EXPECT_TRUE(start_kernel());
    EXPECT_TRUE(is_kernel_started());
}

TEST_F(kernel_control, posting_without_a_kernel_sink_frees_the_call) {
    // The use count serves as a leak check: the call holds a copy of the token, so a count of 1
    // after the refused post means that the call and its copy were freed.
    auto token = std::make_shared<int>(0);
    struct target {
        void take(std::shared_ptr<int>) { ++runs; }
        int runs = 0;
    } t;
    EXPECT_FALSE(post_kernel_call(&t, &target::take, token));
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(t.runs, 0);
}

}  // namespace
