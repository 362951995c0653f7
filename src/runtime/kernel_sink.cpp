#include "runtime/kernel_sink.h"

mutex& global_lock() {
    static mutex lock;
    return lock;
}

kernel_run_state& kernel_state() {
    static kernel_run_state state;
    return state;
}

bool is_kernel_started() { return kernel_state().started.load(); }

thread_delegate_call* kernel_thread_sink() {
    scoped_lock guard(global_lock());
    return kernel_state().sink;
}

bool post_to_kernel(delegate_call_base* call) {
    if (call == nullptr) return false;
    scoped_lock guard(global_lock());
    thread_delegate_call* sink = kernel_state().sink;
    if (sink == nullptr) {
        call->cancel();
        delete call;
        return false;
    }
    return sink->post(call);
}
