/*
 * Pins the ids of the monitor service and the monitor, and the neighbouring slots 8 and 9 that
 * start and stop monitoring.
 */
#include "platform/host_api/task_monitor.h"

#include <gtest/gtest.h>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(task_monitor, ids_and_slots) {
    EXPECT_EQ(guid_to_string(IID_ITaskMonitorService), "{D0000987-7466-48E6-9C13-346717CFA622}");
    EXPECT_EQ(guid_to_string(IID_ITaskMonitor), "{9DC71878-396B-45AF-AC88-809B43EC645F}");
    EXPECT_EQ(vtable_slot(&ITaskMonitor::StartMonitor), 8u);
    EXPECT_EQ(vtable_slot(&ITaskMonitor::StopMonitor), 9u);
}

}  // namespace
