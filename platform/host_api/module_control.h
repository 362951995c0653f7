// IModuleControl: the host object that is told which of its modules the
// kernel keeps busy, with a time-out: while the kernel shares files it names
// its module "travik.dll" with 2000, and with -1 when it shares none.
//
// The kernel reaches it through the host's second face (IPelmoraPluginHost2)
// and calls it on the kernel thread. Results are ignored.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/host_api/reserved_stubs.h"

inline constexpr IID IID_IModuleControl = "{39501754-2A34-4122-B285-14E06BBCACC3}"_guid;

// The module name and the values the kernel reports.
inline constexpr char module_control_module_name[] = "travik.dll";
inline constexpr std::int32_t module_control_busy_timeout = 2000;
inline constexpr std::int32_t module_control_idle = -1;

struct IModuleControl : IUnknown {
    virtual HRESULT reserved_3() = 0;   // slot 3
    virtual HRESULT reserved_4() = 0;   // slot 4
    virtual HRESULT reserved_5() = 0;   // slot 5
    virtual HRESULT reserved_6() = 0;   // slot 6
    virtual HRESULT reserved_7() = 0;   // slot 7
    virtual HRESULT reserved_8() = 0;   // slot 8
    virtual HRESULT reserved_9() = 0;   // slot 9
    virtual HRESULT reserved_10() = 0;  // slot 10
    virtual HRESULT reserved_11() = 0;  // slot 11
    virtual HRESULT reserved_12() = 0;  // slot 12
    virtual HRESULT reserved_13() = 0;  // slot 13
    virtual HRESULT reserved_14() = 0;  // slot 14
    virtual HRESULT reserved_15() = 0;  // slot 15
    // slot 16: the module `name` (a file name such as "travik.dll") with a
    // time-out value in ms, or module_control_idle.
    virtual HRESULT SetModuleTimeout(std::uint32_t name_length, const char* name, std::int32_t timeout) = 0;
};

// IModuleControl with its reserved slots answering E_NOTIMPL.
using IModuleControl_reserved_stubs = reserved_stubs<IModuleControl, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>;
