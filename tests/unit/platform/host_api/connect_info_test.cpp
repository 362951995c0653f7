/*
 * Verifies the interface id, the class id and selected message slots of the connection log object.
 */
#include "platform/host_api/connect_info.h"

#include <gtest/gtest.h>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(connect_info, ids_match_their_braced_texts) {
    // The two ids do different jobs in COM: the IID names the interface to ask for, the CLSID the
    // class to create.
    EXPECT_EQ(guid_to_string(IID_IConnectInfo), "{17F77AE6-68CE-4495-8BE9-B11353F94475}");
    EXPECT_EQ(guid_to_string(CLSID_ConnectInfo), "{B9AFBE01-1B19-4D0B-9675-7C1959E9AEDD}");
}

TEST(connect_info, message_slots) {
    EXPECT_EQ(vtable_slot(&IConnectInfo::Message), 4u);
    // The numbers are not consecutive: slots 5 to 7 and 9 hold other entries that must stay.
    EXPECT_EQ(vtable_slot(&IConnectInfo::MessageWithText), 8u);
    EXPECT_EQ(vtable_slot(&IConnectInfo::MessageWithNumber), 10u);
    EXPECT_EQ(vtable_slot(&IConnectInfo::MessageWithPort), 11u);
    EXPECT_EQ(vtable_slot(&IConnectInfo::GetMessages), 12u);
}

}  // namespace
