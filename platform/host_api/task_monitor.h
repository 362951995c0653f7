// The task monitor: the host service that is told when a download task enters
// and leaves acceleration mode (mode 1), with the task's host object and, on
// entry, its range dispatcher.
//
// The kernel fetches ITaskMonitorService by id (IPelmoraPluginHost
// GetService) and queries it for ITaskMonitor (our choice of how the two
// meet); it calls ITaskMonitor on the kernel thread. Results are ignored.
#pragma once

#include <cstdint>

#include "platform/com/com.h"

struct IRangeDispatcher;

inline constexpr IID IID_ITaskMonitorService = "{D0000987-7466-48E6-9C13-346717CFA622}"_guid;
inline constexpr IID IID_ITaskMonitor = "{9DC71878-396B-45AF-AC88-809B43EC645F}"_guid;

// The reasons of ITaskMonitor::StopMonitor, from the task's state when it
// leaves acceleration mode: running (or the mode was changed back), complete
// (11), failed (12), stopped (10).
inline constexpr std::uint32_t task_monitor_reason_running = 0;
inline constexpr std::uint32_t task_monitor_reason_complete = 1;
inline constexpr std::uint32_t task_monitor_reason_failed = 2;
inline constexpr std::uint32_t task_monitor_reason_stopped = 3;

// The service face. It has no operations of its own; the kernel queries it
// for ITaskMonitor.
struct ITaskMonitorService : IUnknown {};

struct ITaskMonitor : IUnknown {
    virtual HRESULT reserved_3() = 0;  // slot 3
    virtual HRESULT reserved_4() = 0;  // slot 4
    virtual HRESULT reserved_5() = 0;  // slot 5
    virtual HRESULT reserved_6() = 0;  // slot 6
    virtual HRESULT reserved_7() = 0;  // slot 7
    // slot 8: the task (its host object) entered acceleration mode; its
    // range dispatcher (queried for IID_IRangeDispatcher) comes with it. The
    // monitor references what it keeps.
    virtual HRESULT StartMonitor(IUnknown* task, IRangeDispatcher* dispatcher) = 0;
    // slot 9: the task left acceleration mode, because the mode was changed
    // back (reason task_monitor_reason_running) or because the task stopped
    // while in it (the reason of its state then). The monitor drops what it
    // kept of the task.
    virtual HRESULT StopMonitor(IUnknown* task, std::uint32_t reason) = 0;
};
