#include "platform/win32/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(kp_clock, manual_mode_moves_only_when_advanced) {
    kp_clock::use_manual();
    const std::uint64_t start_ms = kp_clock::now_ms();
    const std::uint32_t start_tick = kp_clock::tick_count();
    const std::int64_t start_wall = kp_clock::wall_time();
    EXPECT_EQ(kp_clock::scale(), 0.0);
    EXPECT_EQ(kp_clock::now_ms(), start_ms);

    kp_clock::advance_ms(40000);
    EXPECT_EQ(kp_clock::now_ms(), start_ms + 40000);
    // The tick count is 32 bits wide, so the expected sum is cut to wrap the same way.
    EXPECT_EQ(kp_clock::tick_count(), static_cast<std::uint32_t>(start_tick + 40000u));
    EXPECT_EQ(GetTickCount(), kp_clock::tick_count());
    // Whole seconds of wall time follow the milliseconds.
    EXPECT_EQ(kp_clock::wall_time(), start_wall + 40);
    // 999 ms may or may not cross a second boundary, hence the range.
    kp_clock::advance_ms(999);
    EXPECT_GE(kp_clock::wall_time(), start_wall + 40);
    EXPECT_LE(kp_clock::wall_time(), start_wall + 41);

    kp_clock::use_real();
    EXPECT_GE(kp_clock::now_ms(), start_ms + 40999);
}

// Readings take no lock: while one thread switches modes and jumps the
// clock forward, readers on other threads never see it go back, and every
// reading lies within what the switches allow.
TEST(kp_clock, readings_on_other_threads_never_go_back_while_the_clock_changes) {
    kp_clock::use_real();
    std::atomic<bool> stop{false};
    std::atomic<int> backwards{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            std::uint64_t last = kp_clock::now_ms();
            std::int64_t last_wall = kp_clock::wall_time();
            while (!stop.load()) {
                const std::uint64_t now = kp_clock::now_ms();
                const std::int64_t wall = kp_clock::wall_time();
                if (now < last || wall < last_wall) backwards.fetch_add(1);
                last = now;
                last_wall = wall;
            }
        });
    }
    const std::uint64_t start = kp_clock::now_ms();
    for (int i = 0; i < 2000; ++i) {
        kp_clock::use_manual();
        kp_clock::advance_ms(3);
        kp_clock::use_real();
        kp_clock::advance_ms(2);
    }
    kp_clock::use_manual();
    const std::uint64_t frozen = kp_clock::now_ms();
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_GE(frozen, start + 2000 * 5);
    EXPECT_EQ(kp_clock::now_ms(), frozen);
    kp_clock::use_real();
}

}  // namespace
