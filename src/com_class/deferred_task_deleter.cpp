/*
 * Deletes kernel tasks at a moment when their destructors can run without blocking the kernel
 * thread. dispose either deletes at once or queues the task through take, and check then goes over
 * the queue, driven by a posted call or the timer, until it is empty.
 */
#include "com_class/deferred_task_deleter.h"

#include "platform/win32/event.h"
#include "runtime/kernel_sink.h"
#include "runtime/kernel_thread.h"
#include "task/emule_task.h"

namespace {

constexpr std::uint32_t check_timer_id = 1;

bool has_stopped(emule_task* task) {
    // A task without a stop event has nothing to wait for and counts as stopped.
    manual_reset_event* stopped = task->get_stop_event();
    return stopped == nullptr || stopped->is_set();
}

}  // namespace

void deferred_task_deleter::dispose(emule_task* task) {
    if (task == nullptr) return;
    if (!is_kernel_thread()) {
        delete task;
        return;
    }
    instance()->take(task);
}

deferred_task_deleter::~deferred_task_deleter() {
    // The kernel stops: what still waits goes now.
    std::vector<waiting_task> pending;
    // Emptied first, so the loop walks a list that the task destructors cannot change through
    // _pending.
    pending.swap(_pending);
    for (const waiting_task& waiting : pending) delete waiting.task;
}

void deferred_task_deleter::take(emule_task* task) {
    _pending.push_back(waiting_task{task, false});
    // One posted check covers all tasks queued before it runs.
    if (_check_posted) return;
    // The next turn; without the kernel's sink the timer does it.
    _check_posted = post_kernel_call(this, &deferred_task_deleter::check);
    if (!_check_posted && !_timer_running) _timer_running = set_timer(check_timer_id, check_period_ms, true);
}

void deferred_task_deleter::on_timer(std::uint32_t timer_id) {
    if (timer_id == check_timer_id) check();
}

void deferred_task_deleter::check() {
    // Cleared before the work, so a task handed over during this check can post the next one.
    _check_posted = false;
    std::vector<emule_task*> stopped;
    for (auto it = _pending.begin(); it != _pending.end();) {
        if (has_stopped(it->task)) {
            stopped.push_back(it->task);
            it = _pending.erase(it);
            continue;
        }
        if (!it->stop_requested) {
            // Marks the request so that later checks do not repeat it.
            it->stop_requested = true;
            it->task->request_stop();
        }
        ++it;
    }
    // Outside the walk: a task's destructor may hand over another task.
    for (emule_task* task : stopped) delete task;

    if (_pending.empty()) {
        if (_timer_running) kill_timer(check_timer_id);
        _timer_running = false;
    } else if (!_timer_running) {
        _timer_running = set_timer(check_timer_id, check_period_ms, true);
    }
}
