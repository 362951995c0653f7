/*
 * Pins the ids of the limiter and its group, and the slot of JoinGroup.
 */
#include "platform/host_api/speed_limiter.h"

#include <gtest/gtest.h>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(speed_limiter, ids_and_join_slot) {
    EXPECT_EQ(guid_to_string(IID_ISpeedLimiter), "{6A420A5D-1198-44FC-ACFF-7BEC934FE7D5}");
    EXPECT_EQ(guid_to_string(IID_ISpeedLimiterGroup), "{D38EF7A4-151D-4E57-86A2-3B7E400BD535}");
    // The placeholders at 3 and 7 mark both ends of the run before JoinGroup.
    EXPECT_EQ(vtable_slot(&ISpeedLimiter::reserved_3), 3u);
    EXPECT_EQ(vtable_slot(&ISpeedLimiter::reserved_7), 7u);
    EXPECT_EQ(vtable_slot(&ISpeedLimiter::JoinGroup), 8u);
}

}  // namespace
