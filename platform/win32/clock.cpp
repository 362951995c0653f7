/*
 * Derives a millisecond count and a wall time from one mutex-guarded reading, which either follows
 * the steady clock times a factor or stands frozen until advanced. Wall time adds that reading to
 * the system time captured at first use. Later system clock changes therefore do not show.
 */
#include "platform/win32/clock.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace kp_clock {
namespace {

using steady = std::chrono::steady_clock;

double read_scale_from_environment() {
    const char* text = std::getenv("KP_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // The negated comparison also sends NaN back to 1.0.
    if (end == text || !(v >= 1.0) || v > 100000.0) return 1.0;
    return v;
}

struct clock_state {
    std::mutex lock;
    steady::time_point real_origin = steady::now();
    std::int64_t wall_origin_s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    double factor = read_scale_from_environment();
    bool manual = false;
    // In manual mode: the frozen reading. In real mode: the reading at the
    // last switch, from which scaled real time continues.
    std::uint64_t base_ms = 1;
    steady::time_point base_real = real_origin;
};

clock_state& state() {
    // A plain static, so unloading the module frees it.
    static clock_state s;
    return s;
}

// The caller must hold the lock. With base_ms 1 and factor 10, 250 real milliseconds read as 2501.
std::uint64_t read_locked(clock_state& s) {
    if (s.manual) return s.base_ms;
    const auto elapsed = std::chrono::duration<double, std::milli>(steady::now() - s.base_real).count();
    return s.base_ms + static_cast<std::uint64_t>(elapsed * s.factor);
}

}  // namespace

std::uint64_t now_ms() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return read_locked(s);
}

// Wraps to 0 after 4294967295.
std::uint32_t tick_count() { return static_cast<std::uint32_t>(now_ms()); }

std::int64_t wall_time() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.wall_origin_s + static_cast<std::int64_t>(read_locked(s) / 1000);
}

double scale() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.manual ? 0.0 : s.factor;
}

void use_manual() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    if (s.manual) return;
    // Must precede setting manual, or read_locked would return the old base_ms and lose the
    // elapsed time.
    s.base_ms = read_locked(s);
    s.manual = true;
}

void advance_ms(std::uint64_t ms) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.base_ms += ms;  // in real mode too: a jump forward
}

void use_real() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    if (!s.manual) return;
    s.manual = false;
    // Restarting the origin keeps real time spent in manual mode out of the reading.
    s.base_real = steady::now();
}

}  // namespace kp_clock
