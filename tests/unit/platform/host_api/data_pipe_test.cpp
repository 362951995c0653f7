#include "platform/host_api/data_pipe.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(data_pipe, interface_ids_match_their_braced_texts) {
    EXPECT_EQ(guid_to_string(IID_IDataPipe), "{562B04F0-E564-4840-8F75-9ED2E8BB4825}");
    EXPECT_EQ(guid_to_string(IID_IEmuleDataPipe), "{9D5AB1BB-780D-4596-BFC9-7DCD4CB146FE}");
}

TEST(data_pipe, pipe_slots_3_to_20) {
    const std::size_t slots[] = {
        vtable_slot(&IDataPipe::Advise),
        vtable_slot(&IDataPipe::Unadvise),
        vtable_slot(&IDataPipe::QueryFlag5),
        vtable_slot(&IDataPipe::QueryFlag6),
        vtable_slot(&IDataPipe::GetPeerRanges),
        vtable_slot(&IDataPipe::GetAssignedRanges),
        vtable_slot(&IDataPipe::GetRequestedRanges),
        vtable_slot(&IDataPipe::AssignRanges),
        vtable_slot(&IDataPipe::QueryFlag11),
        vtable_slot(&IDataPipe::GetMaxValue),
        vtable_slot(&IDataPipe::Open),
        vtable_slot(&IDataPipe::Close),
        vtable_slot(&IDataPipe::GetBlockSize),
        vtable_slot(&IDataPipe::GetDispatchUnit),
        vtable_slot(&IDataPipe::SetDispatchUnit),
        vtable_slot(&IDataPipe::GetResource),
        vtable_slot(&IDataPipe::IsLowId),
        vtable_slot(&IDataPipe::QueryValue20),
    };
    for (std::size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 3) << "entry " << i;
}

TEST(data_pipe, emule_pipe_is_the_same_face) {
    static_assert(std::is_base_of_v<IDataPipe, IEmuleDataPipe>);
    // Equal size means that the derived interface adds no data members, so the object's layout
    // stays that of IDataPipe.
    static_assert(sizeof(IEmuleDataPipe) == sizeof(IDataPipe));
    // Inherited methods must keep their base slots, here 13 and 20, when named through the derived
    // type.
    EXPECT_EQ(vtable_slot(&IEmuleDataPipe::Open), 13u);
    EXPECT_EQ(vtable_slot(&IEmuleDataPipe::QueryValue20), 20u);
}

TEST(data_pipe, event_sink_slots) {
    EXPECT_EQ(vtable_slot(&IDataPipeEvents::OnOpened), 3u);
    EXPECT_EQ(vtable_slot(&IDataPipeEvents::OnClosed), 4u);
    EXPECT_EQ(vtable_slot(&IDataPipeEvents::OnConnecting), 5u);
    EXPECT_EQ(vtable_slot(&IDataPipeEvents::OnConnected), 6u);
    EXPECT_EQ(vtable_slot(&IDataPipeEvents::OnConnectionReady), 7u);
    EXPECT_EQ(vtable_slot(&IDataPipeEvents::OnTransferAccepted), 8u);
    // The jump from 8 to 10 leaves room for reserved_9, which the sink has to implement as well.
    EXPECT_EQ(vtable_slot(&IDataPipeEvents::OnConnectionClosed), 10u);
    EXPECT_EQ(vtable_slot(&IDataPipeEvents::OnDataReceived), 11u);
    EXPECT_EQ(vtable_slot(&IDataPipeEvents::OnDataSent), 12u);
    EXPECT_EQ(vtable_slot(&IDataPipeEvents::OnRangesWanted), 13u);
}

// A sink that records which operation ran, called through its vtable by
// slot number as the kernel's pipe calls it.
struct recording_sink : IDataPipeEvents {
    // Starts at -1, which no slot uses, so a call that never arrives can't pass for a recorded
    // one.
    int called = -1;
    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    // The reference count is a constant because the sink lives on the test's stack; Release must
    // not delete it.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT OnOpened() override { return record(3); }
    HRESULT OnClosed() override { return record(4); }
    HRESULT OnConnecting() override { return record(5); }
    HRESULT OnConnected() override { return record(6); }
    HRESULT OnConnectionReady() override { return record(7); }
    HRESULT OnTransferAccepted() override { return record(8); }
    HRESULT reserved_9() override { return record(9); }
    HRESULT OnConnectionClosed(std::uint32_t) override { return record(10); }
    HRESULT OnDataReceived(std::uint64_t, std::uint64_t) override { return record(11); }
    HRESULT OnDataSent(std::uint64_t, std::uint64_t) override { return record(12); }
    HRESULT OnRangesWanted() override { return record(13); }
    HRESULT record(int slot) {
        called = slot;
        // Adding 100 keeps the result apart from the slot number itself and from S_OK: slot 3
        // answers 103 and slot 13 answers 113.
        return 100 + slot;
    }
};

TEST(data_pipe, sink_operations_without_arguments_answer_calls_by_slot_number) {
    recording_sink sink;
    // Slots 10 to 12 are left out because they take arguments and this call passes only the object
    // and the slot number. The result and the stored number are both checked, so the call and its
    // return value are covered.
    for (std::size_t slot : {3, 4, 5, 6, 7, 8, 9, 13}) {
        EXPECT_EQ(call_slot<IDataPipeEvents>(&sink, slot), static_cast<std::int32_t>(100 + slot));
        EXPECT_EQ(sink.called, static_cast<int>(slot));
    }
}

}  // namespace
