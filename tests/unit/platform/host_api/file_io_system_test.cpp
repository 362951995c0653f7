#include "platform/host_api/file_io_system.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(file_io_system, ids_match_their_braced_texts) {
    EXPECT_EQ(guid_to_string(IID_IFileIoSystem), "{82B08F8B-1ECC-4240-8A33-D2E19E51C135}");
    EXPECT_EQ(guid_to_string(IID_IFileIoSystemEvents), "{9144D621-D892-458C-B339-11B6BD8EF67C}");
    EXPECT_EQ(guid_to_string(IID_IFileIoSharedWrite), "{FEB26D9A-8FD6-447D-8898-09A6EB630AD2}");
}

TEST(file_io_system, every_slot_from_3_to_21) {
    const std::size_t slots[] = {
        vtable_slot(&IFileIoSystem::OpenFile),      vtable_slot(&IFileIoSystem::OpenCreatedFile),
        vtable_slot(&IFileIoSystem::ReopenFile),    vtable_slot(&IFileIoSystem::CloseFile),
        vtable_slot(&IFileIoSystem::ReleaseFile),   vtable_slot(&IFileIoSystem::reserved_8),
        vtable_slot(&IFileIoSystem::FlushFile),     vtable_slot(&IFileIoSystem::reserved_10),
        vtable_slot(&IFileIoSystem::Write),         vtable_slot(&IFileIoSystem::QueryFile),
        vtable_slot(&IFileIoSystem::DiscardRanges), vtable_slot(&IFileIoSystem::reserved_14),
        vtable_slot(&IFileIoSystem::Read),          vtable_slot(&IFileIoSystem::NotifyRange),
        vtable_slot(&IFileIoSystem::ReadForCheck),  vtable_slot(&IFileIoSystem::reserved_18),
        vtable_slot(&IFileIoSystem::reserved_19),   vtable_slot(&IFileIoSystem::SetFileValue1),
        vtable_slot(&IFileIoSystem::SetFileValue2),
    };
    for (std::size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 3) << "entry " << i;
}

TEST(file_io_system, events_slots_and_list_entry_layout) {
    EXPECT_EQ(vtable_slot(&IFileIoSystemEvents::OnWriteDone), 3u);
    EXPECT_EQ(vtable_slot(&IFileIoSystemEvents::OnReadDone), 4u);
    EXPECT_EQ(vtable_slot(&IFileIoSystemEvents::OnReadFailed), 5u);
    EXPECT_EQ(vtable_slot(&IFileIoSystemEvents::OnFileError), 6u);
    EXPECT_EQ(vtable_slot(&IFileIoSharedWrite::WriteShared), 3u);
    EXPECT_EQ(sizeof(file_io_ranges), 16u);
    EXPECT_EQ(offsetof(file_io_ranges, ranges), 8u);
}

}  // namespace
