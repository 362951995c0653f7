// The reference-counting bases of every COM object the kernel hands to the
// host. A derived class implements its interfaces' AddRef and Release by
// calling add_ref and release, and its QueryInterface with query_interface
// (kp_common/com_utility/query_interface.h).
//
// An object starts with count 1 and holds one module lock while it lives, so
// the module is not unloaded under it. The release that brings the count to
// 0 sets it back to 1 and deletes the object, so an object destroyed in any
// other way (a stack object at the end of its scope) must have count 1 then;
// any other count at destruction raises the assertion.
#pragma once

#include <atomic>

#include "platform/com/com.h"
#include "platform/win32/mutex.h"

// For objects used on one thread at a time: a plain count.
class CUnknownSingleThread {
public:
    // `object_name` names the derived class in the assertion text; it must
    // outlive the object (a literal).
    explicit CUnknownSingleThread(const char* object_name);
    virtual ~CUnknownSingleThread();

    CUnknownSingleThread(const CUnknownSingleThread&) = delete;
    CUnknownSingleThread& operator=(const CUnknownSingleThread&) = delete;

    // Count + 1; returns the new count.
    ULONG add_ref();
    // Count - 1; at 0 the object is deleted. Returns the decremented count.
    ULONG release();

    ULONG ref_count() const { return _ref_count; }
    const char* object_name() const { return _object_name; }

private:
    const char* _object_name;
    ULONG _ref_count = 1;
};

// For objects called from host threads and the kernel thread: an interlocked
// count, and a lock that the derived class may take around its own state.
class CUnknownMultiThread {
public:
    explicit CUnknownMultiThread(const char* object_name);
    virtual ~CUnknownMultiThread();

    CUnknownMultiThread(const CUnknownMultiThread&) = delete;
    CUnknownMultiThread& operator=(const CUnknownMultiThread&) = delete;

    ULONG add_ref();
    ULONG release();

    ULONG ref_count() const { return _ref_count.load(std::memory_order_acquire); }
    const char* object_name() const { return _object_name; }

    // The object's own lock (re-entrant).
    void lock() { _lock.enter(); }
    void unlock() { _lock.leave(); }

private:
    const char* _object_name;
    std::atomic<ULONG> _ref_count{1};
    critical_section _lock;
};

// The expressions that the destruction check reports: an opening
// parenthesis, the GBK text (in double quotes) "a class derived from
// CUnknownSingleThread (CUnknownMultiThread) has a wrong reference count at
// destruction", a comma, m_dwRef == 1 and a closing parenthesis.
extern const char* const unknown_single_thread_count_expression;
extern const char* const unknown_multi_thread_count_expression;
