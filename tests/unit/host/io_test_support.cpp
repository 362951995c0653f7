/*
 * Turns callbacks into records that a test can read back. The message sink guards its records with
 * a lock; the timer and operation sinks do not, so a test must know by other means that the
 * callback is over before it reads their vectors.
 */
#include "io_test_support.h"

#include "platform/win32/clock.h"

namespace io_test {

HRESULT timer_sink::OnTimer(std::uint32_t timer_id) {
    calls.push_back(timer_call{timer_id, kp_clock::now_ms(), std::this_thread::get_id()});
    if (reaction) reaction(timer_id);
    return S_OK;
}

HRESULT message_sink::OnMessage(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) {
    // The reaction runs before the lock is taken, so it may call calls() or delivered() without a
    // deadlock on the non-recursive mutex.
    if (reaction) reaction(a, b, c);
    std::lock_guard guard(_lock);
    _calls.push_back(message_call{a, b, c, false, std::this_thread::get_id()});
    return S_OK;
}

HRESULT message_sink::OnCancel(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) {
    std::lock_guard guard(_lock);
    _calls.push_back(message_call{a, b, c, true, std::this_thread::get_id()});
    return S_OK;
}

std::vector<message_call> message_sink::calls() const {
    std::lock_guard guard(_lock);
    return _calls;
}

std::size_t message_sink::delivered() const {
    std::lock_guard guard(_lock);
    std::size_t n = 0;
    for (const auto& call : _calls) n += call.cancelled ? 0 : 1;
    return n;
}

std::size_t message_sink::cancelled() const {
    std::lock_guard guard(_lock);
    std::size_t n = 0;
    for (const auto& call : _calls) n += call.cancelled ? 1 : 0;
    return n;
}

HRESULT operation_sink::OnOperationComplete(IAsynIoOperation* operation) {
    completion c{};
    operation->GetResult(&c.error, &c.bytes);
    c.inside_start = _inside;
    // Stored before the reaction runs, so that a reaction finds its own result in
    // completions.back().
    completions.push_back(c);
    if (reaction) reaction(operation);
    return S_OK;
}

}  // namespace io_test
