/*
 * Checks how the server link queues source requests, walks the server list, keeps a login alive
 * and treats its listeners. The simpler tests call the link directly and move a manual clock by
 * hand. The others run it on the host's real loop with loopback sockets, where network answers
 * come in real time but time-outs pass only when the test advances the clock. The link, the server
 * list and the listener list are shared by the whole process, so what a test puts there has to be
 * taken out again. With the loop running, the link, the list and the recorded events are touched
 * on the loop thread through on_loop.
 */
#include "emule/emule_server_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "emule/emule_cs_tcp_handler.h"
#include "emule/emule_servers_list.h"
#include "platform/win32/clock.h"
#include "plugin/p2p_transfer_layer.h"
#include "unit/emule/peer_link_support.h"
#include "unit/emule/wire_support.h"
#include "unit/runtime/fake_store.h"
#include "unit/runtime/temp_folder.h"

using peer_link_test::le32;

namespace {

// The two hashes differ in their first byte only, which is enough for them to count as separate
// requests.
const std::string hash_a = from_hex("AA 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
const std::string hash_b = from_hex("BB 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");

// Reads straight from the string, which must hold the full 16 bytes.
kademlia_uint128 hash_of(const std::string& bytes) {
    return kademlia_uint128(reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

// Logs the link in without a network: the packet goes to the handler as if it had just arrived,
// starting at the opcode, with no protocol byte or size in front.
void log_in(emule_server& link) {
    const std::string id_change = "\x40" + le32(0x0A0B0C0D) + le32(0);
    link.tcp_handler()->dispatch(reinterpret_cast<const std::uint8_t*>(id_change.data()), id_change.size());
}

// The clock does not move between these ticks, so repeating them cannot bring a waiting time to
// its end.
void ticks(emule_server& link, int count) {
    for (int i = 0; i < count; ++i) link.tick();
}

// Writes down the link's calls in order, as text that can be compared with an expected list. The
// port is left out, since it differs from run to run with ports the system chooses.
class link_events : public emule_server_listener {
public:
    std::vector<std::string> events;
    void on_connecting(const std::string& address, std::uint16_t) override {
        events.push_back("connecting " + address);
    }
    void on_disconnected(const std::string& address, std::uint16_t) override {
        events.push_back("disconnected " + address);
    }
    // The message's own wording is not kept, so a test can check that a message came without
    // depending on its text.
    void on_message(const std::string& text) override { events.push_back(text.empty() ? "message" : "message"); }
};

}  // namespace

// Tick comparisons are made on the difference, so a batch sent just
// before the 32-bit tick wraps still waits its 300 s.
class server_batches : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(server_batches, get_sources_leave_their_queue_only_when_logged_in_and_300_s_apart) {
    kp_clock::use_manual();
    temp_folder folder;
    fake_setting_store settings;
    fake_stat_store stats;
    installed_stores stores(settings, stats);
    // The settings are in place before the first use of the link further down, so the link never
    // runs with other values.
    settings.put_number("emule", "udp_source", 0);
    emule_servers_list::instance().clear();
    emule_servers_list::instance().set_folder(folder.path());
    // Moves the clock to the wanted start before the link is used, so the times the link notes
    // already lie near the wrap in the second run.
    kp_clock::advance_ms(GetParam());
    {
        emule_server& link = *emule_server::instance();
        link.connect(inet_addr("10.7.7.7"), 4661);  // no host: the connect fails at once
        // Three requests for two hashes leave two in the queue: a hash already waiting is not
        // queued again.
        link.request_sources(hash_of(hash_a), 100);
        link.request_sources(hash_of(hash_a), 100);
        link.request_sources(hash_of(hash_b), 200);
        EXPECT_EQ(link.queued_requests(), 2u);
        // Twenty ticks with the clock standing still: being logged out is what holds the queue.
        ticks(link, 20);
        EXPECT_EQ(link.queued_requests(), 2u) << "sent without a login";

        log_in(link);
        EXPECT_EQ(link.connection_state(), emule_server_link_state::connected);
        // The first batch after the login goes at once; the spacing applies between batches, not
        // before the first.
        ticks(link, 5);
        EXPECT_EQ(link.queued_requests(), 0u);

        link.request_sources(hash_of(hash_a), 100);
        // One millisecond short of the spacing the request must still wait, and the single
        // millisecond added below releases it.
        kp_clock::advance_ms(emule_server::batch_spacing_ms - 1);
        ticks(link, 5);
        EXPECT_EQ(link.queued_requests(), 1u) << "sent before 300 s";
        kp_clock::advance_ms(1);
        ticks(link, 5);
        EXPECT_EQ(link.queued_requests(), 0u);
    }
    // The next parameter uses the same shared objects, so the link is destroyed and the list
    // emptied here, while the stores and the folder still exist.
    emule_server::destroy();
    emule_servers_list::instance().clear();
    kp_clock::use_real();
}

// In the second run a batch sent at tick 4294966295 is followed 299999 ms later by tick 298998.
// Subtracted as unsigned 32-bit numbers these still give 299999, while comparing the ticks
// themselves would go wrong.
INSTANTIATE_TEST_SUITE_P(ticks, server_batches,
                         ::testing::Values(std::uint64_t{0}, std::uint64_t{0xFFFFFFFFull - 1000}));

TEST(server_listener_list, removed_listeners_leave_no_entries_behind) {
    server_listener_list& list = *server_listener_list::instance();
    // The list belongs to the process and may already hold listeners of others, so sizes are
    // compared with this starting count and not with 0.
    const std::size_t before = list.size();
    for (int i = 0; i < 10000; ++i) {
        link_events one;
        list.add(&one);
        // Removing inside a fan-out keeps the list's shape until it ends.
        list.fan_out([&](emule_server_listener&) { list.remove(&one); });
        // The entry was taken out inside the fan-out, so a second removal finds nothing. The
        // listener dies at the end of each round, and an entry left behind would point at a dead
        // object.
        EXPECT_FALSE(list.remove(&one));
    }
    EXPECT_EQ(list.size(), before);
}

// At kernel stop the link goes before the task list, whose download
// logics then leave the listeners: they must leave the list, which outlives
// the link, or it keeps pointers to them.
TEST(server_listener_list, a_listener_leaves_after_the_link_is_destroyed) {
    server_listener_list& list = *server_listener_list::instance();
    const std::size_t before = list.size();
    link_events one;
    emule_server::instance()->add_listener(&one);
    emule_server::destroy();
    // Asks for the link without making one, so the removal below really runs while no link exists.
    ASSERT_EQ(emule_server::existing(), nullptr);
    // Removal is a static call that needs no link, and it still reports whether the listener was
    // found: true the first time, false the second.
    EXPECT_TRUE(emule_server::remove_listener(&one));
    EXPECT_EQ(list.size(), before);
    EXPECT_FALSE(emule_server::remove_listener(&one));
}

// The host's real loop on a virtual clock, with a transfer layer whose
// connections are real loopback sockets; the link and the list are reset
// at the end.
class server_link_on_loop : public ::testing::Test {
protected:
    void SetUp() override {
        kp_clock::use_manual();
        // The layer starts with a reference held by this function. It is released after the layer
        // has been handed over, so the layer then lives as long as its holder keeps it.
        auto* layer = new peer_link_test::loopback_transfer_layer;
        loop.on_loop([&] { p2p_transfer_layer::replace(layer); });
        layer->Release();
    }
    void TearDown() override {
        // The link goes first, while the server list and the transfer layer its connections came
        // from are still there; the layer is taken out last.
        loop.on_loop([] {
            emule_server::destroy();
            emule_servers_list::instance().clear();
            p2p_transfer_layer::replace(nullptr);
        });
        kp_clock::use_real();
    }

    // Members are destroyed in reverse order, so the loop ends before the stores it may use, and
    // the installed stores go before the two fakes they refer to.
    temp_folder folder;
    fake_setting_store settings;
    fake_stat_store stats;
    installed_stores stores{settings, stats};
    real_loop loop;
};

// Over the host's real loop on a virtual clock: a refused server, then one
// that accepts and never logs the client in, then the empty table.
TEST_F(server_link_on_loop, auto_connect_walks_the_candidates_then_waits_300_s_without_a_connect_storm) {
    // 127.0.0.2: listening, never accepting (the connect completes in the
    // backlog); 127.0.0.1: a port nothing listens on.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.2");
    // The port in the zeroed address is 0, so the system picks a free one; getsockname then reads
    // back which.
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t silent_port = ntohs(address.sin_port);
    const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in closed_address{};
    closed_address.sin_family = AF_INET;
    closed_address.sin_addr.s_addr = inet_addr("127.0.0.1");
    ::bind(closed, reinterpret_cast<sockaddr*>(&closed_address), sizeof closed_address);
    // getsockname writes to the length, so it is set again before the second call.
    length = sizeof closed_address;
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&closed_address), &length);
    // The port is noted before the socket is closed. The socket was bound but never listened, so a
    // later connect to that port is refused.
    const std::uint16_t closed_port = ntohs(closed_address.sin_port);
    ::close(closed);

    link_events events;
    loop.on_loop([&] {
        emule_servers_list& list = emule_servers_list::instance();
        list.clear();
        list.set_folder(folder.path());
        list.add_server(inet_addr("127.0.0.1"), closed_port, "refusing");
        list.add_server(inet_addr("127.0.0.2"), silent_port, "silent");
        emule_server::instance()->add_listener(&events);
        emule_server::instance()->auto_connect();
    });
    // The events are appended on the loop thread, so the copy is made there too; reading the
    // vector from the test thread would race with it.
    auto seen = [&] {
        std::vector<std::string> copy;
        loop.on_loop([&] { copy = events.events; });
        return copy;
    };
    // Real sockets answer in real time; the clock moves only when told.
    auto wait_for_count = [&](std::size_t count) {
        // Waits up to 500 x 10 ms = 5 s of real time and returns the count reached, so a failed
        // wait shows how far the walk came.
        for (int i = 0; i < 500 && seen().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return seen().size();
    };
    // The refused server gives two events, connecting and disconnected. The next candidate follows
    // only after the retry time, which the clock has to be told to pass.
    ASSERT_EQ(wait_for_count(2), 2u);
    loop.io().advance_ms(emule_cs_tcp_handler::retry_ms);
    ASSERT_EQ(wait_for_count(3), 3u);
    // Logged out after the login time-out, not before.
    loop.io().advance_ms(29999);
    // A short real pause gives the loop a chance to act, so that finding no new event means
    // something.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen().size(), 3u);
    // 29999 + 1 = 30000 ms: the login time-out runs out exactly here and the silent server is
    // dropped.
    loop.io().advance_ms(1);
    ASSERT_EQ(wait_for_count(4), 4u);
    // Both candidates are used up, so this retry brings a message and no third connect.
    loop.io().advance_ms(emule_cs_tcp_handler::retry_ms);
    ASSERT_EQ(wait_for_count(5), 5u);
    EXPECT_EQ(seen(), (std::vector<std::string>{"connecting 127.0.0.1", "disconnected 127.0.0.1",
                                                "connecting 127.0.0.2", "disconnected 127.0.0.2", "message"}));
    // A refused connection and a login that never came each count as one failure of that server.
    loop.on_loop([&] {
        EXPECT_EQ(emule_servers_list::instance().find_server(inet_addr("127.0.0.1"))->fail_count, 1u);
        EXPECT_EQ(emule_servers_list::instance().find_server(inet_addr("127.0.0.2"))->fail_count, 1u);
    });
    // Nothing for 300 s, then the walk starts again.
    for (int i = 0; i < 299; ++i) loop.io().advance_ms(1000);
    // 299 x 1000 + 999 = 299999 ms, one short of the pause; the single millisecond further down
    // completes it.
    loop.io().advance_ms(999);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen().size(), 5u);
    loop.io().advance_ms(1);
    // At least six, not exactly: the refusal can add its disconnected event before the count is
    // read.
    ASSERT_GE(wait_for_count(6), 6u);
    EXPECT_EQ(seen()[5], "connecting 127.0.0.1");

    // The listener is a local object that dies before TearDown destroys the link, so it must leave
    // the list here.
    loop.on_loop([&] { emule_server::instance()->remove_listener(&events); });
    ::close(silent);
}

// A server that logs the client in and then says nothing: the link stays
// past the peers' idle time-out.
TEST_F(server_link_on_loop, a_logged_in_link_outlives_a_long_silence) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.3");
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);
    // Plays the server with blocking calls on its own thread. It answers as soon as the first five
    // bytes, a packet's protocol byte and size, have come in, and does not look at the login's
    // content.
    std::thread server([listener] {
        const int client = ::accept(listener, nullptr, nullptr);
        char header[5];
        if (client < 0 || ::recv(client, header, sizeof header, MSG_WAITALL) != 5) return;
        // The id change: protocol, size 9, opcode 0x40, id, flags.
        const std::string id_change = "\xE3" + le32(9) + "\x40" + le32(0x0300007F) + le32(0);
        ::send(client, id_change.data(), id_change.size(), 0);
        char rest[4096];
        // Reads and drops whatever the client sends until the connection ends; this is also what
        // keeps the server's side open during the long silence.
        while (::recv(client, rest, sizeof rest, 0) > 0) {}
        ::close(client);
    });

    link_events events;
    loop.on_loop([&] {
        emule_servers_list& list = emule_servers_list::instance();
        list.clear();
        list.set_folder(folder.path());
        list.add_server(inet_addr("127.0.0.3"), port, "quiet");
        emule_server::instance()->add_listener(&events);
        emule_server::instance()->connect(inet_addr("127.0.0.3"), port);
    });
    std::uint32_t state = 0;
    // The login crosses real sockets, so the state is polled in real time, for up to 5 s, before
    // the clock is moved.
    for (int i = 0; i < 500 && state != emule_server_link_state::connected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        loop.on_loop([&] { state = emule_server::instance()->connection_state(); });
    }
    ASSERT_EQ(state, emule_server_link_state::connected);
    for (int i = 0; i < 60; ++i) loop.io().advance_ms(60000);  // an hour
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    loop.on_loop([&] {
        EXPECT_EQ(emule_server::instance()->connection_state(), emule_server_link_state::connected);
        // One event in the whole hour: no disconnect, no message and no second connect.
        EXPECT_EQ(events.events, (std::vector<std::string>{"connecting 127.0.0.3"}));
        emule_server::instance()->remove_listener(&events);
        // The link goes, and with it the connection the server thread reads.
        emule_server::destroy();
    });
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    // The thread leaves its read loop when the link's connection closes, so the link has to be
    // destroyed before this join, or the join would wait without end.
    server.join();
}

// A special server is resolved by its name and connected on port 8080 at
// the address found; its entry moves to that address.
TEST_F(server_link_on_loop, a_special_server_is_resolved_and_connected_on_port_8080) {
    // Adds the port, which the base class drops, and calls the base first so that the event list
    // stays complete.
    class ports : public link_events {
    public:
        std::vector<std::uint16_t> connecting_ports;
        void on_connecting(const std::string& address, std::uint16_t port) override {
            link_events::on_connecting(address, port);
            connecting_ports.push_back(port);
        }
    } events;
    const std::uint32_t listed = inet_addr("10.9.9.9");
    loop.on_loop([&] {
        // The name is set as "LocalHost" and listed below as "localhost", so the match must ignore
        // case. The names are shared by the process and are cleared again at the end.
        emule_server_entry::set_special_host_names("LocalHost", "");
        emule_servers_list& list = emule_servers_list::instance();
        list.clear();
        list.set_folder(folder.path());
        list.add_server(listed, 4661, "localhost");
        emule_server::instance()->add_listener(&events);
        emule_server::instance()->auto_connect();
    });
    std::vector<std::string> seen;
    // Resolving the name takes real time, so the first event is waited for without moving the
    // clock.
    for (int i = 0; i < 500 && seen.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        loop.on_loop([&] { seen = events.events; });
    }
    ASSERT_FALSE(seen.empty());
    loop.on_loop([&] {
        // Only the first event is checked: what follows depends on whether something on this
        // machine listens on port 8080.
        EXPECT_EQ(events.events.front(), "connecting 127.0.0.1");
        EXPECT_EQ(events.connecting_ports.front(), 8080);
        emule_servers_list& list = emule_servers_list::instance();
        // The entry is moved and not copied: the old address finds nothing, while the new one
        // finds the same name with the new port.
        EXPECT_EQ(list.find_server(listed), nullptr);
        ASSERT_NE(list.find_server(inet_addr("127.0.0.1")), nullptr);
        EXPECT_EQ(list.find_server(inet_addr("127.0.0.1"))->port, 8080);
        EXPECT_EQ(list.find_server(inet_addr("127.0.0.1"))->name, "localhost");
        emule_server::instance()->remove_listener(&events);
        emule_server_entry::set_special_host_names("", "");
    });
}
