#include "platform/host_api/asyn_io_device.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstddef>
#include <iterator>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(asyn_io_device, socket_slots) {
    EXPECT_EQ(guid_to_string(IID_IAsynTcpSocket), "{35671780-4E44-4563-A330-2876AEE3A5BB}");
    const std::size_t tcp[] = {
        vtable_slot(&IAsynTcpSocket::Receive),         vtable_slot(&IAsynTcpSocket::Send),
        vtable_slot(&IAsynTcpSocket::ReceiveAll),      vtable_slot(&IAsynTcpSocket::SendAll),
        vtable_slot(&IAsynTcpSocket::Close),           vtable_slot(&IAsynTcpSocket::Connect),
        vtable_slot(&IAsynTcpSocket::GetLocalAddress), vtable_slot(&IAsynTcpSocket::GetRemoteAddress),
        vtable_slot(&IAsynTcpSocket::SetOption1),      vtable_slot(&IAsynTcpSocket::SetOption2),
        vtable_slot(&IAsynTcpSocket::ReceiveFrom),     vtable_slot(&IAsynTcpSocket::SendTo),
    };
    for (std::size_t i = 0; i < std::size(tcp); ++i) EXPECT_EQ(tcp[i], i + 3) << "entry " << i;
    EXPECT_EQ(vtable_slot(&IAsynUdpSocket::Close), 7u);
    EXPECT_EQ(vtable_slot(&IAsynUdpSocket::Bind), 8u);
}

TEST(asyn_io_device, listener_slots) {
    EXPECT_EQ(vtable_slot(&IAsynTcpListener::Listen), 3u);
    EXPECT_EQ(vtable_slot(&IAsynTcpListener::GetLocalAddress), 4u);
    EXPECT_EQ(vtable_slot(&IAsynTcpListener::Accept), 5u);
    EXPECT_EQ(vtable_slot(&IAsynTcpListener::Close), 6u);
}

// The address record is the system's own IPv4 socket address: a host can
// hand one filled by the socket layer straight over.
TEST(asyn_io_device, socket_address_is_laid_out_as_sockaddr_in) {
    // The size must match too, because sockaddr_in ends in padding that counts in the address
    // length.
    EXPECT_EQ(sizeof(socket_address), sizeof(sockaddr_in));
    EXPECT_EQ(offsetof(socket_address, family), offsetof(sockaddr_in, sin_family));
    EXPECT_EQ(offsetof(socket_address, port), offsetof(sockaddr_in, sin_port));
    EXPECT_EQ(offsetof(socket_address, ipv4), offsetof(sockaddr_in, sin_addr));
    EXPECT_EQ(socket_address_family_ipv4, AF_INET);
}

TEST(asyn_io_device, socket_error_results_carry_the_code) {
    const struct {
        std::uint32_t code;
        std::uint32_t result;
    } cases[] = {
        {0, 0},                // success stays S_OK
        {10048, 0x80072740u},  // address in use
        {10054, 0x80072746u},  // connection reset
        {5, 0x80070005u},      // access denied, as E_ACCESSDENIED
    };
    for (const auto& c : cases) {
        const HRESULT hr = socket_error_result(c.code);
        EXPECT_EQ(static_cast<std::uint32_t>(hr), c.result) << c.code;
        EXPECT_EQ(socket_error_code(hr), c.code);
        EXPECT_EQ(FAILED(hr), c.code != 0);
    }
    EXPECT_EQ(socket_error_result(5), E_ACCESSDENIED);
    EXPECT_EQ(socket_error_code(E_FAIL), 0u);
    EXPECT_EQ(socket_error_code(S_FALSE), 0u);
}

}  // namespace
