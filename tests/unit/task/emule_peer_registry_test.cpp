#include "task/emule_peer_registry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "task/emule_connection_manager.h"
#include "task/emule_task_list.h"
#include "unit/task/connection_test_support.h"

using namespace connection_test;

namespace {

class emule_peer_registry_test : public ::testing::Test {
protected:
    void SetUp() override {
        registry = emule_peer_registry::instance();
        registry->set_ops(&ops);
    }
    void TearDown() override {
        ops.delete_all();
        emule_task_list::destroy();
        emule_connection_manager::destroy();
        emule_peer_registry::destroy();
    }
    void list(fake_task& task) { ASSERT_TRUE(emule_task_list::instance()->add_task(&task)); }

    fake_ops ops;
    emule_peer_registry* registry = nullptr;
};

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

}  // namespace

// The address key and its 16-byte form, written out byte by byte.
TEST(emule_peer_registry, address_key_forms) {
    const std::uint64_t key = emule_peer_registry::address_key(0x01020304, 4662);
    EXPECT_EQ(key, 0x0000123601020304ull);
    EXPECT_EQ(emule_peer_registry::address_key16(key),
              bytes({0x04, 0x03, 0x02, 0x01, 0x36, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    fake_peer peer(0x01020304, 4662);
    EXPECT_EQ(emule_peer_registry::list_key(&peer), emule_peer_registry::address_key16(key));
    peer.user_hash = hash_of(3);
    EXPECT_EQ(emule_peer_registry::list_key(&peer), hash_of(3).to_string());
}

TEST_F(emule_peer_registry_test, finds_peers_across_tasks) {
    fake_task first(hash_of(1));
    fake_task second(hash_of(2));
    list(first);
    list(second);
    fake_peer* by_address = ops.add_to(first, 0x0A000001, 4662);
    fake_peer* by_hash = ops.add_to(second, 0x0B000001, 4662);
    by_hash->user_hash = hash_of(9);
    fake_peer* low = ops.add_to(second, 77, 4000);
    low->ip = inet_addr("127.0.0.7");
    low->set_tag(emule_tag::make_u32(emule_p2p_peer::tag_udp_ports, (4672u << 16) | 4673u));

    EXPECT_EQ(registry->find_peer_by_user_hash(""), nullptr);
    EXPECT_EQ(registry->find_peer_by_user_hash(hash_of(9).to_string()), by_hash);
    EXPECT_EQ(registry->find_peer_by_client_id(77), low);
    EXPECT_EQ(registry->find_peer_by_client_id(78), nullptr);

    // find_peer: the user hash first, else the address key, then a high id.
    EXPECT_EQ(registry->find_peer(emule_peer_registry::address_key(0x0A000001, 4662), "", 0), by_address);
    EXPECT_EQ(registry->find_peer(0, hash_of(9).to_string(), 0), by_hash);
    EXPECT_EQ(registry->find_peer(0, hash_of(8).to_string(), 0x0A000001), by_address);
    // A low id is never looked up by itself.
    EXPECT_EQ(registry->find_peer(0, hash_of(8).to_string(), 77), nullptr);
    // A peer stored under its user hash is not found by its address.
    EXPECT_EQ(registry->find_peer(emule_peer_registry::address_key(0x0B000001, 4662), "", 0), nullptr);

    // The UDP endpoint: the eMule UDP port or the Kad port at that address.
    EXPECT_EQ(registry->find_peer_by_udp_endpoint(inet_addr("127.0.0.7"), 4673), low);
    EXPECT_EQ(registry->find_peer_by_udp_endpoint(inet_addr("127.0.0.7"), 4672), low);
    EXPECT_EQ(registry->find_peer_by_udp_endpoint(inet_addr("127.0.0.7"), 4662), nullptr);
    EXPECT_EQ(registry->find_peer_by_udp_endpoint(inet_addr("127.0.0.8"), 4673), nullptr);

    // A task that leaves the list takes its peers out of every lookup.
    emule_task_list::instance()->remove_task(&second);
    EXPECT_EQ(registry->find_peer_by_user_hash(hash_of(9).to_string()), nullptr);
}

TEST_F(emule_peer_registry_test, waiting_peers_match_by_mode) {
    fake_peer* server_wait = ops.add(5, 0);
    server_wait->server_ip = inet_addr("127.0.0.50");
    server_wait->server_port = 4661;
    fake_peer* kad_wait = ops.add(6, 0);
    kad_wait->set_tag(emule_tag::make_string(0xF7, "buddy-id-16bytes"));
    kad_wait->set_tag(emule_tag::make_u32(emule_p2p_peer::tag_buddy_ip, inet_addr("127.0.0.60")));
    fake_peer* relay_wait = ops.add(7, 0);
    relay_wait->user_hash = hash_of(4);
    registry->add_peer(server_wait, emule_peer_registry::mode_server_callback);
    registry->add_peer(kad_wait, emule_peer_registry::mode_kad_callback);
    registry->add_peer(relay_wait, emule_peer_registry::mode_relay_callback);

    fake_peer caller(5, 0);
    caller.server_ip = inet_addr("127.0.0.50");
    caller.server_port = 4661;
    EXPECT_EQ(registry->find_waiting_peer(&caller), server_wait);
    caller.server_port = 4662;
    EXPECT_EQ(registry->find_waiting_peer(&caller), nullptr);

    fake_peer kad_caller(6, 0);
    kad_caller.tags = kad_wait->tags;
    EXPECT_EQ(registry->find_waiting_peer(&kad_caller), kad_wait);

    fake_peer relayed(99, 0);
    EXPECT_EQ(registry->find_waiting_peer(&relayed), nullptr);
    relayed.user_hash = hash_of(4);
    EXPECT_EQ(registry->find_waiting_peer(&relayed), relay_wait);
    // A peer never answers its own wait.
    EXPECT_EQ(registry->find_waiting_peer(relay_wait), nullptr);

    registry->remove_peer(relay_wait);
    EXPECT_FALSE(registry->is_waiting(relay_wait));
    EXPECT_EQ(registry->find_waiting_peer(&relayed), nullptr);
}

// A destroyed peer leaves nothing behind: its handler's going takes it out
// of the waiting sets and the A4AF map, so a later peer that happens to get the same address inherits nothing.
TEST_F(emule_peer_registry_test, a_destroyed_peer_leaves_no_entry) {
    fake_peer* peer = ops.add(5, 0);
    fake_ops::give_handler(peer);
    registry->add_peer(peer, emule_peer_registry::mode_server_callback);
    registry->add_peer(peer, emule_peer_registry::mode_relay_callback);
    registry->record_other_source(peer, hash_of(2).to_string());
    ASSERT_TRUE(registry->is_waiting(peer));
    ASSERT_EQ(registry->get_other_sources(peer).size(), 1u);

    emule_p2p_peer* const address = peer;
    ops.delete_all();
    EXPECT_FALSE(registry->is_waiting(address));
    EXPECT_TRUE(registry->get_other_sources(address).empty());
    fake_peer other(5, 0);
    EXPECT_EQ(registry->find_waiting_peer(&other), nullptr);
}

TEST_F(emule_peer_registry_test, record_other_source_keeps_each_hash_once) {
    fake_peer* peer = ops.add(5, 0);
    registry->record_other_source(peer, hash_of(2).to_string());
    registry->record_other_source(peer, hash_of(3).to_string());
    registry->record_other_source(peer, hash_of(2).to_string());
    // Not a hash.
    registry->record_other_source(peer, "short");
    EXPECT_EQ(registry->get_other_sources(peer),
              (std::vector<std::string>{hash_of(2).to_string(), hash_of(3).to_string()}));
}

// A peer offered to two other running tasks is queued in both and leaves
// its own task once; a stopped, a stopping and an upload-only task and its
// own task are skipped.
TEST_F(emule_peer_registry_test, offer_to_other_tasks) {
    fake_task own(hash_of(1));
    fake_task b(hash_of(2));
    fake_task c(hash_of(3));
    fake_task stopped(hash_of(4));
    stopped.state = emule_task::state_stopped;
    fake_task stopping(hash_of(5));
    stopping.stopping = true;
    fake_task upload_only(hash_of(6), emule_task::kind_upload);
    for (fake_task* task : {&own, &b, &c, &stopped, &stopping, &upload_only}) list(*task);

    fake_peer* peer = ops.add_to(own, 0x0A000001, 4662);
    peer->user_hash = hash_of(9);
    peer->source_type = 1;

    EXPECT_FALSE(registry->offer_to_other_tasks(peer, hash_of(1).to_string()));

    for (std::uint8_t seed : {4, 1, 2, 5, 6, 3, 7}) registry->record_other_source(peer, hash_of(seed).to_string());
    EXPECT_TRUE(registry->offer_to_other_tasks(peer, hash_of(1).to_string()));

    EXPECT_EQ(own.publisher.removed, std::vector<emule_p2p_peer*>{peer});
    ASSERT_EQ(b.publisher.sources.size(), 1u);
    ASSERT_EQ(c.publisher.sources.size(), 1u);
    EXPECT_EQ(b.publisher.sources[0].file_hash, hash_of(2).to_string());
    EXPECT_EQ(c.publisher.sources[0].file_hash, hash_of(3).to_string());
    EXPECT_EQ(b.publisher.sources[0].client_id, 0x0A000001u);
    EXPECT_EQ(b.publisher.sources[0].port, 4662);
    EXPECT_EQ(b.publisher.sources[0].source_type, 1u);
    EXPECT_EQ(b.publisher.sources[0].user_hash, hash_of(9).to_string());
    for (fake_task* task : {&stopped, &stopping, &upload_only, &own}) EXPECT_TRUE(task->publisher.sources.empty());

    // The entry is gone: a second offer finds nothing.
    EXPECT_TRUE(registry->get_other_sources(peer).empty());
    EXPECT_FALSE(registry->offer_to_other_tasks(peer, hash_of(1).to_string()));

    // Only ineligible tasks: no task takes the peer, and it stays.
    fake_peer* second = ops.add_to(own, 0x0A000002, 4662);
    registry->record_other_source(second, hash_of(4).to_string());
    EXPECT_FALSE(registry->offer_to_other_tasks(second, hash_of(1).to_string()));
    EXPECT_EQ(own.publisher.removed.size(), 1u);
    EXPECT_EQ(registry->get_other_sources(second).size(), 1u);
}
