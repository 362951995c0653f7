#include "runtime/asyn_tcp_device_imp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "runtime/asyn_io_handler.h"
#include "runtime/asyn_tcp_listener.h"
#include "unit/runtime/real_loop.h"

namespace {

const std::string message = "hello from the kernel, over loopback";

// The accepting side: takes one connection and sends back everything it
// receives until the peer closes.
class echo_server : public asyn_io_handler {
public:
    echo_server() {
        // Port 0 lets the system pick a free port. The number is read back below and turned to
        // host order; if that fails, port stays 0 and the test stops at its first assertion.
        _listener.listen(inet_addr("127.0.0.1"), 0, 4);
        socket_address address{};
        if (_listener.get_local_address(address)) port = ntohs(address.port);
        _accept = create_operation(0);
        _listener.accept(_accept);
    }
    ~echo_server() override { _listener.close(); }

    void on_complete(asyn_io_operation* operation) override {
        std::uint32_t bytes = 0, error = 0;
        const bool ok = operation->get_result(bytes, error);
        if (operation->state() == operation_state_accept) {
            // The socket has to be taken out before the operation that carries it is released. A
            // failed accept gives null, and the server then stays without a connection.
            IAsynTcpSocket* socket = ok ? asyn_tcp_listener::get_accepted_socket(operation) : nullptr;
            release_operation(operation);
            if (socket == nullptr) return;
            _connection = std::make_unique<asyn_tcp_device_imp>(socket);
            // The reference obtained from the accept is given up only after the device has been
            // built on the socket.
            socket->Release();
            _io = create_operation(4096);
            _connection->receive(_io, 4096, 0);
        } else if (operation->state() == operation_state_receive) {
            if (!ok || bytes == 0) return;
            // One operation serves both directions, so its buffer holds the received bytes until
            // they are sent. The next receive starts only once this send has completed; starting
            // it earlier would overwrite data still being sent.
            _connection->send_all(_io, bytes, 0);
        } else if (operation->state() == operation_state_send) {
            if (ok) _connection->receive(_io, 4096, 0);
        }
    }

    std::uint16_t port = 0;

private:
    asyn_tcp_listener _listener;
    asyn_io_operation* _accept = nullptr;
    std::unique_ptr<asyn_tcp_device_imp> _connection;
    asyn_io_operation* _io = nullptr;
};

struct client_outcome {
    std::uint32_t connect_error = 0;
    std::string echoed;
    socket_address remote{};
    socket_address local{};
};

// The connecting side: connects, sends the message whole and reads the same
// number of bytes back.
class echo_client : public asyn_io_handler {
public:
    echo_client(std::uint16_t port, std::promise<client_outcome>& done) : _done(done) {
        _op = create_operation(static_cast<std::uint32_t>(message.size()));
        // If the connect does not start, the outcome is delivered at once so that the waiting test
        // is not left without an answer. The empty echo then fails the comparison there.
        if (!_device.connect("127.0.0.1", port, _op, 0)) finish();
    }

    void on_complete(asyn_io_operation* operation) override {
        std::uint32_t bytes = 0, error = 0;
        const bool ok = operation->get_result(bytes, error);
        switch (operation->state()) {
        case operation_state_connect:
            _outcome.connect_error = error;
            if (!ok) return finish();
            _device.get_remote_address(_outcome.remote);
            _device.get_local_address(_outcome.local);
            std::memcpy(operation->get_buffer(), message.data(), message.size());
            if (!_device.send_all(operation, static_cast<std::uint32_t>(message.size()), 0)) finish();
            break;
        case operation_state_send:
            if (!ok || !_device.receive_all(operation, static_cast<std::uint32_t>(message.size()), 0)) finish();
            break;
        case operation_state_receive:
            _outcome.echoed.assign(reinterpret_cast<const char*>(operation->get_buffer()), bytes);
            finish();
            break;
        default:
            finish();
        }
    }

private:
    // Must run once per client, because a second set_value on the same promise throws. The callers
    // reach it only when they have started no further request.
    void finish() {
        _device.close();
        _done.set_value(_outcome);
    }

    asyn_tcp_device_imp _device;
    asyn_io_operation* _op = nullptr;
    // Owned by the test body, which has to keep it alive until the outcome is set.
    std::promise<client_outcome>& _done;
    client_outcome _outcome;
};

TEST(asyn_tcp_device_imp, connects_to_a_local_listener_and_gets_its_bytes_echoed) {
    real_loop loop;
    std::unique_ptr<echo_server> server;
    std::unique_ptr<echo_client> client;
    std::promise<client_outcome> done;
    auto outcome = done.get_future();
    loop.on_loop([&] {
        server = std::make_unique<echo_server>();
        // The server comes first because its constructor settles the port that the client connects
        // to.
        client = std::make_unique<echo_client>(server->port, done);
    });
    ASSERT_NE(server->port, 0u);
    ASSERT_TRUE(ready(outcome));
    const client_outcome result = outcome.get();
    EXPECT_EQ(result.connect_error, 0u);
    EXPECT_EQ(result.echoed, message);
    EXPECT_EQ(result.remote.ipv4, inet_addr("127.0.0.1"));
    // Ports in socket_address are in network byte order, hence the conversion. The local port
    // below is only compared with zero, which reads the same in either order.
    EXPECT_EQ(ntohs(result.remote.port), server->port);
    EXPECT_EQ(result.local.ipv4, inet_addr("127.0.0.1"));
    EXPECT_NE(result.local.port, 0u);
    loop.on_loop([&] {
        client.reset();
        server.reset();
    });
}

TEST(asyn_tcp_device_imp, a_refused_connection_completes_with_its_error_and_bad_windows_start_nothing) {
    real_loop loop;
    std::uint16_t closed_port = 0;
    loop.on_loop([&] {
        // A port that was just free: nothing listens there.
        asyn_tcp_listener probe;
        probe.listen(inet_addr("127.0.0.1"), 0, 1);
        socket_address address{};
        probe.get_local_address(address);
        closed_port = ntohs(address.port);
        probe.close();
    });
    ASSERT_NE(closed_port, 0u);
    std::promise<client_outcome> done;
    auto outcome = done.get_future();
    std::unique_ptr<echo_client> client;
    loop.on_loop([&] { client = std::make_unique<echo_client>(closed_port, done); });
    ASSERT_TRUE(ready(outcome));
    // 10061 is Winsock's code for a refused connection, so the error is expected in that numbering
    // and not as the system's own errno.
    EXPECT_EQ(outcome.get().connect_error, 10061u);

    // A window outside the operation's buffer is refused before the host
    // sees a request.
    struct idle : asyn_io_handler {
        void on_complete(asyn_io_operation*) override {}
    };
    loop.on_loop([&] {
        idle handler;
        asyn_tcp_device_imp device;
        asyn_io_operation* operation = handler.create_operation(16);
        EXPECT_FALSE(device.receive(operation, 17, 0));
        // 8 bytes from offset 9 would end at 17, one past the 16-byte buffer. Each number fits by
        // itself, so this checks their sum.
        EXPECT_FALSE(device.send(operation, 8, 9));
        // The refused requests must leave the operation unmarked, as if nothing had been asked of
        // it.
        EXPECT_EQ(operation->state(), operation_state_none);
        client.reset();
    });
}

}  // namespace
