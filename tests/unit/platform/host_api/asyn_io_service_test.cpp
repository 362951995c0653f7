/*
 * Fixes the ids and vtable order of the central service interface and of the timer and message
 * sinks. The service is checked as one unbroken run of slots, while the small sinks are checked
 * method by method. The ids are compared as braced text, which makes a wrong digit or a swapped
 * byte readable in the failure output.
 */
#include "platform/host_api/asyn_io_service.h"

#include <gtest/gtest.h>

#include <iterator>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(asyn_io_service, ids_match_their_braced_texts) {
    // The expected text is upper-case hex with braces and dashes, so a change in the formatter's
    // style fails here just as a changed id does.
    EXPECT_EQ(guid_to_string(IID_IAsynIoService), "{ECB1468E-DF17-4BAA-9105-84FC292F4B61}");
    EXPECT_EQ(guid_to_string(IID_IAsynTimerEvents), "{066765B7-E6C5-4A3C-BB69-E75AA440946F}");
    EXPECT_EQ(guid_to_string(IID_IAsynMessageEvents), "{E0913DE3-B289-4A4D-A244-8D90D67A4B68}");
}

TEST(asyn_io_service, every_slot_from_3_to_32) {
    // Declaration order matters and the grouping is not regular: the reserved entries lie between
    // the named ones. CreateTcpListener at index 14 is slot 17, and CreateTcpSocket is 19 because
    // reserved_18 stands between them.
    const std::size_t slots[] = {
        vtable_slot(&IAsynIoService::reserved_3),
        vtable_slot(&IAsynIoService::reserved_4),
        vtable_slot(&IAsynIoService::SetTimer),
        vtable_slot(&IAsynIoService::KillTimer),
        vtable_slot(&IAsynIoService::KillTimers),
        vtable_slot(&IAsynIoService::RegisterMessageSink),
        vtable_slot(&IAsynIoService::UnregisterMessageSink),
        vtable_slot(&IAsynIoService::PostMessage),
        vtable_slot(&IAsynIoService::SendMessage),
        vtable_slot(&IAsynIoService::GetState),
        vtable_slot(&IAsynIoService::CreateOperation),
        vtable_slot(&IAsynIoService::CompleteOperation),
        vtable_slot(&IAsynIoService::reserved_15),
        vtable_slot(&IAsynIoService::reserved_16),
        vtable_slot(&IAsynIoService::CreateTcpListener),
        vtable_slot(&IAsynIoService::reserved_18),
        vtable_slot(&IAsynIoService::CreateTcpSocket),
        vtable_slot(&IAsynIoService::CreateUdpSocket),
        vtable_slot(&IAsynIoService::CreateFile),
        vtable_slot(&IAsynIoService::reserved_22),
        vtable_slot(&IAsynIoService::reserved_23),
        vtable_slot(&IAsynIoService::reserved_24),
        vtable_slot(&IAsynIoService::CreateResolver),
        vtable_slot(&IAsynIoService::reserved_26),
        vtable_slot(&IAsynIoService::reserved_27),
        vtable_slot(&IAsynIoService::CreateSpeedLimiter),
        vtable_slot(&IAsynIoService::CreateThrottledTcpSocket),
        vtable_slot(&IAsynIoService::GetPieceSize),
        vtable_slot(&IAsynIoService::LendPiece),
        vtable_slot(&IAsynIoService::TakeBackPiece),
    };
    // The loop goes on after a mismatch, so the first entry reported usually marks where a method
    // was inserted or removed, and the later ones are only shifted by it.
    for (std::size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 3) << "entry " << i;
}

TEST(asyn_io_service, kernel_sinks_slots) {
    EXPECT_EQ(vtable_slot(&IAsynTimerEvents::OnTimer), 3u);
    // Both sinks have their first method in slot 3, so the slot number alone does not tell them
    // apart; the interface type must be right.
    EXPECT_EQ(vtable_slot(&IAsynMessageEvents::OnMessage), 3u);
    EXPECT_EQ(vtable_slot(&IAsynMessageEvents::OnCancel), 4u);
}

}  // namespace
