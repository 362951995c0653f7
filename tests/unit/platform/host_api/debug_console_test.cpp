/*
 * Confirms the console interface's id, its descent from IUnknown, and an object size of one vtable
 * pointer.
 */
#include "platform/host_api/debug_console.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(debug_console, id_and_no_operation_of_its_own) {
    EXPECT_EQ(guid_to_string(IID_IDebugConsole), "{70E9A1CB-E637-46B3-9AFC-A13CDB086884}");
    static_assert(std::is_base_of_v<IUnknown, IDebugConsole>);
    // A data member added to the interface would make it larger than one pointer and stop the
    // build.
    static_assert(sizeof(IDebugConsole) == sizeof(void*));
}

}  // namespace
