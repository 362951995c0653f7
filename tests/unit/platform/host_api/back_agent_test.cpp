/*
 * Guards the ids and slot layout of the agent, its channel and the command interfaces. Two command
 * interfaces extend a common base, and the tests check both that the inherited part stays in place
 * and that each extension starts right behind it. A command can therefore be used through the base
 * or through the derived interface with the same slot numbers.
 */
#include "platform/host_api/back_agent.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(back_agent, interface_ids_match_their_braced_texts) {
    EXPECT_EQ(guid_to_string(IID_IBackAgent), "{56859D2F-D56B-439A-BD79-6211C333D05B}");
    EXPECT_EQ(guid_to_string(IID_ICommand), "{A419DAA1-D70B-4EDC-A330-ACE247383992}");
    EXPECT_EQ(guid_to_string(IID_IShubCommand), "{51DE7FFA-559E-4F95-A203-87727D24C1B3}");
    EXPECT_EQ(guid_to_string(IID_IShubCommand2), "{1A530CAC-4BC7-4AE5-8157-6DE2A4E22A65}");
    EXPECT_EQ(guid_to_string(IID_IPhubCommand), "{84EF78DA-FD66-4634-929C-F62CC2EABF59}");
    EXPECT_EQ(guid_to_string(IID_ICommandEvents), "{85E82918-4538-4F25-91AA-0AA36401274F}");
}

TEST(back_agent, command_faces_share_slots_3_to_8_and_add_9_to_12) {
    // GetLength is slot 3 and GetEvents, at index 5, is slot 8, which leaves 9 as the first slot
    // free for a derived interface.
    const std::size_t command[] = {
        vtable_slot(&ICommand::GetLength),  vtable_slot(&ICommand::Encode),      vtable_slot(&ICommand::Decode),
        vtable_slot(&ICommand::reserved_6), vtable_slot(&ICommand::GetResponse), vtable_slot(&ICommand::GetEvents),
    };
    for (std::size_t i = 0; i < std::size(command); ++i) EXPECT_EQ(command[i], i + 3) << "entry " << i;

    // The inheritance is checked at compile time, so breaking it stops the build before a test can
    // run.
    static_assert(std::is_base_of_v<ICommand, IShubCommand2> && std::is_base_of_v<ICommand, IPhubCommand>);
    // Asking for an inherited method through the derived type must still give 8, the same slot as
    // through ICommand.
    EXPECT_EQ(vtable_slot(&IShubCommand2::GetEvents), 8u);
    EXPECT_EQ(vtable_slot(&IShubCommand2::GetHeaderValue), 9u);
    EXPECT_EQ(vtable_slot(&IShubCommand2::GetCommandId), 10u);
    EXPECT_EQ(vtable_slot(&IShubCommand2::GetName), 11u);
    EXPECT_EQ(vtable_slot(&IShubCommand2::GetHeader), 12u);
    EXPECT_EQ(vtable_slot(&IPhubCommand::GetHeaderValue), 9u);
    // From slot 9 on the two extensions differ: slot 10 is GetCommandId on the one and
    // GetCommandType on the other, and slot 12 is GetHeader or IsUdp. Code must know which
    // interface it holds before it calls these.
    EXPECT_EQ(vtable_slot(&IPhubCommand::GetCommandType), 10u);
    EXPECT_EQ(vtable_slot(&IPhubCommand::GetName), 11u);
    EXPECT_EQ(vtable_slot(&IPhubCommand::IsUdp), 12u);
    EXPECT_EQ(vtable_slot(&ICommandEvents::OnComplete), 3u);
}

TEST(back_agent, agent_and_channel_slots) {
    // Slot 8 means that five entries, 3 to 7, come before OpenChannel in the agent's vtable.
    EXPECT_EQ(vtable_slot(&IBackAgent::OpenChannel), 8u);
    EXPECT_EQ(vtable_slot(&IBackAgentChannel::Open), 3u);
    EXPECT_EQ(vtable_slot(&IBackAgentChannel::Close), 4u);
    EXPECT_EQ(vtable_slot(&IBackAgentChannel::Send), 5u);
    EXPECT_EQ(vtable_slot(&IBackAgentChannel::Cancel), 6u);
}

}  // namespace
