// The stand-in host's speed limiters and throttled sockets.
//
// The stand-in host sets no rates, so its limiters never hold anything back:
// a CSpeedLimiter records the parent it joined (a group or another limiter,
// refusing a parent that would make it its own ancestor) and a throttled
// socket forwards every request to the socket it wraps unchanged, with the
// same operation, so its completions are that socket's. Used on the loop
// thread only.
#pragma once

#include "platform/host_api/asyn_io_device.h"
#include "platform/host_api/speed_limiter.h"

namespace kp_host_io {

// A new limiter with no rate and no parent.
HRESULT create_speed_limiter(ISpeedLimiter** out);
// A new group of limiters (the host's default group and the ones
// IPelmoraPluginHost2 hands out).
HRESULT create_speed_limiter_group(ISpeedLimiterGroup** out);
// A socket that forwards to `socket` under `limiter` (null: the default
// group); it keeps a reference to both, and closing it closes `socket`.
HRESULT create_throttled_tcp_socket(IAsynTcpSocket* socket, ISpeedLimiter* limiter, IAsynTcpSocket** out);

}  // namespace kp_host_io
