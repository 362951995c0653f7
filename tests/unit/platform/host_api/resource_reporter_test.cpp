/*
 * Pins the reporter's interface id and the vtable slots of its file and text reports, 8 and 11.
 */
#include "platform/host_api/resource_reporter.h"

#include <gtest/gtest.h>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(resource_reporter, id_and_slots) {
    EXPECT_EQ(guid_to_string(IID_IResourceReporter), "{A71F90F6-140A-4A2F-86B6-35A5726EF0DE}");
    EXPECT_EQ(vtable_slot(&IResourceReporter::ReportFile), 8u);
    EXPECT_EQ(vtable_slot(&IResourceReporter::ReportText), 11u);
}

}  // namespace
