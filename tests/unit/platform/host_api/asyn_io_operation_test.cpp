#include "platform/host_api/asyn_io_operation.h"

#include <gtest/gtest.h>

#include <iterator>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(asyn_io_operation, every_slot_from_3_to_18) {
    const std::size_t slots[] = {
        vtable_slot(&IAsynIoOperation::SetUserValue),   vtable_slot(&IAsynIoOperation::GetUserValue),
        vtable_slot(&IAsynIoOperation::reserved_5),     vtable_slot(&IAsynIoOperation::GetResult),
        vtable_slot(&IAsynIoOperation::reserved_7),     vtable_slot(&IAsynIoOperation::GetResultObject),
        vtable_slot(&IAsynIoOperation::AllocateBuffer), vtable_slot(&IAsynIoOperation::GetBuffer),
        vtable_slot(&IAsynIoOperation::GetBufferSize),  vtable_slot(&IAsynIoOperation::SetWindow),
        vtable_slot(&IAsynIoOperation::GetWindow),      vtable_slot(&IAsynIoOperation::reserved_14),
        vtable_slot(&IAsynIoOperation::SetResult),      vtable_slot(&IAsynIoOperation::SetPeerAddress),
        vtable_slot(&IAsynIoOperation::GetPeerAddress), vtable_slot(&IAsynIoOperation::Close),
    };
    for (std::size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 3) << "entry " << i;
}

TEST(asyn_io_operation, completion_sink) {
    EXPECT_EQ(guid_to_string(IID_IAsynIoOperationEvents), "{A13FF036-B25B-4796-A21B-58ACAA42070E}");
    EXPECT_EQ(vtable_slot(&IAsynIoOperationEvents::OnOperationComplete), 3u);
}

}  // namespace
