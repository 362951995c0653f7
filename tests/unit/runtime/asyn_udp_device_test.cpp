/*
 * Sends one datagram between two UDP ports on loopback and checks that its bytes and its sender's
 * address reach the receiving handler. It also checks that binding a port already in use fails and
 * leaves the device reporting port 0. Port numbers come from plain sockets, while devices and
 * handlers are made and destroyed inside on_loop. The received datagram returns to the test body
 * through a promise.
 */
#include "runtime/asyn_udp_device.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>

#include "runtime/asyn_io_handler.h"
#include "unit/runtime/real_loop.h"

namespace {

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, which makes bind choose a free one; getsockname then tells which. The
    // socket is closed before returning so that a device can bind the same number.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

struct datagram {
    std::string bytes;
    std::uint32_t sender_ipv4 = 0;
    std::uint16_t sender_port = 0;
};

// Receives one datagram.
class receiver : public asyn_io_handler {
public:
    receiver(asyn_udp_device& device, std::promise<datagram>& done) : _done(done) {
        asyn_io_operation* operation = create_operation(1500);
        // The receive is started by the constructor, so creating the handler before the send is
        // enough to have it waiting.
        device.receive(operation, 1500, 0);
    }
    void on_complete(asyn_io_operation* operation) override {
        std::uint32_t bytes = 0, error = 0;
        datagram got;
        // A failed receive still fulfils the promise, with an empty datagram, so the test fails on
        // its comparisons and does not wait in vain.
        if (operation->get_result(bytes, error)) {
            got.bytes.assign(reinterpret_cast<const char*>(operation->get_buffer()), bytes);
            operation->host_operation()->GetPeerAddress(&got.sender_ipv4, &got.sender_port);
        }
        // The buffer and the peer address are reached through the operation, so both are copied
        // into got before it is released.
        release_operation(operation);
        _done.set_value(got);
    }

private:
    std::promise<datagram>& _done;
};

struct idle : asyn_io_handler {
    void on_complete(asyn_io_operation* operation) override { release_operation(operation); }
};

TEST(asyn_udp_device, a_bind_on_a_used_port_fails_and_keeps_port_0) {
    real_loop loop;
    const std::uint16_t port = free_udp_port();
    ASSERT_NE(port, 0u);
    loop.on_loop([&] {
        asyn_udp_device first;
        asyn_udp_device second;
        ASSERT_TRUE(first.bind(port));
        EXPECT_EQ(first.get_port(), port);
        EXPECT_FALSE(second.bind(port));
        EXPECT_EQ(second.get_port(), 0u);
    });
}

TEST(asyn_udp_device, a_datagram_arrives_with_its_sender) {
    real_loop loop;
    const std::uint16_t from_port = free_udp_port();
    const std::uint16_t to_port = free_udp_port();
    std::unique_ptr<asyn_udp_device> from, to;
    std::unique_ptr<receiver> listening;
    std::unique_ptr<idle> sending;
    std::promise<datagram> done;
    auto arrived = done.get_future();
    // The first two bytes are not printable text, so the comparison also shows that the payload
    // travels as raw bytes.
    const std::string payload = "\xC5\x01 ping";
    loop.on_loop([&] {
        from = std::make_unique<asyn_udp_device>();
        to = std::make_unique<asyn_udp_device>();
        ASSERT_TRUE(from->bind(from_port));
        ASSERT_TRUE(to->bind(to_port));
        listening = std::make_unique<receiver>(*to, done);
        sending = std::make_unique<idle>();
        asyn_io_operation* operation = sending->create_operation(static_cast<std::uint32_t>(payload.size()));
        std::memcpy(operation->get_buffer(), payload.data(), payload.size());
        // The address is in network byte order but the port is in host order, the same convention
        // in which the receiver reads them back.
        operation->host_operation()->SetPeerAddress(inet_addr("127.0.0.1"), to_port);
        ASSERT_TRUE(from->send(operation, static_cast<std::uint32_t>(payload.size()), 0));
    });
    ASSERT_TRUE(ready(arrived));
    const datagram got = arrived.get();
    EXPECT_EQ(got.bytes, payload);
    EXPECT_EQ(got.sender_ipv4, inet_addr("127.0.0.1"));
    EXPECT_EQ(got.sender_port, from_port);
    loop.on_loop([&] {
        listening.reset();
        sending.reset();
        from.reset();
        to.reset();
    });
}

}  // namespace
