#include "platform/host_api/p2p_transfer_layer.h"

#include <gtest/gtest.h>

#include <iterator>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(p2p_transfer_layer, ids_match_their_braced_texts) {
    EXPECT_EQ(guid_to_string(IID_IP2pTransferLayer), "{040E0FB3-FC0C-4D26-B1E1-D3136E1EAD23}");
    EXPECT_EQ(guid_to_string(IID_IP2pConnection), "{BAAE6280-5000-4B03-815A-6E43155D4BC5}");
    EXPECT_EQ(guid_to_string(IID_IP2pConnectionAcceptor), "{7EEBD8D9-6A2C-45E4-B282-E0C7DB981902}");
}

TEST(p2p_transfer_layer, every_slot_from_3_to_17) {
    const std::size_t slots[] = {
        vtable_slot(&IP2pTransferLayer::reserved_3),       vtable_slot(&IP2pTransferLayer::IsFirewalled),
        vtable_slot(&IP2pTransferLayer::reserved_5),       vtable_slot(&IP2pTransferLayer::GetLocalIp),
        vtable_slot(&IP2pTransferLayer::GetPublicIp),      vtable_slot(&IP2pTransferLayer::GetListenPort),
        vtable_slot(&IP2pTransferLayer::GetNetworkType),   vtable_slot(&IP2pTransferLayer::reserved_10),
        vtable_slot(&IP2pTransferLayer::GetLocalPeerId),   vtable_slot(&IP2pTransferLayer::reserved_12),
        vtable_slot(&IP2pTransferLayer::GetMappedAddress), vtable_slot(&IP2pTransferLayer::GetNetworkState),
        vtable_slot(&IP2pTransferLayer::RegisterAcceptor), vtable_slot(&IP2pTransferLayer::UnregisterAcceptor),
        vtable_slot(&IP2pTransferLayer::Connect),
    };
    for (std::size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 3) << "entry " << i;
}

TEST(p2p_transfer_layer, connection_and_acceptor_slots) {
    EXPECT_EQ(vtable_slot(&IP2pConnection::reserved_12), 12u);
    EXPECT_EQ(vtable_slot(&IP2pConnection::Receive), 13u);
    EXPECT_EQ(vtable_slot(&IP2pConnection::GetTimeout), 14u);
    EXPECT_EQ(vtable_slot(&IP2pConnection::SetTimeout), 15u);
    EXPECT_EQ(vtable_slot(&IP2pConnection::IsConnected), 16u);
    EXPECT_EQ(vtable_slot(&IP2pConnectionAcceptor::GetSniffLength), 3u);
    EXPECT_EQ(vtable_slot(&IP2pConnectionAcceptor::Claim), 4u);
    EXPECT_EQ(vtable_slot(&IP2pConnectionAcceptor::Accept), 5u);
}

}  // namespace
