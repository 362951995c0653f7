// The module's lock count: every live COM object the module hands out, and
// every LockServer(true) of its class factory, holds one. DllCanUnloadNow
// answers S_OK only while the count is zero.
#pragma once

#include <cstdint>

namespace module_lock {

void lock();
void unlock();
std::int32_t count();

}  // namespace module_lock
