/*
 * Exercises the host's UDP socket against a real loopback peer: a round trip, binding, refused
 * destinations and closing. The fixture supplies a service, one socket and two reusable
 * operations, and each operation reports to its own sink. Where a loop thread runs, socket calls
 * go through io.call, a sink reaction fires a latch, and the test waits on that latch before it
 * checks the recorded completions.
 */
#include "host/services/udp_socket_imp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <asio/ip/udp.hpp>

#include "host/services/asyn_io_service.h"
#include "io_test_support.h"

namespace {

using io_test::held;
using io_test::latch;
using io_test::loop_thread;
using io_test::operation_sink;
using udp = asio::ip::udp;

// The far side: a plain blocking UDP socket on 127.0.0.1.
struct thin_peer {
    asio::io_context context;
    udp::socket socket{context, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
    std::uint16_t port() const { return socket.local_endpoint().port(); }
};

// Members are destroyed in reverse order, so the operations and the socket are released before the
// service, and the sinks and latch outlive all of them.
class UdpSocket : public ::testing::Test {
protected:
    operation_sink send_sink;
    operation_sink receive_sink;
    latch done;
    host_io_service io;
    IAsynIoService* service = io.service();
    held<IAsynUdpSocket> socket;
    held<IAsynIoOperation> send_op;
    held<IAsynIoOperation> receive_op;

    void SetUp() override {
        ASSERT_EQ(service->CreateUdpSocket(socket.out()), S_OK);
        io_test::make_operation(service, &send_sink, 0, send_op);
        // The 16-byte receive window is what the tests measure against: "pong!" fits with its 5
        // bytes, a datagram of 100 bytes does not.
        io_test::make_operation(service, &receive_sink, 16, receive_op);
    }
};

TEST_F(UdpSocket, RoundTripReportsTheSendersAddressAndFailsDatagramsLongerThanTheWindow) {
    thin_peer far;
    ASSERT_EQ(socket->Bind(0), S_OK);
    std::string received;
    io_test::latch too_long;
    // The two outcomes fire separate latches, so the failed receive cannot be mistaken for the
    // good one. The text is copied out before done fires, because the test thread reads it after
    // that wait.
    receive_sink.reaction = [&](IAsynIoOperation* op) {
        if (receive_sink.completions.back().error != 0) {
            too_long.fire();
            return;
        }
        received = io_test::window_text(op, receive_sink.completions.back().bytes);
        done.fire();
    };
    loop_thread loop(io);
    io.call([&] {
        io_test::fill_window(send_op.get(), "ping");
        send_op->SetPeerAddress(io_test::ipv4("127.0.0.1"), far.port());
        EXPECT_EQ(send_sink.start([&] { return socket->Send(send_op.get()); }), S_OK);
        EXPECT_EQ(receive_sink.start([&] { return socket->Receive(receive_op.get()); }), S_OK);
    });

    char buffer[64];
    udp::endpoint sender;
    // Blocks until "ping" arrives. Bind(0) let the system pick the port, so the address filled in
    // here is how the peer learns where to reply.
    const std::size_t n = far.socket.receive_from(asio::buffer(buffer), sender);
    EXPECT_EQ(std::string(buffer, n), "ping");
    EXPECT_EQ(sender.address().to_string(), "127.0.0.1");
    far.socket.send_to(asio::buffer(std::string(100, 'x')), sender);  // longer than the 16-byte window
    ASSERT_TRUE(too_long.wait());
    io.call([&] {
        ASSERT_EQ(receive_sink.completions.size(), 1u);
        EXPECT_EQ(receive_sink.completions[0].error, 10040u);
        EXPECT_EQ(receive_sink.completions[0].bytes, 0u);
        // Emptied so that the later count of one covers the second receive alone. The same
        // operation is then started again, which shows that a failed receive leaves it reusable.
        receive_sink.completions.clear();
        EXPECT_EQ(receive_sink.start([&] { return socket->Receive(receive_op.get()); }), S_OK);
    });
    far.socket.send_to(asio::buffer(std::string("pong!")), sender);
    ASSERT_TRUE(done.wait());

    ASSERT_EQ(send_sink.completions.size(), 1u);
    EXPECT_EQ(send_sink.completions[0].error, 0u);
    EXPECT_EQ(send_sink.completions[0].bytes, 4u);
    EXPECT_FALSE(send_sink.completions[0].inside_start);
    ASSERT_EQ(receive_sink.completions.size(), 1u);
    EXPECT_EQ(receive_sink.completions[0].error, 0u);
    EXPECT_EQ(received, "pong!");
    std::uint32_t from_ip = 0;
    std::uint16_t from_port = 0;
    io.call([&] { receive_op->GetPeerAddress(&from_ip, &from_port); });
    EXPECT_EQ(from_ip, io_test::ipv4("127.0.0.1"));
    EXPECT_EQ(from_port, far.port());
}

TEST_F(UdpSocket, BindOnAPortInUseFailsAndCanBeRetried) {
    thin_peer far;
    // The peer holds this port for the whole test. The failed attempt must leave the socket
    // unbound, or the next Bind could not succeed.
    EXPECT_EQ(socket->Bind(far.port()), socket_error_result(10048));
    EXPECT_EQ(socket->Bind(0), S_OK);
    EXPECT_EQ(socket->Bind(0), socket_error_result(10022));  // bound already
}

struct send_case {
    const char* address;
    std::uint16_t port;
    std::uint32_t error;
};

class UdpSendRefused : public UdpSocket, public ::testing::WithParamInterface<send_case> {};

TEST_P(UdpSendRefused, CompletesWithTheErrorOnALaterTurn) {
    send_sink.reaction = [&](IAsynIoOperation*) { done.fire(); };
    loop_thread loop(io);
    io.call([&] {
        io_test::fill_window(send_op.get(), "data");
        // A null address leaves the operation without any destination, which is the first case in
        // the list below.
        if (GetParam().address != nullptr) send_op->SetPeerAddress(io_test::ipv4(GetParam().address), GetParam().port);
        // Send itself returns S_OK even for a refused destination; the error appears only in the
        // completion, which must not arrive inside the call.
        EXPECT_EQ(send_sink.start([&] { return socket->Send(send_op.get()); }), S_OK);
    });
    ASSERT_TRUE(done.wait());
    ASSERT_EQ(send_sink.completions.size(), 1u);
    EXPECT_EQ(send_sink.completions[0].error, GetParam().error);
    EXPECT_FALSE(send_sink.completions[0].inside_start);
}

INSTANTIATE_TEST_SUITE_P(Destinations, UdpSendRefused,
                         ::testing::Values(send_case{nullptr, 0, 10039}, send_case{"10.0.0.1", 4662, 10051},
                                           send_case{"8.8.8.8", 53, 10051}, send_case{"255.255.255.255", 4672, 10051}));

TEST_F(UdpSocket, ReceiveNeedsABoundSocketAndClosingAbortsIt) {
    EXPECT_LT(socket->Receive(receive_op.get()), 0);
    ASSERT_EQ(socket->Bind(0), S_OK);
    receive_sink.reaction = [&](IAsynIoOperation*) { done.fire(); };
    loop_thread loop(io);
    io.call([&] {
        EXPECT_EQ(socket->Receive(receive_op.get()), S_OK);
        // Nothing was sent to this socket, so the receive is still pending when Close runs in the
        // same call, and it must still complete once, with an error.
        EXPECT_EQ(socket->Close(), S_OK);
    });
    ASSERT_TRUE(done.wait());
    ASSERT_EQ(receive_sink.completions.size(), 1u);
    EXPECT_EQ(receive_sink.completions[0].error, 995u);
    // After Close the failure comes straight from the return value, unlike the refused
    // destinations above.
    io.call([&] { EXPECT_LT(socket->Send(send_op.get()), 0); });
}

}  // namespace
