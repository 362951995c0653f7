/*
 * Checks that the manual clock stands still until it is advanced, and that ticks and wall time
 * follow the same milliseconds.
 */
#include "platform/win32/clock.h"

#include <gtest/gtest.h>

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

}  // namespace
