// The host's speed limiters: ISpeedLimiter, a byte-rate budget that throttled
// sockets draw on (IAsynIoService::CreateSpeedLimiter makes one,
// IAsynIoService::CreateThrottledTcpSocket puts a socket under one), and
// ISpeedLimiterGroup, a set of limiters that share a budget
// (IPelmoraPluginHost2::GetSpeedLimiterGroup gives the host's groups).
//
// Rates belong to the host: the kernel never sets one; a limiter that has
// neither a rate nor a limited parent does not slow anything down.
//
// Choices of this ABI: IID_ISpeedLimiterGroup is our own; the group has no
// operation of its own (the kernel only passes it to JoinGroup); JoinGroup
// takes any parent, a group or another limiter.
#pragma once

#include "platform/com/com.h"
#include "platform/host_api/reserved_stubs.h"

inline constexpr IID IID_ISpeedLimiter = "{6A420A5D-1198-44FC-ACFF-7BEC934FE7D5}"_guid;
// Our own choice: the host's interface does not give this id.
inline constexpr IID IID_ISpeedLimiterGroup = "{D38EF7A4-151D-4E57-86A2-3B7E400BD535}"_guid;

struct ISpeedLimiterGroup : IUnknown {};

struct ISpeedLimiter : IUnknown {
    // slots 3 to 7: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_3() = 0;
    virtual HRESULT reserved_4() = 0;
    virtual HRESULT reserved_5() = 0;
    virtual HRESULT reserved_6() = 0;
    virtual HRESULT reserved_7() = 0;
    // slot 8. Moves the limiter under `parent`: an ISpeedLimiterGroup (the
    // limiter then shares the group's budget) or another ISpeedLimiter (it
    // then draws on that limiter's budget too). It leaves its earlier parent;
    // null leaves it without one. E_INVALIDARG for an object that is neither,
    // or one that would make the limiter its own ancestor. The limiter keeps
    // a reference to its parent.
    virtual HRESULT JoinGroup(IUnknown* parent) = 0;
};

// ISpeedLimiter with its reserved slots answering E_NOTIMPL.
using ISpeedLimiter_reserved_stubs = reserved_stubs<ISpeedLimiter, 3, 4, 5, 6, 7>;
