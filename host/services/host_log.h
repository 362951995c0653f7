// The stand-in host's activity log: with kp_host -v it writes one line per
// notable host action (a service fetched, an interface registered, a timer
// set) on stderr, prefixed "kp_host: ". Silent unless switched on. Any
// thread may write; lines never interleave.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/guid.h"

namespace host_log {

void set_verbose(bool on);
bool verbose();

// Writes `line` when the log is on.
void write(std::string_view line);

// The interface or class name of `id` when it is one of the host ABI's
// ids ("ISettingStore"), else its braced text.
std::string id_name(const GUID& id);

}  // namespace host_log
