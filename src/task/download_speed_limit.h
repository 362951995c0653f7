// download_speed_limit: one host speed limiter that a task's peers draw on.
// It holds one reference on the limiter: the one it was given, or a new one
// that create_speed_limiter makes in the host's default limiter group.
#pragma once

#include "platform/host_api/speed_limiter.h"

// A new limiter from the asynchronous I/O service, joined to the host's
// default limiter group; *out holds a reference for the caller, or null when
// the service gives none. True when a limiter was made.
bool create_speed_limiter(ISpeedLimiter** out);

// The host's default limiter group, referenced for the caller; null when the
// host has none.
ISpeedLimiterGroup* get_default_limiter_group();

class download_speed_limit {
public:
    // Takes a reference on `limiter`; null makes a new one.
    explicit download_speed_limit(ISpeedLimiter* limiter);
    virtual ~download_speed_limit();
    download_speed_limit(const download_speed_limit&) = delete;
    download_speed_limit& operator=(const download_speed_limit&) = delete;

    // The held limiter (not referenced for the caller); may be null.
    ISpeedLimiter* get_limiter() const { return _limiter_ptr; }

    // Moves the limiter under `parent` (a limiter or a limiter group); null
    // moves it to the host's default group. False when the host refuses.
    bool attach(IUnknown* parent);

private:
    ISpeedLimiter* _limiter_ptr = nullptr;
};
