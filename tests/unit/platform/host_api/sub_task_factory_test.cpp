#include "platform/host_api/sub_task_factory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(sub_task_factory, interface_ids_match_their_braced_texts) {
    EXPECT_EQ(guid_to_string(IID_IP2spSubTaskFactory), "{CF9EF3F6-C62D-4CD7-A5DF-9DA74392F5D7}");
    EXPECT_EQ(guid_to_string(IID_IBtSubTaskFactory), "{29AF5E70-1FD6-4A46-A9FC-F7C2746AC187}");
    EXPECT_EQ(guid_to_string(IID_IP2spSubTaskEvents), "{9AEDB3BD-AD56-4677-8B5F-53D266894F9F}");
    EXPECT_EQ(guid_to_string(IID_IHostSubTaskOwner), "{83051F51-FC33-4E07-988E-06AB878C41F9}");
}

TEST(sub_task_factory, p2sp_statistics_fields_sit_at_their_byte_offsets) {
    // A record as a host lays it out byte by byte, little-endian.
    unsigned char bytes[1096] = {};
    // Writes the low byte first whatever the machine's own order. For example, put(12, 0x11223344,
    // 4) stores 44 33 22 11 at offsets 12 to 15.
    const auto put = [&](std::size_t offset, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
    };
    // Each value has distinct bytes, so a field that is shifted, reversed or cut short cannot
    // match by chance. The last one fills bytes 1088 to 1095, the end of the record.
    put(12, 0x11223344, 4);
    put(36, 0x0102030405060708, 8);
    put(1088, 0x8877665544332211, 8);
    p2sp_statistics_record record;
    // Ties the struct to the 1096-byte buffer, so the copy below can neither read past the buffer
    // nor leave part of the record unset.
    static_assert(sizeof record == sizeof bytes);
    std::memcpy(&record, bytes, sizeof record);
    // Packed fields are read by value: a reference to one may be misaligned.
    const std::uint32_t active = record.active_sources;
    const std::uint64_t downloaded = record.downloaded_bytes;
    const std::uint64_t uploaded = record.uploaded_bytes;
    EXPECT_EQ(active, 0x11223344u);
    EXPECT_EQ(downloaded, 0x0102030405060708u);
    EXPECT_EQ(uploaded, 0x8877665544332211u);
}

TEST(sub_task_factory, host_sub_task_extends_the_sub_task_face) {
    EXPECT_EQ(vtable_slot(&IHostSubTask::Start), 3u);
    EXPECT_EQ(vtable_slot(&IHostSubTask::GetSpeeds), 9u);
    EXPECT_EQ(vtable_slot(&IHostSubTask::SetSpeedLimiter), 13u);
    EXPECT_EQ(vtable_slot(&IHostSubTask::GetTransferStat), 14u);
    const std::size_t added[] = {
        vtable_slot(&IHostSubTask::AdviseEvents),     vtable_slot(&IHostSubTask::UnadviseEvents),
        vtable_slot(&IHostSubTask::reserved_17),      vtable_slot(&IHostSubTask::GetSpeedupObject),
        vtable_slot(&IHostSubTask::reserved_19),      vtable_slot(&IHostSubTask::GetStatistics),
        vtable_slot(&IHostSubTask::reserved_21),      vtable_slot(&IHostSubTask::ReportResource),
        vtable_slot(&IHostSubTask::SetSpeedupSwitch),
    };
    for (std::size_t i = 0; i < std::size(added); ++i) EXPECT_EQ(added[i], i + 15) << "entry " << i;
}

TEST(sub_task_factory, factory_and_event_slots) {
    // Both factories keep CreateSubTask at the same slot, though they are separate interfaces with
    // different ids.
    EXPECT_EQ(vtable_slot(&IP2spSubTaskFactory::CreateSubTask), 8u);
    EXPECT_EQ(vtable_slot(&IBtSubTaskFactory::CreateSubTask), 8u);
    const std::size_t events[] = {
        vtable_slot(&IP2spSubTaskEvents::OnOwnerReady), vtable_slot(&IP2spSubTaskEvents::OnEvent4),
        vtable_slot(&IP2spSubTaskEvents::OnEvent5),     vtable_slot(&IP2spSubTaskEvents::OnEvent6),
        vtable_slot(&IP2spSubTaskEvents::OnEvent7),     vtable_slot(&IP2spSubTaskEvents::OnEvent8),
    };
    for (std::size_t i = 0; i < std::size(events); ++i) EXPECT_EQ(events[i], i + 3) << "entry " << i;
}

}  // namespace
