/*
 * Pins the ids and vtable slots of the task interfaces, covering the generic task line, the eMule
 * task line, the acceleration interface and the pipe sink. The ids go through a table of constant
 * and text. The eMule line is checked slot by slot, while the generic line is sampled at its start
 * and around the point where the two part. Nothing is instantiated, so a failure points to a
 * changed declaration and not to behaviour.
 */
#include "platform/host_api/task_object.h"

#include <gtest/gtest.h>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(task_object, interface_ids_match_their_braced_texts) {
    // Each version of an interface has its own id, so ITask, ITask2 and ITask3 need separate rows.
    // The reference member keeps the row bound to the declared constant.
    const struct {
        const IID& iid;
        const char* text;
    } cases[] = {
        {IID_ITask, "{84B63C19-BEB8-457E-8160-AC89577F5AE2}"},
        {IID_ITask2, "{86861720-5499-411A-A21B-202A174B159B}"},
        {IID_ITask3, "{1199FEDE-82A1-474A-8D7C-867E1F5E05CC}"},
        {IID_IEmuleTask, "{79A186AB-42F4-4496-938B-A8A0866AC889}"},
        {IID_IEmuleTask2, "{346F2ABF-C5FB-4819-9015-D0CBB678DB2A}"},
        {IID_IEmuleTask3, "{A74BF155-4031-4658-B6A8-0BD829246C5E}"},
        {IID_IAcceleratable, "{51E3A239-0FAC-4A49-9C7B-E51B24D62496}"},
    };
    for (const auto& c : cases) EXPECT_EQ(guid_to_string(c.iid), c.text);
}

// Methods are named through the most derived interface, so the run also covers slots it inherits
// from its bases. A method added to a base would shift the slots behind it and fail here from that
// entry on.
TEST(task_object, emule_task_slots_follow_the_host_table) {
    // Every slot of the final download-task face, 3 to 39.
    const std::size_t slots[] = {
        vtable_slot(&IEmuleTask3::Start),
        vtable_slot(&IEmuleTask3::StopAndWait),
        vtable_slot(&IEmuleTask3::RequestStop),
        vtable_slot(&IEmuleTask3::GetStopEvent),
        vtable_slot(&IEmuleTask3::IsStopping),
        vtable_slot(&IEmuleTask3::GetConnectInfo),
        vtable_slot(&IEmuleTask3::GetDataInput),
        vtable_slot(&IEmuleTask3::GetDataOutput),
        vtable_slot(&IEmuleTask3::GetResourceCount),
        vtable_slot(&IEmuleTask3::GetResourceInfo),
        vtable_slot(&IEmuleTask3::GetMessages),
        vtable_slot(&IEmuleTask3::SetResourceTuning),
        vtable_slot(&IEmuleTask3::SetResourceEntry),
        vtable_slot(&IEmuleTask3::SetTypeId),
        vtable_slot(&IEmuleTask3::GetTypeId),
        vtable_slot(&IEmuleTask3::PostTaskCommand),
        vtable_slot(&IEmuleTask3::IsKindSupported),
        vtable_slot(&IEmuleTask3::GetSpeeds),
        vtable_slot(&IEmuleTask3::reserved_21),
        vtable_slot(&IEmuleTask3::reserved_22),
        vtable_slot(&IEmuleTask3::SetSpeedLimiter),
        vtable_slot(&IEmuleTask3::GetProgress),
        vtable_slot(&IEmuleTask3::SetSpeedupOption),
        vtable_slot(&IEmuleTask3::AddPipeSink),
        vtable_slot(&IEmuleTask3::RemovePipeSink),
        vtable_slot(&IEmuleTask3::SetReportInfo),
        vtable_slot(&IEmuleTask3::GetFileLink),
        vtable_slot(&IEmuleTask3::GetContentId),
        vtable_slot(&IEmuleTask3::GetBlockIdDigest),
        vtable_slot(&IEmuleTask3::GetBlockIdList),
        vtable_slot(&IEmuleTask3::GetFileHash),
        vtable_slot(&IEmuleTask3::GetAichRoot),
        vtable_slot(&IEmuleTask3::GetStatistics),
        vtable_slot(&IEmuleTask3::GetPeerInfoList),
        vtable_slot(&IEmuleTask3::RenameFile),
        vtable_slot(&IEmuleTask3::GetFileName),
        vtable_slot(&IEmuleTask3::GetErrorCode),
    };
    // With 37 entries, the last index is 36 and GetErrorCode must sit at slot 39. The printed
    // entry number plus 3 is the slot that was expected.
    for (std::size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 3) << "entry " << i;
}

TEST(task_object, generic_task_faces_share_slots_3_to_25_and_then_diverge) {
    // The ends of the common part are checked here; the slots between them are pinned through
    // IEmuleTask3 alone.
    EXPECT_EQ(vtable_slot(&ITask3::Start), 3u);
    EXPECT_EQ(vtable_slot(&ITask3::SetSpeedupOption), 25u);
    // From 26 on the two lines differ: this one has placeholders at 26 and 27 and SetOriginInfo at
    // 28, where IEmuleTask3 has AddPipeSink, RemovePipeSink and SetReportInfo. Code must know
    // which line it holds before calling past 25.
    EXPECT_EQ(vtable_slot(&ITask3::reserved_26), 26u);
    EXPECT_EQ(vtable_slot(&ITask3::reserved_27), 27u);
    EXPECT_EQ(vtable_slot(&ITask3::SetOriginInfo), 28u);
    EXPECT_EQ(vtable_slot(&IAcceleratable::SetSpeedupParam), 3u);
    EXPECT_EQ(vtable_slot(&IAcceleratable::GetSpeedupParam), 4u);
    EXPECT_EQ(vtable_slot(&ITaskPipeSink::OnSubTaskAdded), 3u);
    EXPECT_EQ(vtable_slot(&ITaskPipeSink::OnSubTaskRemoved), 4u);
    EXPECT_EQ(vtable_slot(&ITaskPipeSink::OnPipeCreated), 5u);
    EXPECT_EQ(vtable_slot(&ITaskPipeSink::OnPipeClosed), 6u);
}

}  // namespace
