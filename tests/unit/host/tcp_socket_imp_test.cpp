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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/services/asyn_io_service.h"
#include "io_test_support.h"

using kp_host_io::CAsynTcpSocket;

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
        return connect_sink.start([&] {
            return socket->Connect(connect_op.get(), static_cast<std::uint32_t>(host.size()), host.data(), port, 0);
        });
    }

    // With the loop running: connects to `far` and waits until the connect
    // has completed; returns the far side's end.
    tcp::socket connect_and_accept(thin_listener& far, const std::string& host = "127.0.0.1") {
        connect_sink.reaction = [this](IAsynIoOperation*) { done.fire(); };
        io.call([&] { EXPECT_EQ(connect(host, far.port()), S_OK); });
        tcp::socket accepted(far.context);
        far.acceptor.accept(accepted);
        EXPECT_TRUE(done.wait());
        return accepted;
    }
};

struct connect_case {
    const char* host;
};

class TcpConnect : public TcpSocket, public ::testing::WithParamInterface<connect_case> {};

TEST_P(TcpConnect, ReachesALoopbackListenerByAddressOrName) {
    thin_listener far;
    loop_thread loop(io);
    tcp::socket accepted = connect_and_accept(far, GetParam().host);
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
    loop_thread loop(io);
    tcp::socket accepted = connect_and_accept(far);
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
    loop_thread loop(io);
    tcp::socket accepted = connect_and_accept(far);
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

// A wrapped socket of the service with a plain far side that the test
// writes from, and one receive at a time started on the loop and awaited.
class TcpReadAhead : public ::testing::Test {
protected:
    operation_sink sink;
    host_io_service io;
    held<IAsynTcpSocket> socket;
    held<IAsynIoOperation> op;
    asio::io_context far_context;
    tcp::socket far{far_context};
    std::unique_ptr<latch> finished;

    void SetUp() override {
        tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        far.connect(acceptor.local_endpoint());
        tcp::socket accepted(io.context());
        acceptor.accept(accepted);
        ASSERT_EQ(io.wrap_tcp_socket(std::move(accepted), "", socket.out()), S_OK);
        io_test::make_operation(io.service(), &sink, 256 * 1024, op);
        sink.reaction = [this](IAsynIoOperation*) { finished->fire(); };
    }

    // Starts a receive into the first `window` bytes of the operation's
    // buffer; `wait` ends it.
    void start(std::uint32_t window, bool whole_window) {
        finished = std::make_unique<latch>();
        io.call([&] {
            ASSERT_EQ(op->SetWindow(0, window), S_OK);
            EXPECT_EQ(
                sink.start([&] { return whole_window ? socket->ReceiveAll(op.get()) : socket->Receive(op.get()); }),
                S_OK);
        });
    }
    // The bytes of the receive started last, with its error in `error`.
    std::string wait(std::uint32_t* error = nullptr) {
        EXPECT_TRUE(finished->wait());
        const io_test::completion c = sink.completions.back();
        EXPECT_FALSE(c.inside_start);
        if (error != nullptr) *error = c.error;
        return io_test::window_text(op.get(), c.bytes);
    }
    std::string receive(std::uint32_t window, bool whole_window = false, std::uint32_t* error = nullptr) {
        start(window, whole_window);
        return wait(error);
    }
    std::uint64_t reads() {
        std::uint64_t count = 0;
        io.call([&] { count = CAsynTcpSocket::reads_started(socket.get()); });
        return count;
    }
};

// The kernel's pattern: a 6-byte header, then a body of the length the
// header gives, each asked for with a window of exactly the bytes still
// missing, from a peer that sent many packets in one burst.
TEST_F(TcpReadAhead, SmallWindowsTakeABurstOfPacketsFromFewReads) {
    std::string burst;
    for (std::uint32_t i = 0; i < 2000; ++i) {
        const std::uint32_t body = 1 + (i * 37) % 200;
        burst += std::string{'\xE3', static_cast<char>(body),    static_cast<char>(body >> 8), 0,
                             0,      static_cast<char>(i & 0x7F)};
        for (std::uint32_t k = 0; k < body; ++k) burst += static_cast<char>((i + k * 13) & 0xFF);
    }
    asio::write(far, asio::buffer(burst));
    far.shutdown(tcp::socket::shutdown_send);

    std::string stream;
    std::uint32_t unit = 6;     // the bytes of the current header or body
    std::uint32_t missing = 6;  // of which still to come
    bool in_header = true;
    std::size_t receives = 0;
    latch ended;
    auto next = [&] {
        op->SetWindow(0, missing);
        ++receives;
        EXPECT_EQ(sink.start([&] { return socket->Receive(op.get()); }), S_OK);
    };
    sink.reaction = [&](IAsynIoOperation* o) {
        const io_test::completion c = sink.completions.back();
        if (c.error != 0 || c.bytes == 0) {
            ended.fire();
            return;
        }
        EXPECT_LE(c.bytes, missing);
        const std::string piece = io_test::window_text(o, c.bytes);
        stream += piece;
        missing -= c.bytes;
        if (missing == 0) {
            if (in_header) {
                const std::string header = stream.substr(stream.size() - 6);
                unit = static_cast<std::uint8_t>(header[1]) | static_cast<std::uint8_t>(header[2]) << 8;
            } else {
                unit = 6;
            }
            in_header = !in_header;
            missing = unit;
        }
        next();
    };
    {
        loop_thread loop(io);
        io.call(next);
        ASSERT_TRUE(ended.wait());
        EXPECT_EQ(sink.completions.back().error, 0u);  // the orderly close, after every byte
        EXPECT_TRUE(stream == burst);
        EXPECT_TRUE(in_header);
        for (const auto& c : sink.completions) EXPECT_FALSE(c.inside_start);
        // About 210 KiB lay waiting: a read takes what the network has
        // brought, so a few reads hold it all, and the close takes one
        // more. A unit comes in two pieces only where a read ended.
        const std::uint64_t read_count = reads();
        EXPECT_LE(read_count, 8u);
        EXPECT_GE(receives, 4001u);
        EXPECT_LE(receives, 4001u + read_count);
    }
}

TEST_F(TcpReadAhead, TheOrderlyCloseComesOnceTheBufferedBytesAreTaken) {
    asio::write(far, asio::buffer(std::string("hello world")));
    far.shutdown(tcp::socket::shutdown_send);
    loop_thread loop(io);
    std::vector<std::string> pieces;
    for (int i = 0; i < 6; ++i) {
        std::uint32_t error = 99;
        pieces.push_back(receive(3, false, &error));
        EXPECT_EQ(error, 0u);
    }
    // The close answers every later receive, the whole-window one too.
    EXPECT_EQ(pieces, (std::vector<std::string>{"hel", "lo ", "wor", "ld", "", ""}));
    std::uint32_t error = 99;
    EXPECT_EQ(receive(8, true, &error), "");
    EXPECT_EQ(error, 0u);
}

TEST_F(TcpReadAhead, BytesReadAheadSurviveCancelledReceives) {
    asio::write(far, asio::buffer(std::string("abcdefgh")));
    loop_thread loop(io);
    EXPECT_EQ(receive(4), "abcd");  // "efgh" waits in the buffer

    io_test::operation_sink cancelled_sink;  // outlives the operation
    held<IAsynIoOperation> cancelled;
    io_test::make_operation(io.service(), &cancelled_sink, 64, cancelled);
    auto start_and_close = [&] {
        io.call([&] {
            EXPECT_EQ(socket->Receive(cancelled.get()), S_OK);
            EXPECT_EQ(cancelled->Close(), S_OK);
        });
        io_test::make_operation(io.service(), &cancelled_sink, 64, cancelled);
    };
    // Cancelled while the buffer could answer it at once.
    start_and_close();
    EXPECT_EQ(receive(8), "efgh");
    EXPECT_EQ(reads(), 1u);  // both from the one read of "abcdefgh"
    // Cancelled while a read for it is in flight: what that read brings is
    // the next receive's.
    start_and_close();
    asio::write(far, asio::buffer(std::string("ijkl")));
    EXPECT_EQ(receive(8), "ijkl");
    io.call([] {});
    EXPECT_TRUE(cancelled_sink.completions.empty());
}

TEST_F(TcpReadAhead, ACancelledLargeWholeWindowGivesBackWhatItRead) {
    std::string sent(1001, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    asio::write(far, asio::buffer(sent));
    loop_thread loop(io);
    EXPECT_EQ(receive(1), sent.substr(0, 1));  // the other 1000 bytes wait in the buffer

    // The large window takes the buffered bytes, then waits for the rest
    // from the network; closing it gives all of them back.
    io_test::operation_sink cancelled_sink;  // outlives the operation
    held<IAsynIoOperation> cancelled;
    io_test::make_operation(io.service(), &cancelled_sink, CAsynTcpSocket::direct_read_size, cancelled);
    io.call([&] {
        EXPECT_EQ(socket->ReceiveAll(cancelled.get()), S_OK);
        EXPECT_EQ(cancelled->Close(), S_OK);
    });
    asio::write(far, asio::buffer(std::string("tail")));
    std::string rest;
    while (rest.size() < 1004) {
        const std::string piece = receive(4096);
        if (piece.empty()) break;
        rest += piece;
    }
    EXPECT_EQ(rest, sent.substr(1) + "tail");
    EXPECT_TRUE(cancelled_sink.completions.empty());
}

TEST_F(TcpReadAhead, ReceivesStartedTogetherTakeTheStreamInTheirOrder) {
    io_test::operation_sink second_sink;  // outlives the operation
    held<IAsynIoOperation> second;
    io_test::make_operation(io.service(), &second_sink, 3, second);
    latch both;
    second_sink.reaction = [&](IAsynIoOperation*) { both.fire(); };
    loop_thread loop(io);
    start(3, false);
    io.call([&] { EXPECT_EQ(socket->Receive(second.get()), S_OK); });
    asio::write(far, asio::buffer(std::string("abcdef")));
    EXPECT_EQ(wait(), "abc");
    ASSERT_TRUE(both.wait());
    EXPECT_EQ(io_test::window_text(second.get(), second_sink.completions.at(0).bytes), "def");
}

struct whole_window_case {
    std::uint32_t window;
};

class TcpReadAheadWhole : public TcpReadAhead, public ::testing::WithParamInterface<whole_window_case> {};

// A whole window takes the buffered bytes first and the rest as it comes,
// through the buffer or (a large window) straight into the window.
TEST_P(TcpReadAheadWhole, TakesBufferedBytesThenFreshOnes) {
    const std::uint32_t window = GetParam().window;
    ASSERT_EQ(op->AllocateBuffer(window), S_OK);
    std::string sent(10 + window + 7, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 31 + i / 997) & 0xFF);
    asio::write(far, asio::buffer(sent.data(), 100));
    loop_thread loop(io);
    EXPECT_EQ(receive(10), sent.substr(0, 10));  // 90 bytes wait in the buffer
    start(window, true);
    asio::write(far, asio::buffer(sent.data() + 100, sent.size() - 100));
    std::uint32_t error = 99;
    EXPECT_TRUE(wait(&error) == sent.substr(10, window));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(sink.completions.size(), 2u);
    EXPECT_EQ(receive(64), sent.substr(10 + window));
}

INSTANTIATE_TEST_SUITE_P(Windows, TcpReadAheadWhole,
                         ::testing::Values(whole_window_case{200}, whole_window_case{CAsynTcpSocket::direct_read_size},
                                           whole_window_case{1 << 20}));

}  // namespace

// Many sends started at once while the far side reads nothing: the network
// takes the first writes only in part, yet the far side gets every send's
// bytes whole and in the order they were started, and each send completes
// once, in that order, with all its bytes.
TEST_F(TcpReadAhead, SendsStartedTogetherReachTheFarSideWholeAndInOrder) {
    constexpr int count = 300;
    operation_sink send_sink;
    std::vector<held<IAsynIoOperation>> sends(count);
    std::vector<std::uint32_t> lengths;
    std::string expected;
    for (int i = 0; i < count; ++i) {
        // 10 KB packets with a few large and tiny ones between, each of its
        // own byte.
        const std::size_t length = i % 50 == 7 ? 300000 : (i % 13 == 0 ? 1 : 10246);
        const std::string bytes(length, static_cast<char>('a' + i % 26));
        io_test::make_operation(io.service(), &send_sink, 0, sends[i]);
        io_test::fill_window(sends[i].get(), bytes);
        lengths.push_back(static_cast<std::uint32_t>(length));
        expected += bytes;
    }
    latch all_sent;
    send_sink.reaction = [&](IAsynIoOperation*) {
        if (send_sink.completions.size() == count) all_sent.fire();
    };
    loop_thread loop(io);
    io.call([&] {
        for (auto& send : sends) EXPECT_EQ(send_sink.start([&] { return socket->Send(send.get()); }), S_OK);
    });
    std::string received(expected.size(), '\0');
    asio::read(far, asio::buffer(received));
    ASSERT_TRUE(all_sent.wait());
    EXPECT_TRUE(received == expected);
    ASSERT_EQ(send_sink.completions.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const io_test::completion& c = send_sink.completions[i];
        EXPECT_EQ(c.error, 0u) << "send " << i;
        EXPECT_EQ(c.bytes, lengths[i]) << "send " << i;
        EXPECT_FALSE(c.inside_start);
    }
}
