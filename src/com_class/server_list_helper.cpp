#include "com_class/server_list_helper.h"

#include "com_class/kernel_control.h"

namespace {
// Guarded by global_lock.
std::shared_ptr<server_list_helper> g_server_list_helper;
}  // namespace

std::shared_ptr<server_list_helper> server_list_helper::instance() {
    scoped_lock guard(global_lock());
    if (!g_server_list_helper) g_server_list_helper = std::make_shared<server_list_helper>();
    return g_server_list_helper;
}

std::shared_ptr<server_list_helper> server_list_helper::existing() {
    scoped_lock guard(global_lock());
    return g_server_list_helper;
}

std::shared_ptr<server_list_helper> server_list_helper::take_instance() {
    scoped_lock guard(global_lock());
    return std::move(g_server_list_helper);
}

void server_list_helper::start_kernel_job() { start_kernel(); }

bool server_list_helper::wait_for_start(const std::shared_ptr<server_list_helper>& self) {
    _dropped = false;
    _event.reset();
    if (!ensure_kernel_started(self)) return false;
    _event.wait();
    return !_dropped;
}

bool server_list_helper::wait_for_job(delegate_call_base* job) {
    _dropped = false;
    _event.reset();
    if (!post_to_kernel(job)) return false;
    _event.wait();
    return !_dropped;
}

void server_list_helper::finish(bool ran) {
    if (!ran) _dropped = true;
    _event.set();
}
