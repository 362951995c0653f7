/*
 * Protects the layout of the choke service and of the pipe interface it works with. The pipe has a
 * long run of similar getters, so two of them could change places and still compile; comparing
 * each with a fixed slot catches that. The service is checked only at chosen entries.
 */
#include "platform/host_api/choke_service.h"

#include <gtest/gtest.h>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(choke_service, interface_ids_match_their_braced_texts) {
    EXPECT_EQ(guid_to_string(IID_IChokeService), "{4DFF6FE2-DCA9-4FEB-B574-CE11F3E689D2}");
    EXPECT_EQ(guid_to_string(IID_IChokePipe), "{CAEAFC5C-07DB-4972-9A02-EDF84DE75DB1}");
}

TEST(choke_service, choke_pipe_slots_3_to_28) {
    // Entries whose names end in a number carry their own slot, which gives fixed points when
    // reading the list: QueryValue6 is index 3, QueryFlag16 is index 13 and QueryValue28 is index
    // 25, each 3 below its slot.
    const std::size_t slots[] = {
        vtable_slot(&IChokePipe::Choke),
        vtable_slot(&IChokePipe::Unchoke),
        vtable_slot(&IChokePipe::GetChokeChangeTime),
        vtable_slot(&IChokePipe::QueryValue6),
        vtable_slot(&IChokePipe::QueryValue7),
        vtable_slot(&IChokePipe::IsLocalNetworkPeer),
        vtable_slot(&IChokePipe::QueryValue9),
        vtable_slot(&IChokePipe::GetPeerUrl),
        vtable_slot(&IChokePipe::GetUploadPriority),
        vtable_slot(&IChokePipe::GetFileKind),
        vtable_slot(&IChokePipe::IsDownloadRequested),
        vtable_slot(&IChokePipe::IsQueued),
        vtable_slot(&IChokePipe::IsFileComplete),
        vtable_slot(&IChokePipe::QueryFlag16),
        vtable_slot(&IChokePipe::IsPrivilegedPeer),
        vtable_slot(&IChokePipe::IsChoked),
        vtable_slot(&IChokePipe::IsWaiting),
        vtable_slot(&IChokePipe::GetAssignedBytes),
        vtable_slot(&IChokePipe::GetPendingRequestBytes),
        vtable_slot(&IChokePipe::GetDownloadSpeed),
        vtable_slot(&IChokePipe::GetUploadSpeed),
        vtable_slot(&IChokePipe::GetDownloadRateSinceWaiting),
        vtable_slot(&IChokePipe::GetUploadRateSinceChokeChange),
        vtable_slot(&IChokePipe::GetDownloadBytes),
        vtable_slot(&IChokePipe::GetUploadBytes),
        vtable_slot(&IChokePipe::QueryValue28),
    };
    // With 26 entries the last index is 25, so the run ends at slot 28.
    for (std::size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 3) << "entry " << i;
}

TEST(choke_service, service_slots) {
    EXPECT_EQ(vtable_slot(&IChokeService::AddPipe), 3u);
    EXPECT_EQ(vtable_slot(&IChokeService::RemovePipe), 4u);
    // Slots 5 and 6 lie between RemovePipe and GetQueueLength, so removing a virtual there would
    // move this one down.
    EXPECT_EQ(vtable_slot(&IChokeService::GetQueueLength), 7u);
}

}  // namespace
