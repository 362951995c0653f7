#include "host/services/tcp_socket_imp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <future>
#include <string>
#include <vector>

#include "host/services/asyn_io_service.h"
#include "io_test_support.h"

namespace {

using io_test::held;
using io_test::latch;
using io_test::loop_thread;
using io_test::operation_sink;
using tcp = asio::ip::tcp;

// A plain blocking listener on 127.0.0.1 that the service's sockets connect
// to: the far side, written without the service.
struct thin_listener {
    asio::io_context context;
    tcp::acceptor acceptor{context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

class TcpSocket : public ::testing::Test {
protected:
    // Declared first: the sinks outlive every object that refers to them.
    operation_sink connect_sink;
    operation_sink receive_sink;
    operation_sink send_sink;
    latch done;
    host_io_service io;
    IAsynIoService* service = io.service();
    held<IAsynTcpSocket> socket;
    held<IAsynIoOperation> connect_op;
    held<IAsynIoOperation> receive_op;
    held<IAsynIoOperation> send_op;

    void SetUp() override {
        ASSERT_EQ(service->CreateTcpSocket(socket.out()), S_OK);
        io_test::make_operation(service, &connect_sink, 0, connect_op);
    }

    HRESULT connect(const std::string& host, std::uint16_t port) {
        return connect_sink.start(
            [&] { return socket->Connect(connect_op.get(), static_cast<std::uint32_t>(host.size()), host.data(), port, 0); });
    }
};

struct connect_case {
    const char* host;
};

class TcpConnect : public TcpSocket, public ::testing::WithParamInterface<connect_case> {};

TEST_P(TcpConnect, ReachesALoopbackListenerByAddressOrName) {
    thin_listener far;
    connect_sink.reaction = [&](IAsynIoOperation*) { done.fire(); };
    loop_thread loop(io);
    io.call([&] { ASSERT_EQ(connect(GetParam().host, far.port()), S_OK); });
    tcp::socket accepted(far.context);
    far.acceptor.accept(accepted);
    ASSERT_TRUE(done.wait());
    ASSERT_EQ(connect_sink.completions.size(), 1u);
    EXPECT_EQ(connect_sink.completions[0].error, 0u);
    EXPECT_EQ(connect_sink.completions[0].bytes, 0u);
    EXPECT_FALSE(connect_sink.completions[0].inside_start);

    socket_address remote{}, local{};
    io.call([&] {
        EXPECT_EQ(socket->GetRemoteAddress(&remote), S_OK);
        EXPECT_EQ(socket->GetLocalAddress(&local), S_OK);
    });
    // The record's bytes, read against what the far side sees.
    EXPECT_EQ(remote.family, 2);
    EXPECT_EQ(remote.port, htons(far.port()));
    EXPECT_EQ(remote.ipv4, io_test::ipv4("127.0.0.1"));
    EXPECT_EQ(local.port, htons(accepted.remote_endpoint().port()));
    EXPECT_EQ(local.ipv4, htonl(accepted.remote_endpoint().address().to_v4().to_uint()));
}

INSTANTIATE_TEST_SUITE_P(Hosts, TcpConnect,
                         ::testing::Values(connect_case{"127.0.0.1"}, connect_case{"localhost"},
                                           connect_case{"LocalHost"}));

TEST_F(TcpSocket, OutgoingConnectionsLeaveFromTheHostsOwnLoopbackAddress) {
    thin_listener far;
    io.set_local_address(io_test::ipv4("127.0.0.2"));
    connect_sink.reaction = [&](IAsynIoOperation*) { done.fire(); };
    loop_thread loop(io);
    io.call([&] { ASSERT_EQ(connect("127.0.0.1", far.port()), S_OK); });
    tcp::socket accepted(far.context);
    far.acceptor.accept(accepted);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(connect_sink.completions.at(0).error, 0u);
    EXPECT_EQ(accepted.remote_endpoint().address().to_string(), "127.0.0.2");
}

// The TCP_NODELAY option of the descriptor, read by the system; -1 when it
// cannot be read.
int no_delay_of(int fd) {
    int value = 0;
    socklen_t size = sizeof(value);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) != 0) return -1;
    return value != 0 ? 1 : 0;
}

// This process's TCP descriptor whose local port is `local` and whose peer's
// port is `remote`; -1 when there is none.
int descriptor_of(std::uint16_t local, std::uint16_t remote) {
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in own{}, peer{};
        socklen_t own_size = sizeof(own), peer_size = sizeof(peer);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 || own.sin_family != AF_INET) continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
        if (ntohs(own.sin_port) == local && ntohs(peer.sin_port) == remote) return fd;
    }
    return -1;
}

TEST_F(TcpSocket, AConnectedSocketSendsWithoutNaglesDelay) {
    thin_listener far;
    connect_sink.reaction = [&](IAsynIoOperation*) { done.fire(); };
    loop_thread loop(io);
    io.call([&] { ASSERT_EQ(connect("127.0.0.1", far.port()), S_OK); });
    tcp::socket accepted(far.context);
    far.acceptor.accept(accepted);
    ASSERT_TRUE(done.wait());
    ASSERT_EQ(connect_sink.completions.at(0).error, 0u);
    const int fd = descriptor_of(accepted.remote_endpoint().port(), far.port());
    ASSERT_NE(fd, -1);
    EXPECT_EQ(no_delay_of(fd), 1);
}

struct refused_case {
    const char* host;
    std::uint32_t error;
};

class TcpRefused : public TcpSocket, public ::testing::WithParamInterface<refused_case> {};

TEST_P(TcpRefused, FailsWithAClearCodeOnALaterTurn) {
    std::uint16_t closed_port = 0;
    {
        thin_listener gone;  // a port that nobody listens on any more
        closed_port = gone.port();
    }
    connect_sink.reaction = [&](IAsynIoOperation*) { done.fire(); };
    loop_thread loop(io);
    io.call([&] { ASSERT_EQ(connect(GetParam().host, closed_port), S_OK); });
    ASSERT_TRUE(done.wait());
    ASSERT_EQ(connect_sink.completions.size(), 1u);
    EXPECT_EQ(connect_sink.completions[0].error, GetParam().error);
    EXPECT_FALSE(connect_sink.completions[0].inside_start);
    socket_address remote{};
    io.call([&] { EXPECT_LT(socket->GetRemoteAddress(&remote), 0); });
}

// Outside addresses and names are refused before anything leaves the host
// (the names are never looked up).
INSTANTIATE_TEST_SUITE_P(Targets, TcpRefused,
                         ::testing::Values(refused_case{"127.0.0.1", 10061}, refused_case{"8.8.8.8", 10051},
                                           refused_case{"10.1.2.3", 10051}, refused_case{"192.168.0.1", 10051},
                                           refused_case{"example.com", 10051}, refused_case{"::1", 10051}));

TEST_F(TcpSocket, ConnectRefusesBadArgumentsAtOnce) {
    io.call([&] {
        EXPECT_EQ(socket->Connect(connect_op.get(), 0, "", 80, 0), E_INVALIDARG);
        EXPECT_EQ(socket->Connect(connect_op.get(), 5, nullptr, 80, 0), E_INVALIDARG);
        const std::string long_name(300, 'a');
        EXPECT_EQ(socket->Connect(connect_op.get(), 300, long_name.data(), 80, 0), E_INVALIDARG);
        EXPECT_EQ(socket->Connect(connect_op.get(), 10, "127.0.0.1\0x", 80, 0), E_INVALIDARG);
        EXPECT_EQ(socket->Connect(nullptr, 9, "127.0.0.1", 80, 0), E_INVALIDARG);
        EXPECT_LT(socket->Receive(connect_op.get()), 0);  // not connected
        EXPECT_EQ(socket->ReceiveFrom(connect_op.get()), E_NOTIMPL);
    });
    io.poll();
    EXPECT_TRUE(connect_sink.completions.empty());
}

// The kernel side of an echo: connect, then receive into a small window and
// send back what arrived until the far side closes.
TEST_F(TcpSocket, EchoesThroughPartialReceivesUntilThePeerCloses) {
    thin_listener far;
    const std::string message = "hello, partial world, in pieces";
    std::string echoed_by_kernel;
    io_test::make_operation(service, &receive_sink, 4, receive_op);
    io_test::make_operation(service, &send_sink, 0, send_op);

    auto receive_more = [&] { EXPECT_EQ(receive_sink.start([&] { return socket->Receive(receive_op.get()); }), S_OK); };
    connect_sink.reaction = [&](IAsynIoOperation*) { receive_more(); };
    receive_sink.reaction = [&](IAsynIoOperation* op) {
        const auto& c = receive_sink.completions.back();
        if (c.error != 0 || c.bytes == 0) {
            done.fire();
            return;
        }
        const std::string piece = io_test::window_text(op, c.bytes);
        echoed_by_kernel += piece;
        io_test::fill_window(send_op.get(), piece);
        EXPECT_EQ(send_sink.start([&] { return socket->Send(send_op.get()); }), S_OK);
    };
    send_sink.reaction = [&](IAsynIoOperation*) { receive_more(); };

    loop_thread loop(io);
    io.call([&] { ASSERT_EQ(connect("127.0.0.1", far.port()), S_OK); });
    tcp::socket peer(far.context);
    far.acceptor.accept(peer);
    asio::write(peer, asio::buffer(message));
    std::string back(message.size(), '\0');
    asio::read(peer, asio::buffer(back));
    peer.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(done.wait());

    EXPECT_EQ(back, message);
    EXPECT_EQ(echoed_by_kernel, message);
    // Every byte through a 4-byte window, then the close.
    ASSERT_GE(receive_sink.completions.size(), (message.size() + 3) / 4 + 1);
    for (std::size_t i = 0; i + 1 < receive_sink.completions.size(); ++i) {
        EXPECT_EQ(receive_sink.completions[i].error, 0u);
        EXPECT_GE(receive_sink.completions[i].bytes, 1u);
        EXPECT_LE(receive_sink.completions[i].bytes, 4u);
        EXPECT_FALSE(receive_sink.completions[i].inside_start);
    }
    EXPECT_EQ(receive_sink.completions.back().error, 0u);  // orderly close: error 0, 0 bytes
    EXPECT_EQ(receive_sink.completions.back().bytes, 0u);
    for (const auto& c : send_sink.completions) {
        EXPECT_EQ(c.error, 0u);
        EXPECT_FALSE(c.inside_start);
    }
}

TEST_F(TcpSocket, WholeWindowReceiveAndSendCompleteOnceWithEveryByte) {
    thin_listener far;
    constexpr std::uint32_t size = 1 << 20;
    std::string pattern(size, '\0');
    for (std::uint32_t i = 0; i < size; ++i) pattern[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    std::string received;
    io_test::make_operation(service, &receive_sink, size, receive_op);
    io_test::make_operation(service, &send_sink, 0, send_op);
    latch sent;
    connect_sink.reaction = [&](IAsynIoOperation*) {
        io_test::fill_window(send_op.get(), pattern);
        EXPECT_EQ(socket->SendAll(send_op.get()), S_OK);
        EXPECT_EQ(socket->ReceiveAll(receive_op.get()), S_OK);
    };
    send_sink.reaction = [&](IAsynIoOperation*) { sent.fire(); };
    receive_sink.reaction = [&](IAsynIoOperation* op) {
        received = io_test::window_text(op, receive_sink.completions.back().bytes);
        done.fire();
    };

    loop_thread loop(io);
    io.call([&] { ASSERT_EQ(connect("127.0.0.1", far.port()), S_OK); });
    tcp::socket peer(far.context);
    far.acceptor.accept(peer);
    // The far side sends in 64 KiB pieces and reads the kernel's megabyte.
    auto writer = std::async(std::launch::async, [&] {
        for (std::uint32_t at = 0; at < size; at += 65536) asio::write(peer, asio::buffer(pattern.data() + at, 65536));
    });
    std::string back(size, '\0');
    asio::read(peer, asio::buffer(back));
    writer.get();
    ASSERT_TRUE(done.wait());
    ASSERT_TRUE(sent.wait());

    ASSERT_EQ(receive_sink.completions.size(), 1u);
    EXPECT_EQ(receive_sink.completions[0].error, 0u);
    EXPECT_EQ(receive_sink.completions[0].bytes, size);
    EXPECT_TRUE(received == pattern);
    ASSERT_EQ(send_sink.completions.size(), 1u);
    EXPECT_EQ(send_sink.completions[0].bytes, size);
    EXPECT_TRUE(back == pattern);
}

TEST_F(TcpSocket, WholeWindowReceiveEndsShortWithoutErrorWhenThePeerCloses) {
    thin_listener far;
    io_test::make_operation(service, &receive_sink, 10, receive_op);
    connect_sink.reaction = [&](IAsynIoOperation*) { EXPECT_EQ(socket->ReceiveAll(receive_op.get()), S_OK); };
    std::string received;
    receive_sink.reaction = [&](IAsynIoOperation* op) {
        received = io_test::window_text(op, receive_sink.completions.back().bytes);
        done.fire();
    };
    loop_thread loop(io);
    io.call([&] { ASSERT_EQ(connect("127.0.0.1", far.port()), S_OK); });
    {
        tcp::socket peer(far.context);
        far.acceptor.accept(peer);
        asio::write(peer, asio::buffer(std::string("12345")));
    }
    ASSERT_TRUE(done.wait());
    ASSERT_EQ(receive_sink.completions.size(), 1u);
    EXPECT_EQ(receive_sink.completions[0].error, 0u);
    EXPECT_EQ(received, "12345");
}

TEST_F(TcpSocket, ClosingTheDeviceAbortsItsPendingReceive) {
    thin_listener far;
    io_test::make_operation(service, &receive_sink, 16, receive_op);
    connect_sink.reaction = [&](IAsynIoOperation*) {
        EXPECT_EQ(socket->Receive(receive_op.get()), S_OK);
        EXPECT_EQ(socket->Receive(receive_op.get()), E_UNEXPECTED);  // one request per operation
        EXPECT_EQ(socket->Close(), S_OK);
        EXPECT_EQ(socket->Close(), S_FALSE);
        EXPECT_TRUE(receive_sink.completions.empty());
    };
    receive_sink.reaction = [&](IAsynIoOperation*) { done.fire(); };
    loop_thread loop(io);
    io.call([&] { ASSERT_EQ(connect("127.0.0.1", far.port()), S_OK); });
    tcp::socket peer(far.context);
    far.acceptor.accept(peer);
    ASSERT_TRUE(done.wait());
    ASSERT_EQ(receive_sink.completions.size(), 1u);
    EXPECT_EQ(receive_sink.completions[0].error, 995u);
    io.call([&] { EXPECT_LT(socket->Receive(receive_op.get()), 0); });  // closed for good
}

TEST_F(TcpSocket, AClosedOperationNeverCompletesEvenWhenItsBytesArrive) {
    thin_listener far;
    io_test::make_operation(service, &receive_sink, 16, receive_op);
    latch connected;
    connect_sink.reaction = [&](IAsynIoOperation*) {
        EXPECT_EQ(socket->Receive(receive_op.get()), S_OK);
        EXPECT_EQ(receive_op->Close(), S_OK);
        connected.fire();
    };
    loop_thread loop(io);
    io.call([&] { ASSERT_EQ(connect("127.0.0.1", far.port()), S_OK); });
    tcp::socket peer(far.context);
    far.acceptor.accept(peer);
    ASSERT_TRUE(connected.wait());
    asio::write(peer, asio::buffer(std::string("late bytes")));
    peer.close();
    io.call([&] { socket->Close(); });
    io.call([] {});  // the aborted request's turn has passed
    EXPECT_TRUE(receive_sink.completions.empty());
    EXPECT_EQ(receive_sink.refs(), 1u);  // the closed operation let go of its sink
}

TEST_F(TcpSocket, ReleasingASocketWithAPendingReceiveIsSafe) {
    thin_listener far;
    io_test::make_operation(service, &receive_sink, 16, receive_op);
    connect_sink.reaction = [&](IAsynIoOperation*) {
        EXPECT_EQ(socket->Receive(receive_op.get()), S_OK);
        socket.reset();  // the last reference, without Close
        done.fire();
    };
    loop_thread loop(io);
    io.call([&] { ASSERT_EQ(connect("127.0.0.1", far.port()), S_OK); });
    tcp::socket peer(far.context);
    far.acceptor.accept(peer);
    ASSERT_TRUE(done.wait());
    // The far side sees the connection closed.
    char byte = 0;
    asio::error_code error;
    peer.read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::eof);
    io.call([] {});
    ASSERT_EQ(receive_sink.completions.size(), 1u);
    EXPECT_EQ(receive_sink.completions[0].error, 995u);
}

TEST(TcpSocketWrap, ReplaysTheSniffedBytesBeforeTheStream) {
    io_test::operation_sink sink;
    latch done;
    host_io_service io;
    held<IAsynTcpSocket> socket;
    held<IAsynIoOperation> op;
    io_test::make_operation(io.service(), &sink, 8, op);
    std::vector<std::string> pieces;
    sink.reaction = [&](IAsynIoOperation* o) {
        pieces.push_back(io_test::window_text(o, sink.completions.back().bytes));
        if (pieces.size() == 1) {
            o->SetWindow(0, 6);
            EXPECT_EQ(socket->ReceiveAll(o), S_OK);
        } else {
            done.fire();
        }
    };
    tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    asio::io_context far_context;
    tcp::socket far(far_context);
    far.connect(acceptor.local_endpoint());
    tcp::socket accepted(io.context());
    acceptor.accept(accepted);
    ASSERT_EQ(io.wrap_tcp_socket(std::move(accepted), "XYZab", socket.out()), S_OK);
    asio::write(far, asio::buffer(std::string("1234")));

    loop_thread loop(io);
    io.call([&] {
        op->SetWindow(0, 3);
        EXPECT_EQ(socket->Receive(op.get()), S_OK);
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(pieces, (std::vector<std::string>{"XYZ", "ab1234"}));
}

TEST(TcpSocketWrap, AWrappedSocketSendsWithoutNaglesDelay) {
    host_io_service io;
    held<IAsynTcpSocket> socket;
    tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    asio::io_context far_context;
    tcp::socket far(far_context);
    far.connect(acceptor.local_endpoint());
    tcp::socket accepted(io.context());
    acceptor.accept(accepted);
    const int fd = accepted.native_handle();
    ASSERT_EQ(no_delay_of(fd), 0);
    ASSERT_EQ(io.wrap_tcp_socket(std::move(accepted), "", socket.out()), S_OK);
    EXPECT_EQ(no_delay_of(fd), 1);
}

}  // namespace
