#include "kad/kademlia_socket_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <string>

#include "kad/kademlia.h"
#include "kad/kademlia_listener.h"
#include "unit/runtime/real_loop.h"
#include "unit/runtime/temp_folder.h"

namespace {

// A plain UDP socket of the test on 127.0.0.1.
class raw_udp {
public:
    raw_udp() : _fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        timeval wait{10, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~raw_udp() { ::close(_fd); }
    std::uint16_t port() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    void send_to(std::uint16_t port, const std::string& bytes) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ::sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    std::string receive() const {
        char buffer[9000];
        const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
        return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int _fd;
};

class error_listener : public kademlia_listener {
public:
    void on_error(std::int32_t code, const std::string&) override { codes.set_value(code); }
    std::promise<std::int32_t> codes;
};

}  // namespace

// Over the stand-in host's UDP: the configured port taken, the node binds
// the next one; a Kad-2 hello is answered to its sender; a datagram longer
// than the 8192-byte buffer arrives as an error (99002), never cut, and the
// socket goes on receiving.
TEST(kademlia_socket_handler, binds_the_next_port_answers_and_refuses_long_datagrams) {
    real_loop loop;
    temp_folder files;
    raw_udp taken;
    raw_udp peer;
    error_listener errors;
    auto error_code = errors.codes.get_future();
    bool started = false;
    std::uint16_t bound = 0;
    loop.on_loop([&] {
        kademlia* node = kademlia::instance();
        node->set_file_paths(files / "nodes.dat", files / "bootstrap.dat");
        node->set_local_identity(0x7F000001, 4662);
        kademlia_event_publisher::instance()->add(&errors);
        started = node->start(std::string(16, '\x11'), taken.port());
        bound = node->get_udp_port();
    });
    ASSERT_TRUE(started);
    EXPECT_NE(bound, taken.port());
    EXPECT_GT(bound, taken.port());

    peer.send_to(bound, std::string(8193, '\xE4'));
    ASSERT_TRUE(ready(error_code));
    EXPECT_EQ(error_code.get(), kademlia::error_size);

    std::string hello = "\xE4\x11";
    hello += std::string(16, '\x22') + std::string("\x36\x12\x08", 3);
    peer.send_to(bound, hello);
    const std::string answer = peer.receive();
    ASSERT_GE(answer.size(), 2u);
    EXPECT_EQ(answer.substr(0, 2), "\xE4\x19");
    EXPECT_EQ(answer.substr(2, 16), std::string(16, '\x11'));
    std::size_t contacts = 0;
    loop.on_loop([&] {
        contacts = kademlia::instance()->get_contact_count();
        kademlia::instance()->stop();
        kademlia::destroy();
        kademlia_event_publisher::destroy();
    });
    EXPECT_EQ(contacts, 1u);
}
