/*
 * Keeps the helper interfaces used around the dispatcher at their agreed ids and slots. Several of
 * them have a single checked method in slot 3, so there the id is what tells one from another. The
 * task info interface is longer and is checked as a run.
 */
#include "platform/host_api/dispatcher_objects.h"

#include <gtest/gtest.h>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(dispatcher_objects, interface_ids_match_their_braced_texts) {
    EXPECT_EQ(guid_to_string(IID_IErrorCorrect), "{5C3695B2-7050-4CD4-BB1D-47092A7F71EA}");
    EXPECT_EQ(guid_to_string(IID_IPriorityRangesGetter), "{E612FF4A-38E3-4591-AE84-EF17A38D6D77}");
    EXPECT_EQ(guid_to_string(IID_IUndownloadRangesGetter), "{AFB5020F-92F5-40E9-A323-6B22844EF0E8}");
    EXPECT_EQ(guid_to_string(IID_ITaskInfoForDispatcher), "{03F91861-E5C3-46E8-B2BD-F654A45CCA73}");
}

TEST(dispatcher_objects, slots) {
    EXPECT_EQ(vtable_slot(&IErrorCorrect::GetCorruptRanges), 3u);
    EXPECT_EQ(vtable_slot(&IErrorCorrect::IsResourceClear), 4u);
    EXPECT_EQ(vtable_slot(&IErrorCorrect::GetPartResources), 5u);
    // Slot 3 is shared by the first method of each interface here, which is no conflict since each
    // interface has its own vtable.
    EXPECT_EQ(vtable_slot(&IPartResourcesSetter::SetResourceRanges), 3u);
    EXPECT_EQ(vtable_slot(&IPriorityRangesGetter::GetPriorityRanges), 3u);
    EXPECT_EQ(vtable_slot(&IUndownloadRangesGetter::GetUndownloadRanges), 3u);

    // Seven entries reach from slot 3 to slot 9; the last one, QueryValue9, has its slot in its
    // name, and SetValue at index 5 is slot 8.
    const std::size_t info[] = {
        vtable_slot(&ITaskInfoForDispatcher::GetTaskType),  vtable_slot(&ITaskInfoForDispatcher::GetLink),
        vtable_slot(&ITaskInfoForDispatcher::GetContentId), vtable_slot(&ITaskInfoForDispatcher::GetExtraText),
        vtable_slot(&ITaskInfoForDispatcher::GetFilePath),  vtable_slot(&ITaskInfoForDispatcher::SetValue),
        vtable_slot(&ITaskInfoForDispatcher::QueryValue9),
    };
    for (std::size_t i = 0; i < std::size(info); ++i) EXPECT_EQ(info[i], i + 3) << "entry " << i;
}

}  // namespace
