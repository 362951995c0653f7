/*
 * A heap-allocated call travels through a message as an integer, and whoever ends up with it frees
 * it once. That is on_message or on_cancel once the message is delivered or dropped, and otherwise
 * the function that tried to hand it over.
 */
#include "runtime/thread_delegate_call.h"

#include <memory>

// Unregistering has to happen here, while virtual calls still reach this class's on_cancel; in the
// base destructor they no longer would.
thread_delegate_call::~thread_delegate_call() { unregister(); }

void thread_delegate_call::on_message(std::uintptr_t a, std::uintptr_t, std::uintptr_t) {
    std::unique_ptr<delegate_call_base> call(reinterpret_cast<delegate_call_base*>(a));
    if (call) call->run();
}

void thread_delegate_call::on_cancel(std::uintptr_t a, std::uintptr_t, std::uintptr_t) {
    std::unique_ptr<delegate_call_base> call(reinterpret_cast<delegate_call_base*>(a));
    if (call) call->cancel();
}

bool thread_delegate_call::post(delegate_call_base* call) {
    if (call == nullptr) return false;
    if (SUCCEEDED(post_message(reinterpret_cast<std::uintptr_t>(call), 0, 0))) return true;
    call->cancel();
    delete call;
    return false;
}

thread_delegate_call_with_return::~thread_delegate_call_with_return() { unregister(); }

void thread_delegate_call_with_return::on_message(std::uintptr_t a, std::uintptr_t b, std::uintptr_t) {
    std::unique_ptr<delegate_call_with_return_base> call(reinterpret_cast<delegate_call_with_return_base*>(a));
    auto* slot = reinterpret_cast<result_slot*>(b);
    // From here the unique_ptr owns the call, and the flag tells send not to delete it again.
    if (slot != nullptr) slot->taken = true;
    const std::int32_t result = call ? call->run() : -1;
    if (slot != nullptr) slot->result = result;
}

void thread_delegate_call_with_return::on_cancel(std::uintptr_t a, std::uintptr_t b, std::uintptr_t) {
    std::unique_ptr<delegate_call_with_return_base> call(reinterpret_cast<delegate_call_with_return_base*>(a));
    if (call) call->cancel();
    auto* slot = reinterpret_cast<result_slot*>(b);
    if (slot != nullptr) {
        slot->taken = true;
        slot->result = -1;
    }
}

std::int32_t thread_delegate_call_with_return::send(delegate_call_with_return_base* call) {
    if (call == nullptr) return -1;
    result_slot slot;
    send_message(reinterpret_cast<std::uintptr_t>(call), reinterpret_cast<std::uintptr_t>(&slot), 0);
    // The result cannot decide ownership, because a call that ran may return -1 itself; only the
    // flag can.
    if (!slot.taken) {
        // The service called neither side: the call is still ours.
        call->cancel();
        delete call;
        return -1;
    }
    return slot.result;
}
