// deferred_task_deleter: deletes the kernel task behind a host task object
// once the host has let go of the object.
//
// The host may drop its last reference on a task object inside one of the
// task's own events (OnTaskEnded, raised on the kernel thread while the
// task finishes its stop), and the reference that the event fan-out holds
// is then the last one. Deleting the task there would destroy it inside its
// own stop, and a task that still runs would wait on the kernel thread for
// a stop that only the kernel thread can run. So a task handed over on the
// kernel thread is deleted on a later kernel turn, once its stop has
// finished (the stop is requested when it has not been); a task handed over
// on a host thread is deleted at once, its destructor waiting for its stop
// there.
//
// The deleter lives on the kernel thread: made on first use there, checked
// on each later turn (a posted call, then a 50 ms timer while tasks wait)
// and destroyed by the kernel's stop, which deletes what still waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kp_common/common/singleton.h"
#include "runtime/timeout_handler.h"

class emule_task;

class deferred_task_deleter : public timeout_handler, public singleton2<deferred_task_deleter> {
public:
    // The period of the check while tasks wait for their stop.
    static constexpr std::uint32_t check_period_ms = 50;

    // Deletes `task` now (off the kernel thread) or on a later kernel turn
    // (on the kernel thread). Null does nothing.
    static void dispose(emule_task* task);

    // Tasks waiting to be deleted.
    std::size_t pending() const { return _pending.size(); }

    void on_timer(std::uint32_t timer_id) override;

private:
    friend class singleton2<deferred_task_deleter>;
    deferred_task_deleter() = default;
    ~deferred_task_deleter() override;

    struct waiting_task {
        emule_task* task;
        bool stop_requested;
    };

    void take(emule_task* task);
    // Deletes every waiting task that has stopped and asks the others to
    // stop; keeps the timer running while any wait.
    void check();

    std::vector<waiting_task> _pending;
    bool _check_posted = false;
    bool _timer_running = false;
};
