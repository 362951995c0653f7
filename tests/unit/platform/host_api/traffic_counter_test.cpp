/*
 * Pins the counter's interface id and its two methods, uploaded bytes at slot 3 and downloaded
 * bytes at 4.
 */
#include "platform/host_api/traffic_counter.h"

#include <gtest/gtest.h>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(traffic_counter, id_and_slots) {
    EXPECT_EQ(guid_to_string(IID_ITrafficCounter), "{BA3B7233-3DAB-4D23-9EC4-8AF5A723F27C}");
    EXPECT_EQ(vtable_slot(&ITrafficCounter::AddUploadedBytes), 3u);
    EXPECT_EQ(vtable_slot(&ITrafficCounter::AddDownloadedBytes), 4u);
}

}  // namespace
