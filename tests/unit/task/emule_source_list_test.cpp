/*
 * Checks a list of peers keyed by 16-byte strings, an address key or a user hash, and the delayed
 * deletion of a peer it displaces. The list frees the peers it still holds on clear, while a
 * removed one goes back to the test to delete. Delayed deletions travel through the sink to the
 * fake message service and run when a test calls deliver, so a peer can be looked at between the
 * request and its end.
 */
#include "task/emule_source_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "emule/emule_peer.h"
#include "plugin/asyn_io_service.h"
#include "runtime/thread_delegate_call.h"
#include "unit/runtime/fake_message_service.h"

namespace {

// A peer that tells when it is destroyed.
class watched_peer : public emule_peer {
public:
    // The flag is a local of the test body, which ends before TearDown runs, so a watched peer has
    // to be destroyed within the body.
    watched_peer(std::uint32_t client_id, std::uint16_t port, bool& destroyed)
        : emule_peer(client_id, port, nullptr, 0), _destroyed(destroyed) {}
    ~watched_peer() override { _destroyed = true; }

private:
    bool& _destroyed;
};

// Bytes count up from the seed: hash_of(1) is 01 02 up to 10 in hex.
kademlia_uint128 hash_of(std::uint8_t seed) {
    std::uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
    return kademlia_uint128(bytes);
}

// The test thread delivers the posted deletions: it is the kernel thread.
class emule_source_list_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        asyn_io_service::replace(&service);
        sink = new thread_delegate_call;
        emule_peer::set_deletion_sink(sink);
    }
    void TearDown() override {
        // Clearing and delivering come while the sink still exists. The sink is then detached
        // before its deletion, so that no peer can post to a freed object, and the references are
        // counted once everything has let go.
        list.clear();
        service.deliver();
        emule_peer::set_deletion_sink(nullptr);
        delete sink;
        asyn_io_service::destroy();
        EXPECT_EQ(service.references(), 0u);
    }

    fake_message_service service;
    thread_delegate_call* sink = nullptr;
    emule_source_list list;
};

TEST(emule_source_list_keys, the_address_key_is_client_id_then_port_little_endian) {
    // The port sits above the 32-bit id: 0x0605 << 32 | 0x04030201.
    EXPECT_EQ(make_address_key(0x04030201, 0x0605), 0x060504030201ull);
    // The explicit length keeps the zero padding, which would otherwise end the literal early.
    EXPECT_EQ(make_address_key16(0x04030201, 0x0605), std::string("\x01\x02\x03\x04\x05\x06\0\0\0\0\0\0\0\0\0\0", 16));
}

TEST_F(emule_source_list_fixture, peers_move_from_address_to_user_hash_and_are_found_under_stale_keys) {
    auto* peer = new emule_peer(inet_addr("1.2.3.4"), 4662, nullptr, 0);
    list.add(peer);
    list.add(peer);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list.find(make_address_key16(inet_addr("1.2.3.4"), 4662)), peer);
    // There is no user hash yet, so there is no better key to move to.
    EXPECT_FALSE(list.rekey(peer));

    peer->set_user_hash(hash_of(1));
    // Already held under its address key: add leaves it there.
    list.add(peer);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_TRUE(list.rekey(peer));
    EXPECT_FALSE(list.rekey(peer));
    EXPECT_EQ(list.find(hash_of(1).to_string()), peer);
    EXPECT_EQ(list.find(make_address_key16(inet_addr("1.2.3.4"), 4662)), nullptr);
    EXPECT_EQ(list.size(), 1u);

    // A peer stored under its address key whose port changed since.
    auto* moved = new emule_peer(inet_addr("5.6.7.8"), 4662, nullptr, 0);
    list.add(moved);
    // The key computed from the peer now says port 5000 while the entry is filed under 4662. Both
    // contains and remove must still find it.
    moved->set_port(5000);
    EXPECT_TRUE(list.contains(moved));
    std::vector<emule_peer*> peers;
    list.get_peers(peers);
    EXPECT_EQ(peers.size(), 2u);

    // A peer the list does not hold is neither adopted nor removed.
    emule_peer stranger(inet_addr("9.9.9.9"), 1, nullptr, 0);
    // The stranger lives on the stack; had the list adopted it, clear would free memory that never
    // came from new.
    stranger.set_user_hash(hash_of(9));
    EXPECT_FALSE(list.contains(&stranger));
    EXPECT_FALSE(list.rekey(&stranger));
    EXPECT_FALSE(list.remove(&stranger));

    EXPECT_TRUE(list.remove(moved));
    EXPECT_FALSE(list.contains(moved));
    EXPECT_EQ(list.size(), 1u);
    delete moved;
}

TEST_F(emule_source_list_fixture, a_peer_replaced_under_its_key_is_deleted_on_a_later_turn) {
    bool old_gone = false, new_gone = false;
    auto* old_peer = new watched_peer(inet_addr("1.2.3.4"), 4662, old_gone);
    old_peer->set_user_hash(hash_of(3));
    list.add(old_peer);

    auto* new_peer = new watched_peer(inet_addr("1.2.3.5"), 4662, new_gone);
    new_peer->set_user_hash(hash_of(3));
    // Both peers have user hash 3, so the second takes over the entry of the first.
    list.add(new_peer);
    EXPECT_EQ(list.find(hash_of(3).to_string()), new_peer);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_FALSE(list.contains(old_peer));

    // Still whole: it may be inside one of its own callbacks right now.
    EXPECT_FALSE(old_gone);
    EXPECT_TRUE(old_peer->is_deletion_posted());
    EXPECT_EQ(old_peer->get_url(), "emule://1.2.3.4:4662");
    // A second request posts nothing more.
    old_peer->delete_later();
    // Two requests were made, one by add and one just above, yet one message is queued.
    EXPECT_EQ(service.queued(), 1u);

    EXPECT_EQ(service.deliver(), 1u);
    EXPECT_TRUE(old_gone);
    EXPECT_FALSE(new_gone);

    list.clear();
    EXPECT_TRUE(new_gone);
    EXPECT_EQ(list.size(), 0u);
}

TEST_F(emule_source_list_fixture, a_deletion_dropped_with_its_sink_still_frees_the_peer) {
    bool gone = false;
    auto* peer = new watched_peer(inet_addr("1.2.3.4"), 4662, gone);
    peer->delete_later();
    EXPECT_FALSE(gone);
    delete sink;
    // Null makes the delete in TearDown do nothing.
    sink = nullptr;
    emule_peer::set_deletion_sink(nullptr);
    EXPECT_TRUE(gone);
}

}  // namespace
