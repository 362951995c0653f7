#include "runtime/kernel_control.h"

#include <atomic>

#include "com_class/emule_interface_helper.h"
#include "com_class/server_list_helper.h"
#include "emule/emule.h"

namespace {

// All guarded by global_lock, except that the started flag may be read
// without it.
std::atomic<bool> g_kernel_started{false};
bool g_kernel_stopping = false;
bool g_first_connect_posted = false;
thread_delegate_call* g_kernel_thread_sink = nullptr;

}  // namespace

mutex& global_lock() {
    static mutex lock;
    return lock;
}

bool is_kernel_started() { return g_kernel_started.load(); }

thread_delegate_call* kernel_thread_sink() {
    scoped_lock guard(global_lock());
    return g_kernel_thread_sink;
}

bool start_kernel() {
    scoped_lock guard(global_lock());
    if (g_kernel_stopping) return false;
    if (g_kernel_started) return true;
    if (g_kernel_thread_sink == nullptr) g_kernel_thread_sink = new thread_delegate_call();
    const bool started = emule::instance()->start();
    g_kernel_started = started;
    return started;
}

void stop_kernel() {
    bool was_started = false;
    {
        scoped_lock guard(global_lock());
        if (g_kernel_stopping) return;
        if (!g_kernel_started && g_kernel_thread_sink == nullptr) return;
        g_kernel_stopping = true;
        was_started = g_kernel_started;
    }

    // The lifecycle object stops while the global sink still exists: the
    // parts it stops may still post through it (those calls are cancelled
    // below).
    if (was_started) {
        emule::instance()->stop();
        emule::destroy();
    }

    thread_delegate_call* sink = nullptr;
    {
        scoped_lock guard(global_lock());
        sink = g_kernel_thread_sink;
        g_kernel_thread_sink = nullptr;
    }
    // Outside the lock: a delivery in progress on the kernel thread may need
    // the lock to finish, and deleting the sink waits for it.
    delete sink;

    std::shared_ptr<server_list_helper> helper;
    {
        scoped_lock guard(global_lock());
        helper = server_list_helper::take_instance();
        g_kernel_started = false;
        g_kernel_stopping = false;
    }
    // The helper's event closes when the last waiting call lets go of it.
    helper.reset();
}

bool ensure_kernel_started(const std::shared_ptr<server_list_helper>& helper) {
    if (!helper) return false;
    scoped_lock guard(global_lock());
    if (g_kernel_stopping) return false;
    if (g_kernel_thread_sink == nullptr) g_kernel_thread_sink = new thread_delegate_call();
    if (!g_kernel_started) {
        return g_kernel_thread_sink->post(
            server_list_helper::make_waiting_call(helper, &server_list_helper::start_kernel_job));
    }
    helper->signal();
    return true;
}

bool ensure_kernel_started() {
    // A helper of its own: its signal must not release a waiting call that
    // waits on the shared helper's event for something else.
    return ensure_kernel_started(std::make_shared<server_list_helper>());
}

bool post_to_kernel(delegate_call_base* call) {
    if (call == nullptr) return false;
    scoped_lock guard(global_lock());
    if (g_kernel_thread_sink == nullptr) {
        call->cancel();
        delete call;
        return false;
    }
    return g_kernel_thread_sink->post(call);
}

void post_server_connect_once() {
    scoped_lock guard(global_lock());
    if (g_first_connect_posted || g_kernel_thread_sink == nullptr) return;
    if (g_kernel_thread_sink->post_call(&emule_interface_helper::instance(), &emule_interface_helper::connect_server,
                                        std::int32_t{0}))
        g_first_connect_posted = true;
}

void mark_first_connect_posted() {
    scoped_lock guard(global_lock());
    g_first_connect_posted = true;
}
