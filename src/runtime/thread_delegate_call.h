// thread_delegate_call: a message sink that runs posted calls on the kernel
// thread; thread_delegate_call_with_return: one that runs a call
// synchronously and hands back its 32-bit result.
//
// The words of a message carry the call: a is the call object; for a call
// with a result, b points to the caller's result slot.
//
// Destroying either sink unregisters it first: calls still queued are then
// cancelled and freed, never run.
#pragma once

#include <cstdint>
#include <utility>

#include "runtime/asyn_message_handler.h"
#include "runtime/delegate_call.h"

class thread_delegate_call : public asyn_message_handler {
public:
    thread_delegate_call() = default;
    ~thread_delegate_call() override;

    // Runs the call of word a and deletes it.
    void on_message(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) override;
    // Cancels and deletes the call of word a (when there is one), unrun.
    void on_cancel(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) override;

    // Posts `call`, which this sink now owns. True when it is queued; false
    // when it cannot be posted, in which case it has been cancelled and
    // deleted already.
    bool post(delegate_call_base* call);

    // Posts a call of `member` on `target` with copies of `args`; as post.
    template <typename Object, typename Target, typename... Params, typename... Args>
    bool post_call(Object* target, void (Target::*member)(Params...), Args&&... args) {
        return post(make_delegate_call(target, member, std::forward<Args>(args)...));
    }
};

class thread_delegate_call_with_return : public asyn_message_handler {
public:
    thread_delegate_call_with_return() = default;
    ~thread_delegate_call_with_return() override;

    // Word a is the call, word b its result slot: runs the call, stores its
    // result and deletes it.
    void on_message(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) override;
    // Stores -1 and deletes the call unrun.
    void on_cancel(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) override;

    // Runs `call` (owned from now on) on the kernel thread and waits for it:
    // its result, or -1 when the message was dropped or could not be sent.
    std::int32_t send(delegate_call_with_return_base* call);

    template <typename Object, typename Target, typename Result, typename... Params, typename... Args>
    std::int32_t send_call(Object* target, Result (Target::*member)(Params...), Args&&... args) {
        return send(make_delegate_call_with_return(target, member, std::forward<Args>(args)...));
    }

    // The slot that word b points to.
    struct result_slot {
        std::int32_t result = -1;
        // Set by on_message or on_cancel, which then own and free the call.
        bool taken = false;
    };
};
