/*
 * Pins the binary interface of the upload services, where callers find operations by position: the
 * text of both interface ids and the vtable slot of each operation named. Slots 0 to 2 are
 * IUnknown's, so counting starts at 3.
 */
#include "platform/host_api/upload_manager.h"

#include <gtest/gtest.h>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(upload_manager, ids_and_slots) {
    EXPECT_EQ(guid_to_string(IID_IUploadManager), "{980EDE48-03A9-4319-A899-A286E0B635EB}");
    EXPECT_EQ(guid_to_string(IID_IUploadOperation), "{1A885E07-1A92-4235-B303-35B837741CAD}");
    EXPECT_EQ(vtable_slot(&IUploadOperation::Prepare), 3u);
    EXPECT_EQ(vtable_slot(&IUploadManager::QueueSend), 3u);
    EXPECT_EQ(vtable_slot(&IUploadManager::OnOperationComplete), 4u);
    EXPECT_EQ(vtable_slot(&IUploadManager::IsOwnOperation), 5u);
    EXPECT_EQ(vtable_slot(&IUploadManager::Withdraw), 6u);
    EXPECT_EQ(vtable_slot(&IUploadManager::ForgetSocket), 7u);
}

}  // namespace
