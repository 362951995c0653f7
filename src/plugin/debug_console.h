// `debug_console`: the holder of the host's debug console (IDebugConsole),
// kept for the kernel's whole run and never called.
#pragma once

#include "platform/host_api/debug_console.h"
#include "plugin/service_holder.h"

class debug_console : public service_holder<debug_console, IDebugConsole> {
public:
    explicit debug_console(IDebugConsole* service) : service_holder(service) {}
};
