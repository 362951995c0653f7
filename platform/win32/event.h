// The manual-reset event: once set it stays signalled, releasing every
// waiter present and future, until it is reset.
//
// Waits run on real time, not on the drivable clock: a host thread that
// waits for the kernel waits for the kernel's work, which runs whatever the
// clock's mode.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class manual_reset_event {
public:
    // The time-out that never expires (INFINITE).
    static constexpr std::uint32_t infinite = 0xFFFFFFFFu;

    explicit manual_reset_event(bool signalled = false);
    manual_reset_event(const manual_reset_event&) = delete;
    manual_reset_event& operator=(const manual_reset_event&) = delete;

    void set();
    void reset();
    bool is_set() const;

    // Blocks until the event is signalled.
    void wait();
    // Blocks until the event is signalled or timeout_ms have passed; true
    // when it is signalled. A time-out of 0 only looks; `infinite` waits
    // without limit.
    bool wait(std::uint32_t timeout_ms);

private:
    mutable std::mutex _lock;
    std::condition_variable _signalled_changed;
    bool _signalled;
};
