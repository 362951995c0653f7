// IDebugConsole: the host's debug console. The kernel fetches and holds it
// for its whole run but never calls it, so the interface has no operation of
// its own here; a host gives any object that answers IID_IDebugConsole, or
// none.
#pragma once

#include "platform/com/com.h"

inline constexpr IID IID_IDebugConsole = "{70E9A1CB-E637-46B3-9AFC-A13CDB086884}"_guid;

struct IDebugConsole : IUnknown {};
