// One clock for ticks, wall time and the host's timers, so that tests can
// drive time instead of waiting for it.
//
// Modes:
// - real: the monotonic clock (ticks) and the system clock (wall time);
// - scaled: real time sped up by a factor, read once from the environment
//   variable KP_TIME_SCALE (for example 60: one real second is a minute).
//   The module and its host each hold a copy of this clock; both read the
//   same variable, so they agree on the time without sharing state;
// - manual: time stands still until a test advances it.
#pragma once

#include <cstdint>

namespace kp_clock {

// Milliseconds since the clock's origin; the origin makes the first reading
// small but non-zero.
std::uint64_t now_ms();

// The 32-bit millisecond tick count (GetTickCount): now_ms() cut to 32 bits.
std::uint32_t tick_count();

// Seconds since 1970-01-01 UTC, advanced with the clock in every mode.
std::int64_t wall_time();

// The time factor in force (1 in real mode; 0 in manual mode).
double scale();

// Test control: freeze the clock (keeping the present reading), move it
// forward, or go back to real (scaled) time.
void use_manual();
void advance_ms(std::uint64_t ms);
void use_real();

}  // namespace kp_clock

inline std::uint32_t GetTickCount() { return kp_clock::tick_count(); }
