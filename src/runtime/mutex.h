// The kernel's own lock: `mutex` (one critical section, recursive: the thread
// that holds it may enter it again) and `scoped_lock`, which holds a mutex
// for the life of a block.
#pragma once

#include "platform/win32/mutex.h"

class mutex {
public:
    mutex() = default;
    virtual ~mutex() = default;

    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    void lock() { _section.enter(); }
    void unlock() { _section.leave(); }

private:
    critical_section _section;
};

class scoped_lock {
public:
    explicit scoped_lock(mutex& m) : _mutex(m) { _mutex.lock(); }
    ~scoped_lock() { _mutex.unlock(); }

    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

private:
    mutex& _mutex;
};
