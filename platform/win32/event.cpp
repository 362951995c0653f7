/*
 * Keeps one flag under a mutex and lets waiters sleep on a condition variable until it is true.
 */
#include "platform/win32/event.h"

#include <chrono>

manual_reset_event::manual_reset_event(bool signalled) : _signalled(signalled) {}

void manual_reset_event::set() {
    {
        std::lock_guard guard(_lock);
        _signalled = true;
    }
    _signalled_changed.notify_all();
}

void manual_reset_event::reset() {
    std::lock_guard guard(_lock);
    _signalled = false;
}

bool manual_reset_event::is_set() const {
    std::lock_guard guard(_lock);
    return _signalled;
}

void manual_reset_event::wait() {
    std::unique_lock guard(_lock);
    // The flag is tested before sleeping and after each wake-up, so a spurious wake-up releases
    // nobody.
    _signalled_changed.wait(guard, [this] { return _signalled; });
}

bool manual_reset_event::wait(std::uint32_t timeout_ms) {
    // Taken as a number, 0xFFFFFFFF would expire after about 49.7 days.
    if (timeout_ms == infinite) {
        wait();
        return true;
    }
    std::unique_lock guard(_lock);
    return _signalled_changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [this] { return _signalled; });
}
