/*
 * Pins the ids of the sub-task interfaces and the slots of two variants that agree up to slot 14
 * and then differ. The first variant is checked in full from 3 to 16, the second at the two slots
 * around the split.
 */
#include "platform/host_api/sub_task_object.h"

#include <gtest/gtest.h>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(sub_task_object, interface_ids_match_their_braced_texts) {
    EXPECT_EQ(guid_to_string(IID_ISubTask), "{DC56645A-F99C-4A67-B3A8-0D4893BE673B}");
    EXPECT_EQ(guid_to_string(IID_ISubTask2), "{675C7A0B-6558-41EC-ADF4-4FF49D5899B6}");
    EXPECT_EQ(guid_to_string(IID_IEmuleSubTask), "{0D5E819A-FF7F-42A7-B605-8BCE3C15448F}");
}

TEST(sub_task_object, both_faces_share_slots_3_to_14_and_then_diverge) {
    const std::size_t slots[] = {
        vtable_slot(&IEmuleSubTask::Start),
        vtable_slot(&IEmuleSubTask::Stop),
        vtable_slot(&IEmuleSubTask::GetResourceCount),
        vtable_slot(&IEmuleSubTask::GetResourceInfo),
        vtable_slot(&IEmuleSubTask::AddFirstSourceResource),
        vtable_slot(&IEmuleSubTask::IsFinished),
        vtable_slot(&IEmuleSubTask::GetSpeeds),
        vtable_slot(&IEmuleSubTask::SetResourceEntry),
        vtable_slot(&IEmuleSubTask::reserved_11),
        vtable_slot(&IEmuleSubTask::GetByteTotals),
        vtable_slot(&IEmuleSubTask::SetSpeedLimiter),
        vtable_slot(&IEmuleSubTask::GetTransferStat),
        vtable_slot(&IEmuleSubTask::AddPipeSink),
        vtable_slot(&IEmuleSubTask::RemovePipeSink),
    };
    // Index 11, GetTransferStat, is slot 14, the last one in common; index 12, AddPipeSink, is
    // slot 15.
    for (std::size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 3) << "entry " << i;

    // Slot 15 is SetOriginInfo here but AddPipeSink above, so a pointer to one variant must not be
    // used as the other, even though the earlier calls would match.
    EXPECT_EQ(vtable_slot(&ISubTask2::GetTransferStat), 14u);
    EXPECT_EQ(vtable_slot(&ISubTask2::SetOriginInfo), 15u);
}

}  // namespace
