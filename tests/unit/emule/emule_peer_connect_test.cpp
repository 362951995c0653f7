// The connect modes of a peer's protocol handler that reach a low-id client
// through another peer: the relayed callback request.
#include "emule/emule_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "emule/emule_p2p_file.h"
#include "emule/emule_p2p_tcp_handler.h"
#include "emule/nat_relay_table.h"
#include "task/emule_event_publisher.h"
#include "task/emule_peer_registry.h"
#include "task/emule_task.h"
#include "tests/unit/task/null_task.h"
#include "unit/emule/peer_link_support.h"

using namespace peer_link_test;

namespace {

constexpr std::uint32_t sentinel_rank = 0xC0FFEE;

// A source of the link's task on a scripted accepted connection of its own.
class relay_source : public second_handler {
public:
    using second_handler::second_handler;

    // The relay requests (0xC5 0xF9) this source was sent.
    std::vector<std::string> relay_requests() {
        std::vector<std::string> bodies;
        for (const frame& f : sent_frames())
            if (f.protocol == 0xC5 && f.opcode == 0xF9) bodies.push_back(f.body);
        return bodies;
    }
};

// Counts the attempts that start.
class connecting_counter : public emule_p2p_null_listener {
public:
    int connecting = 0;
    void on_connecting(emule_p2p_peer*) override { ++connecting; }
};

TEST(emule_peer_connect, a_low_id_is_reached_through_a_relay_that_traverses_nats) {
    scripted_link link;
    link.start();

    relay_source plain(link);
    relay_source traversing(link);
    plain.peer.user_hash = hash_of(40);
    traversing.peer.user_hash = hash_of(41);
    traversing.peer.tags.set(emule_tag::make_u32(0xEE, emule_peer::nat_traversal_mark));
    ASSERT_TRUE(plain.make_ready(sentinel_rank));
    ASSERT_TRUE(traversing.make_ready(sentinel_rank));
    link.file.source_handlers[bytes_of(plain.peer.user_hash)] = plain.handler.get();
    link.file.source_handlers[bytes_of(traversing.peer.user_hash)] = traversing.handler.get();

    // The low-id client, named by both sources in source exchange.
    const kademlia_uint128 client = hash_of(50);
    link.environment.relays.add(client, {plain.peer.user_hash, inet_addr("10.0.0.5"), 4672});
    link.environment.relays.add(client, {traversing.peer.user_hash, inet_addr("10.0.0.6"), 4672});

    // The plain relay comes first in the table; whatever the random start,
    // the one that traverses NATs is asked.
    constexpr int attempts = 12;
    for (int i = 0; i < attempts; ++i) {
        test_peer target;
        target.client_id = 1234;
        target.user_hash = client;
        target.file = &link.file;
        connecting_counter events;
        bool connected = true;
        link.loop.on_loop([&] {
            emule_p2p_tcp_handler handler(&link.environment);
            handler.set_listener(&events);
            handler.attach(&target, nullptr);
            connected = handler.connect();
            EXPECT_TRUE(handler.is_connecting());
        });
        EXPECT_FALSE(connected);
        EXPECT_EQ(events.connecting, 1);
    }
    EXPECT_TRUE(plain.relay_requests().empty());
    const std::vector<std::string> asked = traversing.relay_requests();
    ASSERT_EQ(asked.size(), static_cast<std::size_t>(attempts));
    EXPECT_EQ(asked[0], bytes_of(client));

    // Without ready relays the client is not reachable, and nothing starts.
    link.file.source_handlers.clear();
    test_peer target;
    target.client_id = 1234;
    target.user_hash = client;
    target.file = &link.file;
    connecting_counter events;
    link.loop.on_loop([&] {
        emule_p2p_tcp_handler handler(&link.environment);
        handler.set_listener(&events);
        handler.attach(&target, nullptr);
        EXPECT_FALSE(handler.connect());
        EXPECT_FALSE(handler.is_connecting());
    });
    EXPECT_EQ(events.connecting, 0);
}

// A task whose file face is the link's test file.
class file_task : public null_task, public emule_p2p_file {
public:
    explicit file_task(test_file& file) : null_task(), _file(file) {}

    emule_event_publisher publisher;

    emule_event_publisher* get_event_publisher() override { return &publisher; }

    const kademlia_uint128& get_file_hash() const override { return _file.get_file_hash(); }
    std::uint64_t get_file_size() const override { return _file.get_file_size(); }
    std::string get_file_name() const override { return _file.get_file_name(); }
    void get_part_status(std::vector<bool>& parts) const override { _file.get_part_status(parts); }
    bool is_hash_set_complete() const override { return _file.is_hash_set_complete(); }
    std::uint32_t get_part_count() const override { return _file.get_part_count(); }
    bool get_part_hash(std::uint32_t part, kademlia_uint128& hash) const override {
        return _file.get_part_hash(part, hash);
    }
    void set_part_hashes(const std::vector<kademlia_uint128>& hashes) override { _file.set_part_hashes(hashes); }
    std::uint32_t get_source_count() const override { return _file.get_source_count(); }
    emule_p2p_tcp_handler* find_source_handler(const kademlia_uint128& user_hash) override {
        return _file.find_source_handler(user_hash);
    }

private:
    test_file& _file;
};

// A low id on this client's server is called back through the server, and
// one with a Kad buddy through the buddy; only a client with neither is
// reached through a relay. Until the server link and the Kad node take the
// requests, the first two are not reachable at all.
TEST(emule_peer_connect, the_server_and_the_kad_buddy_come_before_a_relay) {
    scripted_link link;
    link.environment.server_ip = inet_addr("10.1.1.1");
    link.environment.server_port = 4242;
    link.start();
    relay_source relay(link);
    relay.peer.user_hash = hash_of(60);
    ASSERT_TRUE(relay.make_ready(sentinel_rank));
    link.file.source_handlers[bytes_of(relay.peer.user_hash)] = relay.handler.get();
    const kademlia_uint128 client = hash_of(61);
    link.environment.relays.add(client, {relay.peer.user_hash, inet_addr("10.0.0.5"), 4672});
    file_task task(link.file);

    struct row {
        const char* name;
        bool same_server;
        bool buddy;
        std::size_t relay_requests;
    };
    const row rows[] = {
        {"same server and a buddy", true, true, 0},
        {"a buddy only", false, true, 0},
        {"neither", false, false, 1},
    };
    std::size_t expected = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bool connected = true;
        const emule_p2p_peer* gone = nullptr;
        link.loop.on_loop([&] {
            emule_peer::set_handler_environment(&link.environment);
            emule_peer peer(1234, 4662, &task, 0);
            emule_peer::set_handler_environment(nullptr);
            peer.set_user_hash(client);
            if (r.same_server) {
                peer.set_server_ip(inet_addr("10.1.1.1"));
                peer.set_server_port(4242);
            }
            if (r.buddy) {
                peer.set_buddy_id(std::string(16, 'k'));
                peer.set_buddy_ip(inet_addr("10.2.2.2"));
                peer.set_buddy_port(4673);
            }
            connected = peer.get_handler()->connect();
            // A relayed callback leaves the peer waiting in the registry.
            EXPECT_EQ(emule_peer_registry::instance()->is_waiting(&peer), r.relay_requests != 0);
            peer.set_task(nullptr);
            gone = &peer;
        });
        EXPECT_FALSE(connected);
        // ... and only while it lives.
        EXPECT_FALSE(emule_peer_registry::instance()->is_waiting(const_cast<emule_p2p_peer*>(gone)));
        expected += r.relay_requests;
        EXPECT_EQ(relay.relay_requests().size(), expected);
    }
}

}  // namespace
