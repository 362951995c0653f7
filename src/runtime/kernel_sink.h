// The kernel's global message sink and the lock and state around it: the
// way host threads and kernel parts get work onto the kernel thread. Kernel
// start and stop (com_class/kernel_control.h) create and remove the sink and
// set the state; everything below them only posts through it.
//
// `global_lock` guards the started and stopping states, the sink pointer and
// the one-shot first server connection flag (and the server-list snapshot
// handed to host threads). It is held only for short steps and never while
// waiting.
#pragma once

#include <atomic>
#include <utility>

#include "runtime/delegate_call.h"
#include "runtime/mutex.h"
#include "runtime/thread_delegate_call.h"

mutex& global_lock();

// The process-wide run state of the kernel. All guarded by global_lock,
// except that `started` may be read without it.
struct kernel_run_state {
    std::atomic<bool> started{false};
    bool stopping = false;
    bool first_connect_posted = false;
    thread_delegate_call* sink = nullptr;
};
kernel_run_state& kernel_state();

// True after a successful start_kernel, false after stop_kernel. Read
// without the global lock.
bool is_kernel_started();

// The kernel's global message sink; null before the first start (or
// ensure_kernel_started) and after stop_kernel. Host threads post through
// post_to_kernel instead of using the pointer.
thread_delegate_call* kernel_thread_sink();

// Posts `call` (owned from now on) through the global sink, under the global
// lock. False when there is no sink or the post fails; the call has then
// been cancelled and deleted.
bool post_to_kernel(delegate_call_base* call);

template <typename Object, typename Target, typename... Params, typename... Args>
bool post_kernel_call(Object* target, void (Target::*member)(Params...), Args&&... args) {
    return post_to_kernel(make_delegate_call(target, member, std::forward<Args>(args)...));
}
