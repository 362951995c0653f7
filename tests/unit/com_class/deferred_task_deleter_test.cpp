#include "com_class/deferred_task_deleter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>

#include "com_class/kernel_control.h"
#include "platform/win32/event.h"
#include "plugin/module_utility.h"
#include "runtime/kernel_thread.h"
#include "runtime/thread_delegate_call.h"
#include "task/emule_task.h"
#include "tests/unit/task/null_task.h"
#include "unit/runtime/fake_store.h"
#include "unit/runtime/kernel_files.h"
#include "unit/runtime/real_loop.h"
#include "unit/runtime/temp_folder.h"

namespace {

// What a deleted task saw at its destruction.
struct destruction {
    bool on_kernel_thread = false;
    bool had_stopped = false;
    int stop_requests = 0;
};

// A task that stops as a download task does: request_stop posts the stop,
// whose finish (a later kernel turn) signals the stop event. Its
// destruction waits for the stop, as a download task's does, and reports.
class stopping_task : public null_task {
public:
    explicit stopping_task(std::promise<destruction>& destroyed, bool stopped = false)
        : null_task(), _stopped(stopped), _destroyed(destroyed) {}
    ~stopping_task() override {
        destruction seen;
        seen.on_kernel_thread = is_kernel_thread();
        seen.had_stopped = _stopped.is_set();
        seen.stop_requests = _stop_requests;
        // A stop that has not finished would be waited for here; on the
        // kernel thread that wait would never end.
        if (!seen.on_kernel_thread) _stopped.wait(10000);
        _destroyed.set_value(seen);
    }

    void request_stop() override {
        ++_stop_requests;
        _finish.post_call(this, &stopping_task::finish_stop);
    }
    manual_reset_event* get_stop_event() override { return &_stopped; }

    bool is_stopping() override { return _stop_requests > 0; }

private:
    void finish_stop() { _stopped.set(); }

    manual_reset_event _stopped;
    std::promise<destruction>& _destroyed;
    int _stop_requests = 0;
    thread_delegate_call _finish;
};

// Hands the task over from inside a kernel delivery, as the final release
// of a task object inside a task event does; notes whether it was deleted
// before the hand-over returned.
struct hand_over {
    void run(emule_task* task, std::shared_ptr<std::atomic<bool>> returned) {
        deferred_task_deleter::dispose(task);
        returned->store(true);
    }
};

class deferred_deletion : public ::testing::Test {
protected:
    void TearDown() override {
        loop.on_loop([] {
            stop_kernel();
            deferred_task_deleter::destroy();
        });
    }

    // Posts the hand-over through a sink of the test's own and waits for
    // the deletion; true when the task was not deleted inside the hand-over.
    destruction dispose_on_the_kernel_thread(stopping_task* task, std::future<destruction>& destroyed,
                                             bool& deleted_after_hand_over) {
        auto returned = std::make_shared<std::atomic<bool>>(false);
        thread_delegate_call sink;
        EXPECT_TRUE(sink.post_call(&handing, &hand_over::run, static_cast<emule_task*>(task), returned));
        EXPECT_TRUE(ready(destroyed));
        deleted_after_hand_over = returned->load();
        return destroyed.get();
    }

    temp_folder files;
    fake_setting_store settings;
    fake_stat_store stats;
    installed_stores stores{settings, stats};
    real_loop loop;
    hand_over handing;
};

TEST_F(deferred_deletion, a_task_handed_over_on_a_host_thread_is_deleted_at_once) {
    std::promise<destruction> destroyed;
    auto done = destroyed.get_future();
    deferred_task_deleter::dispose(new stopping_task(destroyed, true));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(done.get().on_kernel_thread);
}

TEST_F(deferred_deletion, a_running_task_handed_over_on_the_kernel_thread_is_stopped_then_deleted_later) {
    // With the kernel running its deleter checks on the next turn; without
    // it, on its timer.
    for (const bool kernel_running : {true, false}) {
        SCOPED_TRACE(kernel_running ? "kernel running" : "no kernel");
        if (kernel_running) {
            for (const char* key : {"ed2k_enable", "kad_enable", "nat_traverse", "secure_ident"})
                settings.put_number("emule", key, 0);
            settings.put_text("emule", "credit_file", from_module_folder(files / "credits.met"));
            bool started = false;
            loop.on_loop([&] { started = start_kernel(); });
            ASSERT_TRUE(started);
        }
        std::promise<destruction> destroyed;
        auto done = destroyed.get_future();
        bool deleted_after_hand_over = false;
        const destruction seen =
            dispose_on_the_kernel_thread(new stopping_task(destroyed), done, deleted_after_hand_over);
        EXPECT_TRUE(deleted_after_hand_over);
        EXPECT_TRUE(seen.on_kernel_thread);
        EXPECT_TRUE(seen.had_stopped);
        EXPECT_EQ(seen.stop_requests, 1);
        loop.on_loop([] { EXPECT_EQ(deferred_task_deleter::existing()->pending(), 0u); });
        loop.on_loop([] {
            stop_kernel();
            deferred_task_deleter::destroy();
        });
    }
}

TEST_F(deferred_deletion, a_stopped_task_handed_over_on_the_kernel_thread_goes_on_a_later_turn_unasked) {
    std::promise<destruction> destroyed;
    auto done = destroyed.get_future();
    bool deleted_after_hand_over = false;
    const destruction seen =
        dispose_on_the_kernel_thread(new stopping_task(destroyed, true), done, deleted_after_hand_over);
    EXPECT_TRUE(deleted_after_hand_over);
    EXPECT_TRUE(seen.on_kernel_thread);
    EXPECT_EQ(seen.stop_requests, 0);
}

// Hands a task over and destroys the deleter at once, as the kernel's stop
// does, before any later turn.
struct hand_over_then_stop {
    void run(emule_task* task) {
        deferred_task_deleter::dispose(task);
        pending_before_stop = deferred_task_deleter::existing()->pending();
        deferred_task_deleter::destroy();
    }
    std::size_t pending_before_stop = 0;
};

TEST_F(deferred_deletion, the_kernel_stop_deletes_what_still_waits) {
    std::promise<destruction> destroyed;
    auto done = destroyed.get_future();
    hand_over_then_stop job;
    thread_delegate_call sink;
    ASSERT_TRUE(
        sink.post_call(&job, &hand_over_then_stop::run, static_cast<emule_task*>(new stopping_task(destroyed, true))));
    ASSERT_TRUE(ready(done));
    EXPECT_EQ(job.pending_before_stop, 1u);
    EXPECT_EQ(deferred_task_deleter::existing(), nullptr);
}

}  // namespace
