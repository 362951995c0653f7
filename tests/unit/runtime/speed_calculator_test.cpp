#include "runtime/speed_calculator.h"

#include <gtest/gtest.h>

#include "platform/win32/clock.h"

namespace {

// Runs on the manual clock, starting at a whole second.
class speed_calculator_test : public testing::Test {
protected:
    void SetUp() override {
        _was_real = kp_clock::scale() != 0;
        kp_clock::use_manual();
        kp_clock::advance_ms(1000 - kp_clock::now_ms() % 1000);
    }
    void TearDown() override {
        if (_was_real) kp_clock::use_real();
    }

private:
    bool _was_real = false;
};

TEST_F(speed_calculator_test, first_second_then_idle) {
    speed_calculator meter(30, 1000);
    meter.add_bytes(1000);
    kp_clock::advance_ms(500);
    meter.add_bytes(2000);
    kp_clock::advance_ms(499);
    EXPECT_EQ(meter.get_speed(), 3000u);  // one slot in the window
    kp_clock::advance_ms(1);
    EXPECT_EQ(meter.get_speed(), 1500u);  // two slots
    kp_clock::advance_ms(40000);
    EXPECT_EQ(meter.get_speed(), 0u);
}

TEST_F(speed_calculator_test, window_holds_the_last_slots_only) {
    speed_calculator meter(30, 1000);
    meter.add_bytes(30000);
    kp_clock::advance_ms(29000);
    EXPECT_EQ(meter.get_speed(), 1000u);  // 30 slots, the burst in the first
    kp_clock::advance_ms(1000);
    EXPECT_EQ(meter.get_speed(), 0u);  // the burst slot has left the window

    // A steady stream reads as its rate once the window is full.
    for (int second = 0; second < 45; ++second) {
        meter.add_bytes(700);
        kp_clock::advance_ms(1000);
    }
    meter.add_bytes(700);
    EXPECT_EQ(meter.get_speed(), 700u);
}

TEST_F(speed_calculator_test, counts_long_slots_and_resets) {
    speed_calculator meter(40, 2000);
    kp_clock::advance_ms(2000 - kp_clock::now_ms() % 2000);
    meter.reset();
    meter.add_bytes(4000);
    EXPECT_EQ(meter.get_speed(), 2000u);  // 4000 bytes over one 2-second slot
    meter.reset();
    EXPECT_EQ(meter.get_speed(), 0u);
}

TEST_F(speed_calculator_test, keeps_counting_across_the_32_bit_tick_wrap) {
    // Move to 3 s before the 32-bit millisecond tick count wraps.
    const std::uint64_t wrap = std::uint64_t{1} << 32;
    const std::uint64_t now = kp_clock::now_ms();
    const std::uint64_t target = (now / wrap + 1) * wrap - 3000;
    kp_clock::advance_ms(target - now + (1000 - target % 1000) % 1000);

    speed_calculator meter(10, 1000);
    for (int second = 0; second < 6; ++second) {
        meter.add_bytes(500);
        kp_clock::advance_ms(1000);
    }
    meter.add_bytes(500);
    EXPECT_EQ(meter.get_speed(), 500u);
}

}  // namespace
