/*
 * Tests the TCP listener against plain asio sockets on the loopback address. Where a completion is
 * expected, a loop thread runs the service, calls are made through io.call, and the sink's
 * reaction fires a latch that the test thread waits on before it reads the results. The tests
 * follow an accepted connection through to its first bytes, a pending accept ended by Close, and
 * the refusals of Listen and Accept.
 */
#include "host/services/tcp_listener_imp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "host/services/asyn_io_service.h"
#include "io_test_support.h"

namespace {

using io_test::held;
using io_test::latch;
using io_test::loop_thread;
using io_test::operation_sink;
using tcp = asio::ip::tcp;

class TcpListener : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the sinks and the latch outlive the service and
    // the operations that refer to them.
    operation_sink accept_sink;
    operation_sink receive_sink;
    latch done;
    host_io_service io;
    // Initialised from io, so it must stay declared after it.
    IAsynIoService* service = io.service();
    held<IAsynTcpListener> listener;
    held<IAsynIoOperation> accept_op;

    void SetUp() override {
        ASSERT_EQ(service->CreateTcpListener(listener.out()), S_OK);
        io_test::make_operation(service, &accept_sink, 0, accept_op);
    }

    std::uint16_t listen_port() {
        socket_address address{};
        EXPECT_EQ(listener->GetLocalAddress(&address), S_OK);
        return ntohs(address.port);
    }
};

TEST_F(TcpListener, AcceptsAConnectionAsANewSocketOnTheOperation) {
    ASSERT_EQ(listener->Listen(0, 0, 5), S_OK);  // the host's local address, a port of the system's choice
    socket_address bound{};
    ASSERT_EQ(listener->GetLocalAddress(&bound), S_OK);
    EXPECT_EQ(bound.ipv4, io_test::ipv4("127.0.0.1"));
    // The address record holds the port in network byte order, while asio's endpoint takes it in
    // host order.
    const std::uint16_t port = ntohs(bound.port);
    ASSERT_NE(port, 0);

    held<IAsynTcpSocket> accepted;
    held<IAsynIoOperation> receive_op;
    // The window is exactly the 5 bytes of "hello", so ReceiveAll can complete while the far side
    // stays open.
    io_test::make_operation(service, &receive_sink, 5, receive_op);
    std::string received;
    accept_sink.reaction = [&](IAsynIoOperation* op) {
        IUnknown* object = nullptr;
        ASSERT_EQ(op->GetResultObject(&object), S_OK);
        ASSERT_EQ(object->QueryInterface(IID_IAsynTcpSocket, reinterpret_cast<void**>(accepted.out())), S_OK);
        // GetResultObject handed out a reference of its own. QueryInterface added the one that
        // accepted keeps, so this one is given back.
        object->Release();
        EXPECT_EQ(accepted->ReceiveAll(receive_op.get()), S_OK);
    };
    receive_sink.reaction = [&](IAsynIoOperation* op) {
        received = io_test::window_text(op, receive_sink.completions.back().bytes);
        done.fire();
    };
    loop_thread loop(io);
    io.call([&] { EXPECT_EQ(accept_sink.start([&] { return listener->Accept(accept_op.get()); }), S_OK); });

    asio::io_context far_context;
    tcp::socket far(far_context);
    far.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    asio::write(far, asio::buffer(std::string("hello")));
    ASSERT_TRUE(done.wait());
    ASSERT_EQ(accept_sink.completions.size(), 1u);
    EXPECT_EQ(accept_sink.completions[0].error, 0u);
    // The completion must come after Accept has returned, not from within the call.
    EXPECT_FALSE(accept_sink.completions[0].inside_start);
    EXPECT_EQ(received, "hello");

    socket_address remote{};
    io.call([&] { EXPECT_EQ(accepted->GetRemoteAddress(&remote), S_OK); });
    // The accepted socket's remote port is the far socket's local port, which shows that both are
    // ends of the same connection.
    EXPECT_EQ(ntohs(remote.port), far.local_endpoint().port());
}

TEST_F(TcpListener, ClosingAbortsThePendingAccept) {
    ASSERT_EQ(listener->Listen(io_test::ipv4("127.0.0.1"), 0, 0), S_OK);
    accept_sink.reaction = [&](IAsynIoOperation* op) {
        // Starts as a non-null marker that is never dereferenced, so the check below proves that
        // the call itself wrote null. S_FALSE reports that there is no object.
        IUnknown* object = reinterpret_cast<IUnknown*>(1);
        EXPECT_EQ(op->GetResultObject(&object), S_FALSE);
        EXPECT_EQ(object, nullptr);
        done.fire();
    };
    loop_thread loop(io);
    // Accept and Close run in one call on the loop, so the accept is still pending when the
    // listener closes. Its operation must still complete, once, with the abort code 995.
    io.call([&] {
        EXPECT_EQ(listener->Accept(accept_op.get()), S_OK);
        EXPECT_EQ(listener->Close(), S_OK);
    });
    ASSERT_TRUE(done.wait());
    ASSERT_EQ(accept_sink.completions.size(), 1u);
    EXPECT_EQ(accept_sink.completions[0].error, 995u);
    // Close is final: a later Accept fails at once.
    io.call([&] { EXPECT_LT(listener->Accept(accept_op.get()), 0); });
}

TEST_F(TcpListener, RefusesAPortInUseAnOutsideAddressAndAcceptBeforeListen) {
    EXPECT_LT(listener->Accept(accept_op.get()), 0);
    EXPECT_LT(listener->GetLocalAddress(nullptr), 0);

    asio::io_context far_context;
    // Holds the port until the end of the test, so the Listen on it below must fail with 10048.
    tcp::acceptor taken(far_context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const std::uint16_t used = taken.local_endpoint().port();
    EXPECT_EQ(listener->Listen(io_test::ipv4("127.0.0.1"), used, 5), socket_error_result(10048));
    EXPECT_EQ(listener->Listen(io_test::ipv4("10.0.0.1"), 0, 5), socket_error_result(10049));
    // After a refusal the listener can still listen elsewhere.
    EXPECT_EQ(listener->Listen(io_test::ipv4("127.0.0.1"), 0, 5), S_OK);
    // Port 0 cannot clash with a port in use, so this refusal comes from the listener already
    // listening.
    EXPECT_EQ(listener->Listen(io_test::ipv4("127.0.0.1"), 0, 5), socket_error_result(10022));
}

}  // namespace
