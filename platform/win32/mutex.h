// The critical section: a recursive lock. The thread that holds it may enter
// it again (the kernel's start re-enters the global lock); it is free again
// after as many leaves as enters.
#pragma once

#include <mutex>

class critical_section {
public:
    critical_section() = default;
    critical_section(const critical_section&) = delete;
    critical_section& operator=(const critical_section&) = delete;

    void enter() { _lock.lock(); }
    void leave() { _lock.unlock(); }
    // True when the lock is now held by the calling thread (it may already
    // have held it); false, without waiting, when another thread holds it.
    bool try_enter() { return _lock.try_lock(); }

private:
    std::recursive_mutex _lock;
};
