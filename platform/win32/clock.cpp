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

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
}

// Readings take no lock: the few fields that change (on a switch of mode or
// a jump forward) sit under a sequence count that a change makes odd while
// it writes them, and a reading that sees the count move reads again.
// Changes are serialised by `lock`.
struct clock_state {
    std::mutex lock;
    std::atomic<std::uint32_t> sequence{0};
    const std::int64_t wall_origin_s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double factor = read_scale_from_environment();
    std::atomic<bool> manual{false};
    // In manual mode: the frozen reading. In real mode: the reading at the
    // last switch, from which scaled real time continues.
    std::atomic<std::uint64_t> base_ms{1};
    std::atomic<std::int64_t> base_real_ns{steady_ns()};
};

clock_state& state() {
    // A plain static, so unloading the module frees it.
    static clock_state s;
    return s;
}

std::uint64_t reading(bool manual, std::uint64_t base_ms, std::int64_t base_real_ns, std::int64_t now_ns,
                      double factor) {
    if (manual) return base_ms;
    const double elapsed_ms = static_cast<double>(now_ns - base_real_ns) / 1e6;
    return base_ms + static_cast<std::uint64_t>(elapsed_ms * factor);
}

// A consistent reading, and whether the clock is manual. The steady clock is
// read inside the sequence too, so no reading passes the value that a
// change made meanwhile freezes or continues from.
std::uint64_t read(clock_state& s, bool* manual_out = nullptr) {
    for (;;) {
        const std::uint32_t before = s.sequence.load(std::memory_order_acquire);
        if ((before & 1u) != 0) continue;
        const bool manual = s.manual.load(std::memory_order_relaxed);
        const std::uint64_t base_ms = s.base_ms.load(std::memory_order_relaxed);
        const std::int64_t base_real_ns = s.base_real_ns.load(std::memory_order_relaxed);
        const std::int64_t now_ns = manual ? 0 : steady_ns();
        std::atomic_thread_fence(std::memory_order_acquire);
        if (s.sequence.load(std::memory_order_relaxed) != before) continue;
        if (manual_out != nullptr) *manual_out = manual;
        return reading(manual, base_ms, base_real_ns, now_ns, s.factor);
    }
}

// Runs `change` on the fields with the sequence odd; under s.lock.
template <typename Change>
void write_locked(clock_state& s, Change change) {
    const std::uint32_t before = s.sequence.load(std::memory_order_relaxed);
    s.sequence.store(before + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    change();
    s.sequence.store(before + 2, std::memory_order_release);
}

}  // namespace

std::uint64_t now_ms() { return read(state()); }

// Wraps to 0 after 4294967295.
std::uint32_t tick_count() { return static_cast<std::uint32_t>(now_ms()); }

std::int64_t wall_time() {
    auto& s = state();
    return s.wall_origin_s + static_cast<std::int64_t>(read(s) / 1000);
}

double scale() {
    auto& s = state();
    bool manual = false;
    read(s, &manual);
    return manual ? 0.0 : s.factor;
}

void use_manual() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    if (s.manual.load(std::memory_order_relaxed)) return;
    write_locked(s, [&s] {
        s.base_ms.store(reading(false, s.base_ms.load(std::memory_order_relaxed),
                                s.base_real_ns.load(std::memory_order_relaxed), steady_ns(), s.factor),
                        std::memory_order_relaxed);
        s.manual.store(true, std::memory_order_relaxed);
    });
}

void advance_ms(std::uint64_t ms) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    // In real mode too: a jump forward.
    write_locked(
        s, [&s, ms] { s.base_ms.store(s.base_ms.load(std::memory_order_relaxed) + ms, std::memory_order_relaxed); });
}

void use_real() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    if (!s.manual.load(std::memory_order_relaxed)) return;
    write_locked(s, [&s] {
        s.base_real_ns.store(steady_ns(), std::memory_order_relaxed);
        s.manual.store(false, std::memory_order_relaxed);
    });
}

}  // namespace kp_clock
