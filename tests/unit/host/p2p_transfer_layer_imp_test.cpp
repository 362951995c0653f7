/*
 * Drives a P2P transfer layer over real loopback sockets, with a blocking client as the remote
 * peer and fake acceptors in the kernel's place, and checks how its configuration is read from the
 * value stores. The network tests create the layer with make_layer, usually run the service's loop
 * on a second thread, and make loop-bound calls through io.call. The layer's observer feeds an
 * event_log; the test thread waits there for a connection's outcome before it reads what the
 * acceptors recorded. Connections are told apart by the client's local port.
 */
#include "host/services/p2p_transfer_layer_imp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/services/asyn_io_service.h"
#include "host/services/value_store.h"
#include "io_test_support.h"
#include "platform/host_api/asyn_io_device.h"
#include "platform/host_api/string_setter.h"
#include "platform/win32/clock.h"

namespace {

using io_test::held;
using io_test::ipv4;
using io_test::latch;
using io_test::loop_thread;
using io_test::operation_sink;
using kind = incoming_event::kind;

// The value of RPC_E_WRONG_THREAD, which the layer answers when registering, unregistering or
// connecting is tried off the loop.
constexpr HRESULT wrong_thread = static_cast<HRESULT>(0x8001010Eu);

// ---------------------------------------------------------------------------
// The configuration read from the stores

class p2p_transfer_layer_imp_test : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the folder's real name over the X's, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/p2p_transfer_layer_imp_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        _folder = pattern;
    }
    // The stores are locals of the test bodies and are gone by the time the folder is removed.
    void TearDown() override { std::filesystem::remove_all(_folder); }

    struct stores {
        std::unique_ptr<value_store> settings;
        std::unique_ptr<value_store> stats;
    };
    // Opens the same database file anew on each call, so a second call sees what an earlier one
    // saved. Both stores lie in that one file under different names.
    stores open_stores() {
        std::string error;
        auto database = store_database::open(_folder + "/settings.sqlite", error);
        EXPECT_TRUE(database) << error;
        stores opened{value_store::open(database, "settings", error), value_store::open(database, "stat_data", error)};
        EXPECT_TRUE(opened.settings && opened.stats) << error;
        return opened;
    }

private:
    std::string _folder;
};

TEST_F(p2p_transfer_layer_imp_test, the_peer_id_is_made_once_and_kept) {
    std::string first;
    {
        // The inner scope destroys these stores, so the later read has to find the id in the file.
        auto opened = open_stores();
        first = read_transfer_layer_config(ipv4("127.0.0.2"), *opened.settings, *opened.stats).peer_id;
    }
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF"), std::string::npos) << first;

    auto opened = open_stores();
    EXPECT_EQ(read_transfer_layer_config(ipv4("127.0.0.2"), *opened.settings, *opened.stats).peer_id, first);
    std::string stored;
    // The id is kept in the stats store, although the same call also reads the settings store.
    EXPECT_EQ(opened.stats->get_string("host", "peer_id", stored), S_OK);
    EXPECT_EQ(stored, first);

    // A stored id that is not one is replaced (and the new one kept).
    opened.stats->set_string("host", "peer_id", "not-a-peer-id\n");
    // The stored text has 14 characters with its newline, so it breaks both the length of 32 and
    // the hexadecimal alphabet.
    const std::string replaced = read_transfer_layer_config(ipv4("127.0.0.2"), *opened.settings, *opened.stats).peer_id;
    EXPECT_EQ(replaced.size(), 32u);
    EXPECT_NE(replaced, first);
    EXPECT_EQ(opened.stats->get_string("host", "peer_id", stored), S_OK);
    EXPECT_EQ(stored, replaced);
}

TEST_F(p2p_transfer_layer_imp_test, the_listen_port_comes_from_its_setting) {
    auto opened = open_stores();
    // The cases share one store and each later one overwrites the value before it, so the absent
    // case has to stay first. 65536 and -1 lie just outside 16 bits: cut down to a port they would
    // become 0 and 65535, and the test wants the default instead.
    struct case_ {
        const char* set;  // null: absent
        std::int64_t value;
        std::uint16_t expected;
    } cases[] = {
        {nullptr, 0, default_listen_port},
        {"int", 4711, 4711},
        {"int", 0, 0},  // 0: any free port
        {"int", 65536, default_listen_port},
        {"int", -1, default_listen_port},
        {"text", 0, default_listen_port},
    };
    for (const case_& c : cases) {
        if (c.set != nullptr && std::string(c.set) == "int")
            opened.settings->set_int("host", "listen_port", c.value);
        else if (c.set != nullptr)
            opened.settings->set_string("host", "listen_port", "high");
        EXPECT_EQ(read_transfer_layer_config(ipv4("127.0.0.3"), *opened.settings, *opened.stats).listen_port,
                  c.expected)
            << (c.set ? c.set : "absent") << " " << c.value;
    }
}

// ---------------------------------------------------------------------------
// The far side of the tests, written without the service: a blocking POSIX
// client whose reads give up after 10 s, so that a fault fails the test
// instead of hanging it.

class client {
public:
    // `from`: the local address to connect from (any loopback address).
    client(const char* address, std::uint16_t port, const char* from = nullptr) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // When the limit runs out recv returns -1, so read_exact comes back short and sees_close
        // answers false.
        timeval limit{10, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (from != nullptr) {
            // The port stays 0, so the system picks one. Binding to different 127.x.x.x addresses
            // makes one test machine look like several remote peers, which the per-address limits
            // need.
            sockaddr_in me{};
            me.sin_family = AF_INET;
            me.sin_addr.s_addr = ipv4(from);
            ::bind(_fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = ipv4(address);
        _connected = ::connect(_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        // Saved at once, because later system calls may change errno.
        _connect_errno = _connected ? 0 : errno;
    }
    ~client() { ::close(_fd); }
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    bool connected() const { return _connected; }
    int connect_errno() const { return _connect_errno; }
    // Host byte order, since the event log compares it with remote_port.
    std::uint16_t local_port() const { return ntohs(local().sin_port); }
    // Left in network byte order, the form in which socket_address carries it.
    std::uint32_t local_ipv4() const { return local().sin_addr.s_addr; }
    void write(const std::string& bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // would end the test process. A failed ASSERT leaves this function but not the test that
        // called it.
        ASSERT_EQ(::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Closes one direction: the layer sees the end of the stream while this side can still read,
    // as sees_close needs.
    void shut_down_sending() { ::shutdown(_fd, SHUT_WR); }
    // recv may bring fewer bytes than asked for, hence the loop. An end, an error or the time
    // limit gives a shorter string, which then fails the caller's comparison.
    std::string read_exact(std::size_t count) {
        std::string bytes(count, '\0');
        std::size_t have = 0;
        while (have < count) {
            const ssize_t n = ::recv(_fd, bytes.data() + have, count - have, 0);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        bytes.resize(have);
        return bytes;
    }
    // True when the other side closed (an orderly end or a reset) within the
    // time limit, with no byte before.
    bool sees_close() {
        char byte = 0;
        const ssize_t n = ::recv(_fd, &byte, 1, 0);
        // Closing a socket that still has unread bytes reaches the peer as a reset, so both forms
        // count. A time-out also gives -1, but with another errno, and a received byte gives 1;
        // both answer false.
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    // Asks the system, because the port, and without `from` the address too, is chosen by it.
    sockaddr_in local() const {
        sockaddr_in me{};
        socklen_t size = sizeof me;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&me), &size);
        return me;
    }

    int _fd = -1;
    bool _connected = false;
    int _connect_errno = 0;
};

// ---------------------------------------------------------------------------
// The kernel's side: a fake acceptor, and what the layer reports

class fake_acceptor final : public io_test::counted<IP2pConnectionAcceptor> {
public:
    // `answer` is what Claim will return: S_OK takes the connection, while S_FALSE or a failure
    // declines it. Inside the parentheses the names mean the parameters, not the members.
    fake_acceptor(std::string name, std::uint32_t sniff_length, HRESULT answer)
        : name(std::move(name)), sniff_length(sniff_length), answer(answer) {}
    // Gives back the references taken in Accept. A test that releases one itself must also take it
    // out of `accepted`, or it would be released twice.
    ~fake_acceptor() {
        for (IP2pConnection* c : accepted) c->Release();
    }

    // The number of first bytes the layer has to collect before it calls Claim.
    HRESULT GetSniffLength(std::uint32_t* length) override {
        *length = sniff_length;
        return S_OK;
    }
    HRESULT Claim(const std::uint8_t* bytes, std::uint32_t length) override {
        // Copies the bytes, as the test looks at them long after the call. They are recorded
        // before the reaction runs, so the record stands whatever the reaction does.
        claims.emplace_back(reinterpret_cast<const char*>(bytes), length);
        if (calls != nullptr) calls->push_back(name);
        if (reaction) reaction();
        return answer;
    }
    HRESULT Accept(IP2pConnection* connection) override {
        ++accepts;
        // Taking no reference leaves the connection without an owner once the layer lets go, and
        // it is then closed.
        if (!keep) return S_OK;
        connection->AddRef();
        accepted.push_back(connection);
        return S_OK;
    }

    const std::string name;
    const std::uint32_t sniff_length;
    HRESULT answer;
    // These records have no lock. They are written on the loop, so a test waits for the matching
    // event, or goes through io.call, before reading them.
    std::vector<std::string> claims;
    std::vector<IP2pConnection*> accepted;  // the connections it keeps
    std::size_t accepts = 0;
    bool keep = true;
    std::vector<std::string>* calls = nullptr;  // shared by the acceptors of a test, in call order
    std::function<void()> reaction;             // runs inside Claim
};

// Collects what the observer reports on the loop while the test thread waits, hence the lock.
// Events are not removed, so a wait also succeeds for one that came earlier.
class event_log {
public:
    void add(const incoming_event& e) {
        std::lock_guard guard(_lock);
        _events.push_back(e);
        _grew.notify_all();
    }
    // Waits at most 10 s for an event of the connection from `port`.
    bool wait_for(std::uint16_t port, kind what, std::uint32_t bytes) {
        std::unique_lock guard(_lock);
        // The condition is tested before the first sleep and with the lock held. The byte count
        // must match exactly: a waiting event with 3 bytes does not satisfy a wait for 2.
        return _grew.wait_for(guard, std::chrono::seconds(10), [&] { return has_locked(port, what, bytes); });
    }
    // Does not wait and ignores the byte count, which suits a check that something has not
    // happened yet.
    bool has(std::uint16_t port, kind what) {
        std::lock_guard guard(_lock);
        for (const auto& e : _events)
            if (e.remote_port == port && e.what == what) return true;
        return false;
    }
    // Copies the connection's events in the order they arrived.
    std::vector<incoming_event> of(std::uint16_t port) {
        std::lock_guard guard(_lock);
        std::vector<incoming_event> found;
        for (const auto& e : _events)
            if (e.remote_port == port) found.push_back(e);
        return found;
    }
    std::size_t count(kind what) {
        std::lock_guard guard(_lock);
        return static_cast<std::size_t>(
            std::count_if(_events.begin(), _events.end(), [&](const auto& e) { return e.what == what; }));
    }
    // Counts here instead of calling count(), which would lock the same non-recursive mutex again.
    // More events than n also satisfy the wait.
    bool wait_for_count(kind what, std::size_t n) {
        std::unique_lock guard(_lock);
        return _grew.wait_for(guard, std::chrono::seconds(20), [&] {
            return static_cast<std::size_t>(std::count_if(_events.begin(), _events.end(),
                                                          [&](const auto& e) { return e.what == what; })) >= n;
        });
    }

private:
    // The caller must hold the lock; the condition in wait_for does.
    bool has_locked(std::uint16_t port, kind what, std::uint32_t bytes) const {
        for (const auto& e : _events)
            if (e.remote_port == port && e.what == what && e.bytes == bytes) return true;
        return false;
    }
    std::mutex _lock;
    std::condition_variable _grew;
    std::vector<incoming_event> _events;
};

// Distinct test bytes with zeros and eMule-like header bytes among them.
std::string pattern(std::size_t size) {
    std::string bytes;
    // Starts 0xE3, 0x08, 0x2D. As 37 is odd, the first 256 bytes are all different, so a lost,
    // doubled or swapped byte in the short test streams shows up in a comparison.
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>((i * 37 + 0xE3) & 0xFF));
    return bytes;
}

// A transfer layer of an instance at 127.0.0.7 on a free port, on a real
// loop that each test runs for its own scope (so the loop stops before the
// layer goes, and the layer goes before the acceptors it holds).
class TransferLayer : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so this order of declaration makes the layer go
    // before the acceptors, the log its observer writes to, and the service.
    host_io_service io;
    IAsynIoService* service = io.service();
    event_log events;
    std::vector<std::unique_ptr<fake_acceptor>> acceptors;
    held<IP2pTransferLayer> layer;
    // The port the system chose, in host byte order; make_layer fills it in.
    std::uint16_t port = 0;

    fake_acceptor& make_acceptor(std::string name, std::uint32_t sniff_length, HRESULT answer) {
        // Held by pointer so that the returned references stay good when the vector grows.
        acceptors.push_back(std::make_unique<fake_acceptor>(std::move(name), sniff_length, answer));
        return *acceptors.back();
    }

    void make_layer(std::uint32_t sniff_timeout_ms = default_sniff_timeout_ms,
                    const std::function<void(transfer_layer_config&)>& adjust = {}) {
        transfer_layer_config config;
        config.local_ipv4 = ipv4("127.0.0.7");
        config.public_ipv4 = config.local_ipv4;
        // Port 0 asks for any free port, so a test does not depend on a fixed one being free.
        config.listen_port = 0;
        config.peer_id = "00112233445566778899AABBCCDDEEFF";
        config.sniff_timeout_ms = sniff_timeout_ms;
        config.observer = [this](const incoming_event& e) { events.add(e); };
        // Runs last, so a test can override the values set above.
        if (adjust) adjust(config);
        std::string error;
        ASSERT_EQ(create_p2p_transfer_layer(io, config, layer.out(), error), S_OK);
        // Creation answers S_OK even when the layer cannot listen; the empty error text is what
        // shows that it does.
        ASSERT_EQ(error, "");
        ASSERT_EQ(layer->GetListenPort(&port), S_OK);
        ASSERT_NE(port, 0);
    }
    void register_on_loop(fake_acceptor& acceptor) {
        // The lambda uses this function's parameter by reference, so it relies on io.call
        // returning after it has run.
        io.call([&] { ASSERT_EQ(layer->RegisterAcceptor(&acceptor), S_OK); });
    }
};

// Receives `count` bytes on the loop through windows of `window` bytes,
// started by `start` (a receive of one of the connection's faces).
std::string receive_on_loop(host_io_service& io, const std::function<HRESULT(IAsynIoOperation*)>& start,
                            std::size_t count, std::uint32_t window) {
    operation_sink sink;
    held<IAsynIoOperation> op;
    latch done;
    std::string received;
    // Runs on the loop at each completion and reuses the one operation for the next receive. Fifty
    // bytes through a window of 7 take at least eight rounds.
    sink.reaction = [&](IAsynIoOperation* o) {
        const auto& c = sink.completions.back();
        received += io_test::window_text(o, c.bytes);
        // The order matters: the next receive starts only when there was no error, no end of
        // stream and still too few bytes. Started after the last expected byte, it would wait for
        // data that does not come.
        if (c.error != 0 || c.bytes == 0 || received.size() >= count || start(o) != S_OK) done.fire();
    };
    io.call([&] {
        io_test::make_operation(io.service(), &sink, window, op);
        if (start(op.get()) != S_OK) done.fire();
    });
    EXPECT_TRUE(done.wait());
    // Closed and released on the loop; left to the end of the scope, this would happen on the test
    // thread.
    io.call([&] { op.reset(); });
    for (const auto& c : sink.completions) EXPECT_FALSE(c.inside_start);
    return received;
}

// Sends `bytes` on the loop through the socket face and waits for the
// completion; answers its error.
std::uint32_t send_on_loop(host_io_service& io, IAsynTcpSocket* socket, const std::string& bytes) {
    operation_sink sink;
    held<IAsynIoOperation> op;
    latch done;
    sink.reaction = [&](IAsynIoOperation*) { done.fire(); };
    io.call([&] {
        // Size 0, because fill_window allocates the buffer to fit the text.
        io_test::make_operation(io.service(), &sink, 0, op);
        io_test::fill_window(op.get(), bytes);
        // When Send does not start, the latch is fired here, so the test need not sit out the time
        // limit.
        if (socket->Send(op.get()) != S_OK) done.fire();
    });
    EXPECT_TRUE(done.wait());
    io.call([&] { op.reset(); });
    // 0xFFFFFFFF marks a send that brought no completion; 0 means it went through.
    return sink.completions.empty() ? 0xFFFFFFFFu : sink.completions[0].error;
}

// QueryInterface adds a reference, so the caller has to release the returned face as well as the
// connection.
IAsynTcpSocket* socket_face(IP2pConnection* connection) {
    void* face = nullptr;
    EXPECT_EQ(connection->QueryInterface(IID_IAsynTcpSocket, &face), S_OK);
    return static_cast<IAsynTcpSocket*>(face);
}

// ---------------------------------------------------------------------------
// Listening and the queries

TEST_F(TransferLayer, ListensOnItsOwnAddressAndAnswersTheBoundPort) {
    make_layer();
    loop_thread loop(io);
    EXPECT_EQ(layer->IsFirewalled(), S_FALSE);  // reachable
    std::uint32_t address = 0;
    EXPECT_EQ(layer->GetLocalIp(&address), S_OK);
    // Looks at the first byte in memory, which shows network byte order whatever the machine's own
    // order is.
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&address)[0], 0x7F);  // network byte order
    EXPECT_EQ(address, ipv4("127.0.0.7"));
    EXPECT_EQ(layer->GetPublicIp(&address), S_OK);
    EXPECT_EQ(address, ipv4("127.0.0.7"));
    io_test::string_target peer_id;
    EXPECT_EQ(layer->GetLocalPeerId(&peer_id), S_OK);
    EXPECT_EQ(peer_id.text, "00112233445566778899AABBCCDDEEFF");
    // Starts at a value other than the expected one, so an output left untouched would fail. The
    // mapped address below starts at 1 for the same reason: the failing call must still clear both
    // outputs.
    std::uint32_t state = 99;
    EXPECT_EQ(layer->GetNetworkState(&state), S_OK);
    EXPECT_EQ(state, 0u);  // ready
    std::uint32_t mapped_ip = 1;
    std::uint16_t mapped_port = 1;
    EXPECT_LT(layer->GetMappedAddress(&mapped_ip, &mapped_port), 0);
    EXPECT_EQ(mapped_ip, 0u);
    EXPECT_EQ(mapped_port, 0);
    EXPECT_EQ(layer->GetLocalIp(nullptr), E_POINTER);

    // The port belongs to the instance's address only.
    client elsewhere("127.0.0.1", port);
    EXPECT_FALSE(elsewhere.connected());
    EXPECT_EQ(elsewhere.connect_errno(), ECONNREFUSED);
    client here("127.0.0.7", port);
    // The system completes the TCP handshake before the layer decides, so a refused connection
    // still connects first and is closed afterwards.
    EXPECT_TRUE(here.connected());
    EXPECT_TRUE(here.sees_close());  // no acceptor registered
    EXPECT_TRUE(events.wait_for(here.local_port(), kind::refused, 0));
}

// No loop runs here: creating a layer and asking it these questions works from the test thread.
// Failing to listen is not a creation error; it shows in the error text and in IsFirewalled.
TEST_F(TransferLayer, ALayerThatCannotListenSaysWhyAndIsFirewalled) {
    make_layer();
    struct case_ {
        const char* address;
        std::uint16_t port;  // 0: the port the first layer holds
        const char* reason;
    } cases[] = {
        {"127.0.0.7", 0, "Address already in use"},
        {"10.1.2.3", 4662, "not a loopback address"},
    };
    for (const case_& c : cases) {
        transfer_layer_config config;
        config.local_ipv4 = ipv4(c.address);
        config.listen_port = c.port != 0 ? c.port : port;
        held<IP2pTransferLayer> second;
        std::string error;
        ASSERT_EQ(create_p2p_transfer_layer(io, config, second.out(), error), S_OK);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_NE(error.find(std::string(c.address) + ":" + std::to_string(config.listen_port)), std::string::npos)
            << error;
        EXPECT_EQ(second->IsFirewalled(), S_OK);
        std::uint16_t answered = 0;
        EXPECT_EQ(second->GetListenPort(&answered), S_OK);
        // Nothing was bound, so the layer answers the port it was configured with.
        EXPECT_EQ(answered, config.listen_port);
    }
}

// ---------------------------------------------------------------------------
// Incoming connections

struct replay_case {
    const char* name;
    bool one_byte_at_a_time;
    bool whole_window;  // ReceiveAll on the socket face, else Receive on the connection
    std::uint32_t window;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const replay_case& c, std::ostream* out) { *out << c.name; }

class ReplayedBytes : public TransferLayer, public ::testing::WithParamInterface<replay_case> {};

// The layer consumes 20 of the 50 bytes to make its offer, so it has to hand them out again ahead
// of the 30 that follow. The reader must see one unbroken stream.
TEST_P(ReplayedBytes, TheSniffedBytesComeFirstThenTheStream) {
    const replay_case& c = GetParam();
    fake_acceptor& kernel = make_acceptor("kernel", 20, S_OK);
    make_layer();
    loop_thread loop(io);
    register_on_loop(kernel);

    const std::string stream = pattern(50);
    client peer("127.0.0.7", port);
    ASSERT_TRUE(peer.connected());
    const std::uint16_t from = peer.local_port();
    if (c.one_byte_at_a_time) {
        // Each byte goes out only once the layer has taken the one before.
        for (std::size_t i = 0; i < 20; ++i) {
            // Without this wait TCP could join several bytes into one read. The first round waits
            // for the event with 0 bytes, which comes before anything is sent.
            ASSERT_TRUE(events.wait_for(from, kind::waiting, static_cast<std::uint32_t>(i))) << i;
            peer.write(stream.substr(i, 1));
        }
        ASSERT_TRUE(events.wait_for(from, kind::accepted, 20));
        peer.write(stream.substr(20));
    } else {
        peer.write(stream);
        ASSERT_TRUE(events.wait_for(from, kind::accepted, 20));
    }

    // One claim, although the bytes may have come in 20 steps: the acceptor is not asked until its
    // full length is there.
    ASSERT_EQ(kernel.claims.size(), 1u);
    EXPECT_EQ(kernel.claims[0], stream.substr(0, 20));
    ASSERT_EQ(kernel.accepted.size(), 1u);
    IP2pConnection* connection = kernel.accepted[0];
    IAsynTcpSocket* socket = socket_face(connection);
    if (c.one_byte_at_a_time) {
        // One waiting step per byte: the layer saw them one by one.
        std::vector<std::uint32_t> steps;
        for (const auto& e : events.of(from))
            if (e.what == kind::waiting) steps.push_back(e.bytes);
        // Steps 0 to 19; the twentieth byte brings the accepted event instead of another waiting
        // one.
        ASSERT_EQ(steps.size(), 20u);
        for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(steps[i], i);
    }

    // With a window of 7 the sniffed bytes end inside the third window (7 + 7 + 6), so the change
    // from replayed to fresh bytes does not fall on a window edge.
    const std::string received = receive_on_loop(
        io, [&](IAsynIoOperation* op) { return c.whole_window ? socket->ReceiveAll(op) : connection->Receive(op); },
        stream.size(), c.window);
    EXPECT_EQ(received, stream);

    // The same stream both ways, from the peer's own address.
    socket_address remote{};
    io.call([&] {
        EXPECT_EQ(connection->IsConnected(), S_OK);
        EXPECT_EQ(socket->GetRemoteAddress(&remote), S_OK);
    });
    // socket_address holds the port in network byte order, unlike the event log.
    EXPECT_EQ(remote.port, htons(from));
    EXPECT_EQ(remote.ipv4, peer.local_ipv4());
    EXPECT_EQ(send_on_loop(io, socket, "pong"), 0u);
    EXPECT_EQ(peer.read_exact(4), "pong");
    // Releases the face's own reference; the acceptor still holds the connection.
    io.call([&] { socket->Release(); });
}

INSTANTIATE_TEST_SUITE_P(Feeds, ReplayedBytes,
                         ::testing::Values(replay_case{"one_byte_at_a_time_small_windows", true, false, 7},
                                           replay_case{"all_at_once_small_windows", false, false, 7},
                                           replay_case{"all_at_once_one_whole_window", false, true, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

struct unclaimed_case {
    const char* name;
    bool register_acceptor;
    HRESULT answer;
    // The acceptor wants 4 bytes, so a shorter text does not reach Claim.
    std::string sent;
    bool then_close;
    bool keep;  // the acceptor keeps what it accepts
    // The last event expected for the connection, reported with as many bytes as were sent.
    kind outcome;
    std::size_t claims;
    std::size_t accepts;
};

void PrintTo(const unclaimed_case& c, std::ostream* out) { *out << c.name; }

class Unclaimed : public TransferLayer, public ::testing::WithParamInterface<unclaimed_case> {};

TEST_P(Unclaimed, TheConnectionIsClosed) {
    const unclaimed_case& c = GetParam();
    fake_acceptor& kernel = make_acceptor("kernel", 4, c.answer);
    // Matters only when the answer is S_OK; otherwise Accept is not reached.
    kernel.keep = c.keep;
    make_layer();
    loop_thread loop(io);
    if (c.register_acceptor) register_on_loop(kernel);

    client peer("127.0.0.7", port);
    ASSERT_TRUE(peer.connected());
    if (!c.sent.empty()) peer.write(c.sent);
    if (c.then_close) peer.shut_down_sending();
    EXPECT_TRUE(peer.sees_close());
    EXPECT_TRUE(events.wait_for(peer.local_port(), c.outcome, static_cast<std::uint32_t>(c.sent.size())));
    EXPECT_EQ(kernel.claims.size(), c.claims);
    EXPECT_EQ(kernel.accepts, c.accepts);
    // Empty even in the accepted case, because that case does not keep the connection.
    EXPECT_TRUE(kernel.accepted.empty());
}

// Texts with zero bytes are given their length, as a string made from the bare literal would stop
// at the first zero. In the last case three of four bytes arrive before the end of the stream, so
// nothing is claimed.
INSTANTIATE_TEST_SUITE_P(
    Ways, Unclaimed,
    ::testing::Values(unclaimed_case{"declined", true, S_FALSE, std::string("\x41\x00\x00\x00", 4), false, true,
                                     kind::declined, 1, 0},
                      unclaimed_case{"claim_failed", true, E_FAIL, "abcd", false, true, kind::declined, 1, 0},
                      unclaimed_case{"accepted_but_not_kept", true, S_OK, std::string("\xE3\x05\x00\x00", 4), false,
                                     false, kind::accepted, 1, 1},
                      unclaimed_case{"no_acceptor", false, S_OK, "", false, true, kind::refused, 0, 0},
                      unclaimed_case{"peer_closed_first", true, S_OK, "abc", true, true, kind::closed_early, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Offers follow the order of registration, not the sniff length: the third acceptor would be
// content with one byte, but the second takes the connection before its turn.
TEST_F(TransferLayer, AcceptorsAreAskedInOrderWithTheirOwnSniffLength) {
    std::vector<std::string> calls;
    fake_acceptor& first = make_acceptor("first", 4, S_FALSE);
    fake_acceptor& second = make_acceptor("second", 20, S_OK);
    fake_acceptor& third = make_acceptor("third", 1, S_OK);
    for (auto* a : {&first, &second, &third}) a->calls = &calls;
    make_layer();
    loop_thread loop(io);
    for (auto* a : {&first, &second, &third}) register_on_loop(*a);

    const std::string stream = pattern(26);
    client peer("127.0.0.7", port);
    peer.write(stream);
    ASSERT_TRUE(events.wait_for(peer.local_port(), kind::accepted, 20));
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    ASSERT_EQ(first.claims.size(), 1u);
    EXPECT_EQ(first.claims[0], stream.substr(0, 4));
    ASSERT_EQ(second.claims.size(), 1u);
    EXPECT_EQ(second.claims[0], stream.substr(0, 20));
    EXPECT_TRUE(first.accepted.empty());
    ASSERT_EQ(second.accepted.size(), 1u);
    // The winner reads every sniffed byte, not only its own share.
    IP2pConnection* connection = second.accepted[0];
    EXPECT_EQ(receive_on_loop(
                  io, [&](IAsynIoOperation* op) { return connection->Receive(op); }, stream.size(), 64),
              stream);
}

TEST_F(TransferLayer, RegistrationRules) {
    fake_acceptor& kernel = make_acceptor("kernel", 20, S_OK);
    // One byte over the limit, the smallest length that has to be turned down.
    fake_acceptor& greedy = make_acceptor("greedy", max_sniff_length + 1, S_OK);
    make_layer();
    loop_thread loop(io);
    EXPECT_EQ(layer->RegisterAcceptor(&kernel), wrong_thread);  // not on the loop
    io.call([&] {
        EXPECT_EQ(layer->RegisterAcceptor(nullptr), E_INVALIDARG);
        EXPECT_EQ(layer->RegisterAcceptor(&greedy), E_INVALIDARG);
        // A counted object starts with the test's own reference, so 1 means that the refused
        // registration kept none.
        EXPECT_EQ(greedy.refs(), 1u);
        EXPECT_EQ(layer->RegisterAcceptor(&kernel), S_OK);
        EXPECT_EQ(kernel.refs(), 2u);  // the layer keeps one
        // Registering twice answers S_FALSE and takes no second reference, so a single
        // unregistering gives everything back.
        EXPECT_EQ(layer->RegisterAcceptor(&kernel), S_FALSE);
        EXPECT_EQ(kernel.refs(), 2u);
    });
    EXPECT_EQ(layer->UnregisterAcceptor(&kernel), wrong_thread);
    io.call([&] {
        EXPECT_EQ(layer->UnregisterAcceptor(&kernel), S_OK);
        EXPECT_EQ(kernel.refs(), 1u);
        EXPECT_EQ(layer->UnregisterAcceptor(&kernel), S_FALSE);
    });
}

TEST_F(TransferLayer, UnregisteringStopsOffersAtOnce) {
    fake_acceptor& first = make_acceptor("first", 4, S_FALSE);
    fake_acceptor& second = make_acceptor("second", 4, S_OK);
    fake_acceptor& late = make_acceptor("late", 20, S_OK);
    make_layer();
    loop_thread loop(io);
    register_on_loop(first);
    register_on_loop(second);

    // Inside an offer: the first acceptor unregisters the second, which is
    // then neither asked nor held.
    HRESULT unregistered = E_FAIL;
    ULONG second_refs = 0;
    // Claim runs on the loop, so the acceptor may unregister another one from inside it. The
    // layer's list changes while it is being walked, and the second acceptor must not be reached
    // any more.
    first.reaction = [&] {
        unregistered = layer->UnregisterAcceptor(&second);
        second_refs = second.refs();
    };
    {
        client peer("127.0.0.7", port);
        peer.write("abcd");
        EXPECT_TRUE(peer.sees_close());
        EXPECT_TRUE(events.wait_for(peer.local_port(), kind::declined, 4));
    }
    EXPECT_EQ(unregistered, S_OK);
    EXPECT_EQ(second_refs, 1u);
    EXPECT_EQ(first.claims.size(), 1u);
    EXPECT_TRUE(second.claims.empty());
    // The reaction would otherwise unregister the second acceptor again on a further claim.
    first.reaction = nullptr;

    // While a connection waits for its bytes: the acceptor it waits for
    // goes, and the bytes that come later are offered to no one.
    io.call([&] { ASSERT_EQ(layer->UnregisterAcceptor(&first), S_OK); });
    register_on_loop(late);
    client peer("127.0.0.7", port);
    // Five of the 20 bytes that the late acceptor wants, so the connection stays waiting.
    peer.write("12345");
    ASSERT_TRUE(events.wait_for(peer.local_port(), kind::waiting, 5));
    io.call([&] {
        EXPECT_EQ(layer->UnregisterAcceptor(&late), S_OK);
        EXPECT_EQ(late.refs(), 1u);
    });
    // Completes the 20 bytes. The layer then finds no acceptor to offer them to, and declines.
    peer.write(pattern(15));
    EXPECT_TRUE(peer.sees_close());
    EXPECT_TRUE(events.wait_for(peer.local_port(), kind::declined, 20));
    EXPECT_TRUE(late.claims.empty());
    EXPECT_EQ(first.claims.size(), 1u);
}

// The sniff time-out on the drivable clock: a connection that has not brought
// its first bytes within exactly the time-out from its accept is closed;
// bytes that trickle in do not extend it.
class SniffTimeout : public TransferLayer {
protected:
    // Set before the test body creates the layer, so its timer runs on the manual clock from the
    // start.
    void SetUp() override { kp_clock::use_manual(); }
    // The clock is switched by a static call, so without this later tests in the process would
    // keep the manual one.
    void TearDown() override { kp_clock::use_real(); }
};

TEST_F(SniffTimeout, SilenceForTheTimeOutClosesTheConnection) {
    fake_acceptor& kernel = make_acceptor("kernel", 20, S_OK);
    make_layer();
    loop_thread loop(io);
    register_on_loop(kernel);
    client peer("127.0.0.7", port);
    const std::uint16_t from = peer.local_port();
    peer.write("ab");
    // Makes sure the connection was accepted before the clock moves, as the time-out counts from
    // the accept.
    ASSERT_TRUE(events.wait_for(from, kind::waiting, 2));
    io.advance_ms(default_sniff_timeout_ms / 2);
    peer.write("c");
    ASSERT_TRUE(events.wait_for(from, kind::waiting, 3));
    // Brings the total to one millisecond short, also when halving rounds down: for 1001 it would
    // be 500 + 500, and the last step reaches 1001. Had the third byte restarted the time-out,
    // half of it would still be left then.
    io.advance_ms(default_sniff_timeout_ms - default_sniff_timeout_ms / 2 - 1);
    EXPECT_FALSE(events.has(from, kind::timed_out));
    io.advance_ms(1);
    EXPECT_TRUE(events.wait_for(from, kind::timed_out, 3));
    EXPECT_TRUE(peer.sees_close());
    EXPECT_TRUE(kernel.claims.empty());
}

// The waiting room holds max_waiting_per_address silent connections from one
// address and max_waiting_connections in all: a flood from one address
// leaves the room to the others.
TEST_F(TransferLayer, BoundsTheWaitingConnectionsByAddressAndInTotalAndClosesThemWithTheLayer) {
    // The acceptor wants 20 bytes and the clients send none, so their connections stay in the
    // waiting room.
    fake_acceptor& kernel = make_acceptor("kernel", 20, S_OK);
    make_layer();
    loop_thread loop(io);
    register_on_loop(kernel);
    std::vector<std::unique_ptr<client>> silent;
    const auto from = [](std::size_t address) { return "127.0.1." + std::to_string(address + 1); };
    const auto fill = [&](std::size_t address, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            silent.push_back(std::make_unique<client>("127.0.0.7", port, from(address).c_str()));
            ASSERT_TRUE(silent.back()->connected());
        }
    };
    fill(0, max_waiting_per_address);
    // A silent connection reports waiting once, with 0 bytes, so the number of events equals the
    // number of connections.
    ASSERT_TRUE(events.wait_for_count(kind::waiting, max_waiting_per_address));
    client same_address("127.0.0.7", port, from(0).c_str());
    EXPECT_TRUE(same_address.sees_close());
    EXPECT_TRUE(events.wait_for(same_address.local_port(), kind::refused, 0));

    // Relies on the total being a multiple of the per-address limit; a remainder would leave the
    // room short of full and the wait below would fail.
    const std::size_t addresses = max_waiting_connections / max_waiting_per_address;
    for (std::size_t a = 1; a < addresses; ++a) fill(a, max_waiting_per_address);
    ASSERT_TRUE(events.wait_for_count(kind::waiting, max_waiting_connections));
    // An address not used so far, so it is the total that refuses it and not the limit per
    // address.
    client one_more("127.0.0.7", port, "127.0.2.1");
    EXPECT_TRUE(one_more.sees_close());
    EXPECT_TRUE(events.wait_for(one_more.local_port(), kind::refused, 0));
    EXPECT_EQ(events.count(kind::refused), 2u);

    // The last reference to the layer closes every waiting connection.
    io.call([&] { layer.reset(); });
    // These clients still hold their ends open, so the close they see comes from the layer.
    for (auto& c : silent) EXPECT_TRUE(c->sees_close());
    EXPECT_TRUE(kernel.claims.empty());
    EXPECT_EQ(kernel.refs(), 1u);
}

// Open incoming connections, handed over or waiting, are capped per remote
// address and in total; one that the kernel lets go frees its place.
TEST_F(TransferLayer, CapsTheOpenConnectionsByAddressAndInTotal) {
    // A single byte is enough for an offer, so accepted_from needs to send no more than "x".
    fake_acceptor& kernel = make_acceptor("kernel", 1, S_OK);
    make_layer(default_sniff_timeout_ms, [](transfer_layer_config& config) {
        config.max_connections = 3;
        config.max_connections_per_address = 2;
    });
    loop_thread loop(io);
    register_on_loop(kernel);
    const auto accepted_from = [&](const char* address) {
        auto peer = std::make_unique<client>("127.0.0.7", port, address);
        peer->write("x");
        EXPECT_TRUE(events.wait_for(peer->local_port(), kind::accepted, 1)) << address;
        // The caller keeps the client, and with it the connection, open; dropping it would close
        // this end.
        return peer;
    };
    const auto refused_from = [&](const char* address) {
        client peer("127.0.0.7", port, address);
        EXPECT_TRUE(peer.sees_close()) << address;
        EXPECT_TRUE(events.wait_for(peer.local_port(), kind::refused, 0)) << address;
    };
    auto a1 = accepted_from("127.0.1.1");
    auto a2 = accepted_from("127.0.1.1");
    // Two are open in all, below the total of 3, so this is the limit per address at work.
    refused_from("127.0.1.1");
    auto b1 = accepted_from("127.0.1.2");
    // This address has none open yet; a1, a2 and b1 have used up the total.
    refused_from("127.0.1.3");  // three open in all
    io.call([&] {
        kernel.accepted.front()->Release();
        kernel.accepted.erase(kernel.accepted.begin());
    });
    auto a3 = accepted_from("127.0.1.1");
    // a1, a2, b1 and a3; the refused connections did not get as far as Accept.
    EXPECT_EQ(kernel.accepts, 4u);
}

// ---------------------------------------------------------------------------
// Outgoing connections

TEST_F(TransferLayer, ConnectsOutAndEchoes) {
    make_layer();
    // The far end: a plain echo server of four bytes.
    asio::io_context far_context;
    // Bound and listening as soon as it is constructed, so a connect cannot come before the echo
    // thread is ready.
    asio::ip::tcp::acceptor far(far_context, {asio::ip::make_address_v4("127.0.0.1"), 0});
    std::thread echo([&] {
        asio::ip::tcp::socket s(far_context);
        far.accept(s);
        char bytes[4];
        // Returns once the whole four-byte array is filled, however the bytes are split on the
        // way.
        asio::read(s, asio::buffer(bytes));
        asio::write(s, asio::buffer(bytes));
    });
    loop_thread loop(io);

    IP2pConnection* connection = nullptr;
    EXPECT_EQ(layer->Connect(0, nullptr, 0x2B, &connection), wrong_thread);  // not on the loop
    EXPECT_EQ(connection, nullptr);
    operation_sink connect_sink;
    held<IAsynIoOperation> connect_op;
    latch connected;
    connect_sink.reaction = [&](IAsynIoOperation*) { connected.fire(); };
    IAsynTcpSocket* socket = nullptr;
    io.call([&] {
        ASSERT_EQ(layer->Connect(32, "00112233445566778899AABBCCDDEEFF", 0x2B, &connection), S_OK);
        socket = socket_face(connection);
        // One object: the socket face leads back to the connection.
        void* back = nullptr;
        EXPECT_EQ(socket->QueryInterface(IID_IP2pConnection, &back), S_OK);
        EXPECT_EQ(back, static_cast<void*>(connection));
        // Gives back the reference that the QueryInterface for `back` added; Connect's own
        // reference remains.
        connection->Release();
        EXPECT_EQ(connection->IsConnected(), S_FALSE);
        EXPECT_EQ(connection->SetTimeout(40000000), S_OK);
        std::uint32_t timeout = 0;
        EXPECT_EQ(connection->GetTimeout(&timeout), S_OK);
        EXPECT_EQ(timeout, 40000000u);
        io_test::make_operation(service, &connect_sink, 0, connect_op);
        const std::string host = "127.0.0.1";
        // Bracketed by start so that a completion delivered from inside Connect would be marked;
        // the check below wants it to come later, from the loop.
        EXPECT_EQ(connect_sink.start([&] {
            return socket->Connect(connect_op.get(), static_cast<std::uint32_t>(host.size()), host.data(),
                                   far.local_endpoint().port(), 0);
        }),
                  S_OK);
    });
    ASSERT_TRUE(connected.wait());
    ASSERT_EQ(connect_sink.completions.size(), 1u);
    EXPECT_EQ(connect_sink.completions[0].error, 0u);
    EXPECT_FALSE(connect_sink.completions[0].inside_start);
    io.call([&] { EXPECT_EQ(connection->IsConnected(), S_OK); });
    EXPECT_EQ(send_on_loop(io, socket, "ping"), 0u);
    EXPECT_EQ(receive_on_loop(
                  io, [&](IAsynIoOperation* op) { return connection->Receive(op); }, 4, 16),
              "ping");
    // The thread uses locals of this test and must be joined before they go; destroying a
    // std::thread that is still joinable ends the process.
    echo.join();
    io.call([&] {
        connect_op.reset();
        // Both references go back, the face's and the one from Connect, on the loop and while it
        // still runs.
        socket->Release();
        connection->Release();
    });
}

TEST_F(TransferLayer, OutsideAddressesAreRefusedBeforeAnythingLeaves) {
    make_layer();
    loop_thread loop(io);
    // A private address, a public one and a host name: neither numbers nor names may lead outside.
    for (const char* host : {"10.1.2.3", "8.8.8.8", "example.com"}) {
        operation_sink sink;
        held<IAsynIoOperation> op;
        latch done;
        sink.reaction = [&](IAsynIoOperation*) { done.fire(); };
        IP2pConnection* connection = nullptr;
        IAsynTcpSocket* socket = nullptr;
        io.call([&] {
            ASSERT_EQ(layer->Connect(0, "", 0x2A, &connection), S_OK);
            socket = socket_face(connection);
            io_test::make_operation(service, &sink, 0, op);
            // The call itself succeeds; the refusal arrives as the operation's completion, like
            // any other connect error.
            EXPECT_EQ(socket->Connect(op.get(), static_cast<std::uint32_t>(std::strlen(host)), host, 4662, 0), S_OK);
        });
        ASSERT_TRUE(done.wait()) << host;
        EXPECT_EQ(sink.completions.at(0).error, 10051u) << host;  // network unreachable
        io.call([&] {
            EXPECT_EQ(connection->IsConnected(), S_FALSE);
            op.reset();
            socket->Release();
            connection->Release();
        });
    }
    // Starts as a non-null pointer that is not followed, to show that a failing Connect clears its
    // output.
    IP2pConnection* connection = reinterpret_cast<IP2pConnection*>(&port);
    // A length of 5 with no characters behind it is a bad argument, unlike the empty id used
    // above.
    io.call([&] { EXPECT_EQ(layer->Connect(5, nullptr, 0x2A, &connection), E_INVALIDARG); });
    EXPECT_EQ(connection, nullptr);
}

}  // namespace
