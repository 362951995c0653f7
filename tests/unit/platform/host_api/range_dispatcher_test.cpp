/*
 * Pins the ids and chosen vtable slots of the range dispatcher, its registration service and a
 * dispatched resource. The slot test pairs each measured slot with a literal number and checks the
 * pairs in one loop.
 */
#include "platform/host_api/range_dispatcher.h"

#include <gtest/gtest.h>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(range_dispatcher, interface_ids_match_their_braced_texts) {
    EXPECT_EQ(guid_to_string(IID_IRangeDispatcherService), "{91453857-E5CB-4C2F-B0C5-74F961850055}");
    EXPECT_EQ(guid_to_string(IID_IRangeDispatcher), "{0303273D-501F-4255-A873-E9263BCC5B8C}");
    EXPECT_EQ(guid_to_string(IID_IHostSubTaskSource), "{79A1356D-974E-45E0-A4BC-DB9BED7A03F5}");
}

TEST(range_dispatcher, dispatcher_operations_sit_in_their_slots) {
    // The checked slots have gaps, such as 6 followed by 9, so each row states its own number; the
    // index-plus-3 rule works just for unbroken runs.
    struct expected_slot {
        std::size_t actual;
        std::size_t slot;
    };
    // Rows from three interfaces are mixed, so a slot number can repeat: 3 is right for both
    // AttachResource and RegisterTask, and 18 for both GetResourceCount and GetResource.
    const expected_slot slots[] = {
        {vtable_slot(&IRangeDispatcher::AttachResource), 3},
        {vtable_slot(&IRangeDispatcher::AddResources), 4},
        {vtable_slot(&IRangeDispatcher::AddResource), 5},
        {vtable_slot(&IRangeDispatcher::RemoveResource), 6},
        {vtable_slot(&IRangeDispatcher::NeedMoreSources), 9},
        {vtable_slot(&IRangeDispatcher::SetRunMode), 12},
        {vtable_slot(&IRangeDispatcher::AddPipe), 14},
        {vtable_slot(&IRangeDispatcher::RemovePipe), 15},
        {vtable_slot(&IRangeDispatcher::GetResourceCount), 18},
        {vtable_slot(&IRangeDispatcher::GetPipeCount), 20},
        {vtable_slot(&IRangeDispatcher::SetPieceSize), 24},
        {vtable_slot(&IRangeDispatcher::AddErrorRanges), 26},
        {vtable_slot(&IRangeDispatcherService::RegisterTask), 3},
        {vtable_slot(&IRangeDispatcherService::UnregisterTask), 4},
        {vtable_slot(&IDispatchedResource::GetResource), 18},
    };
    for (const auto& s : slots) EXPECT_EQ(s.actual, s.slot);
}

}  // namespace
