// IStringSetter: the face through which one side writes a string into the
// other side's memory. The kernel makes one for a host call that returns a
// string (a setting, the peer id, a resolved name); the host makes one when
// it asks the kernel for a string.
#pragma once

#include <cstdint>

#include "platform/com/com.h"

inline constexpr IID IID_IStringSetter = "{83A323B1-3B99-496F-91BE-5786FC213443}"_guid;

struct IStringSetter : IUnknown {
    // Slot 3. The target becomes exactly `length` bytes read from
    // `characters` (no terminator needed); length 0 empties it. Returns 0.
    virtual HRESULT assign(std::uint32_t length, const char* characters) = 0;
};
