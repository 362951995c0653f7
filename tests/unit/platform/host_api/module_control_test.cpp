/*
 * Pins the interface id and the one vtable slot, 16, that callers of SetModuleTimeout depend on.
 */
#include "platform/host_api/module_control.h"

#include <gtest/gtest.h>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(module_control, id_and_slot) {
    EXPECT_EQ(guid_to_string(IID_IModuleControl), "{39501754-2A34-4122-B285-14E06BBCACC3}");
    EXPECT_EQ(vtable_slot(&IModuleControl::SetModuleTimeout), 16u);
}

}  // namespace
