// Kad datagrams handled per second on loopback: a client UDP socket sends
// batches of Kad requests to the node's socket; each is received, handed to
// the node (kademlia::handle_datagram) and answered through a real UDP
// socket back to the client, which drains the answers. The node knows 1,000
// contacts. Rows: Kad-2 hello requests (the sender is added and a hello
// answer goes back), closest requests for 11 contacts, and packed (0xE5)
// closest requests; each prints datagrams per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kad/kademlia.h"
#include "platform/win32/clock.h"

namespace {

// Every datagram of a batch is sent before the node reads the first, so a batch has to fit in the
// node socket's receive buffer.
constexpr int batch = 64;

// Port 0 lets the system choose a free port; getsockname then writes the chosen one back into
// address, which is what the node is started with and what the client sends to.
int bound_socket(sockaddr_in& address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    return fd;
}

// Answers leave through the descriptor the requests came in on. It is borrowed: bench_node closes
// it.
class socket_sender : public kademlia_datagram_sender {
public:
    explicit socket_sender(int fd) : _fd(fd) {}
    bool send_datagram(std::uint32_t ip, std::uint16_t port, std::string_view bytes) override {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // ip goes in as it stands, so it must already be in network byte order; port is in host
        // order and is swapped.
        to.sin_addr.s_addr = ip;
        to.sin_port = htons(port);
        return ::sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
    }

private:
    int _fd;
};

// Writes each of the four 32-bit words of an id with its bytes reversed: id bytes 00 01 02 03 go
// out as 03 02 01 00.
std::string wire(const kademlia_uint128& id) {
    std::string out;
    for (int w = 0; w < 4; ++w) {
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(id.data()[w * 4 + i]));
    }
    return out;
}

// The node is the process-wide kademlia instance and the clock is global too, so only one
// bench_node may exist at a time. Both sockets are bound before the node starts, since it needs
// the sender and its port.
struct bench_node {
    bench_node() {
        kp_clock::use_manual();
        node_fd = bound_socket(node_address);
        client_fd = bound_socket(client_address);
        sender = std::make_unique<socket_sender>(node_fd);
        node = kademlia::instance();
        node->set_local_identity(0x7F000001, 4662);
        node->start_with(own.to_string(), sender.get(), ntohs(node_address.sin_port));
        std::mt19937 random(7);
        // Counts the contacts held, not the add calls, so an id the table does not take is made up
        // for by another. The fixed seed gives the same ids on every run.
        while (node->get_contact_count() < 1000) {
            kademlia_uint128 id;
            for (std::size_t k = 0; k < 16; ++k) id.data()[k] = static_cast<std::uint8_t>(random());
            node->routing_table().add(kademlia_node(id, 0x7F000002, static_cast<std::uint16_t>(random()), 4662, 8),
                                      true, GetTickCount());
        }
    }
    ~bench_node() {
        // The node goes first, while its sender and the socket under it still exist; the sender is
        // freed after this body.
        kademlia::destroy();
        ::close(node_fd);
        ::close(client_fd);
        kp_clock::use_real();
    }

    // Sends the batch, handles every datagram at the node, drains the
    // answers; the datagrams handled.
    int round(const std::vector<std::string>& packets) {
        for (const std::string& p : packets) {
            ::sendto(client_fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&node_address), sizeof node_address);
        }
        std::uint8_t buffer[8192];
        int handled = 0;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                ::recvfrom(node_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) break;
            // Address in network order and port in host order, the same forms send_datagram takes.
            node->handle_datagram(buffer, static_cast<std::size_t>(n), from.sin_addr.s_addr, ntohs(from.sin_port));
            ++handled;
        }
        // Takes the answers that have arrived without waiting for more, so they don't pile up in
        // the client's buffer from round to round.
        while (::recv(client_fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {}
        return handled;
    }

    kademlia_uint128 own{std::uint8_t{0x42}};
    sockaddr_in node_address{}, client_address{};
    int node_fd = -1, client_fd = -1;
    std::unique_ptr<socket_sender> sender;
    kademlia* node = nullptr;
};

// Packets and node are made before the timed loop. The rate divides by CPU time, as the rows don't
// ask for UseRealTime.
void run(benchmark::State& state, const std::vector<std::string>& packets) {
    bench_node bench;
    std::int64_t handled = 0;
    for (auto _ : state) handled += bench.round(packets);
    state.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(handled), benchmark::Counter::kIsRate);
}

void hello_requests(benchmark::State& state) {
    const kademlia_uint128 sender(std::uint8_t{0x99});
    // The explicit lengths keep the final zero byte in the string. 36 12 is 4662 (0x1236) with the
    // low byte first; the packet is 2 + 16 + 4 = 22 bytes.
    const std::string hello = std::string("\xE4\x11", 2) + wire(sender) + std::string("\x36\x12\x08\x00", 4);
    run(state, std::vector<std::string>(batch, hello));
}

std::vector<std::string> closest_packets(bool packed) {
    std::vector<std::string> packets;
    // Same value as bench_node::own, so each request carries the node's own id after the target.
    const kademlia_uint128 own(std::uint8_t{0x42});
    std::mt19937 random(3);
    for (int i = 0; i < batch; ++i) {
        kademlia_uint128 target;
        for (std::size_t k = 0; k < 16; ++k) target.data()[k] = static_cast<std::uint8_t>(random());
        const std::string body = std::string("\x21\x0B", 2) + wire(target) + wire(own);
        if (!packed) {
            packets.push_back(std::string("\xE4", 1) + body);
            continue;
        }
        // Only the 33 bytes after 0x21 are compressed; 0x21 itself stays readable behind 0xE5.
        // size starts as the room available, and compress sets it to the bytes written, to which
        // out is then cut.
        uLongf size = compressBound(static_cast<uLong>(body.size() - 1));
        std::string out(size, '\0');
        compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(body.data() + 1),
                 static_cast<uLong>(body.size() - 1));
        out.resize(size);
        packets.push_back(std::string("\xE5\x21", 2) + out);
    }
    return packets;
}

void closest_requests(benchmark::State& state) { run(state, closest_packets(false)); }
// The seed in closest_packets is fixed, so both rows ask for the same targets and differ only in
// packing. Compressing is done before timing starts.
void packed_closest_requests(benchmark::State& state) { run(state, closest_packets(true)); }

BENCHMARK(hello_requests);
BENCHMARK(closest_requests);
BENCHMARK(packed_closest_requests);

}  // namespace

BENCHMARK_MAIN();
