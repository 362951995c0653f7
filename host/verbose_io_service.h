// With kp_host -v the kernel gets the asynchronous I/O service through this
// face: it forwards every operation unchanged to the host's service and logs
// the timers, message sinks and I/O objects the kernel asks for.
#pragma once

#include "platform/host_api/asyn_io_service.h"

// A new logging face over `service` (which it keeps referenced), with one
// reference, the caller's.
IAsynIoService* create_verbose_io_service(IAsynIoService* service);
