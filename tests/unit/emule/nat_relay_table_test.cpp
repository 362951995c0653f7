#include "emule/nat_relay_table.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

kademlia_uint128 hash_of(std::uint32_t seed) {
    kademlia_uint128 hash;
    std::memcpy(hash.data(), &seed, sizeof seed);
    hash.data()[15] = 0xAA;
    return hash;
}

nat_relay_record relay_of(std::uint32_t seed) {
    nat_relay_record record;
    record.user_hash = hash_of(seed);
    record.ip = seed;
    record.udp_port = static_cast<std::uint16_t>(seed);
    return record;
}

}  // namespace

// A relay is kept once per client, in arrival order; records without a
// hash, or of a relay for itself, are refused.
TEST(nat_relay_table, records_are_kept_once_in_arrival_order) {
    nat_relay_table table;
    EXPECT_EQ(table.find(hash_of(1)), nullptr);
    EXPECT_TRUE(table.add(hash_of(1), relay_of(10)));
    EXPECT_TRUE(table.add(hash_of(1), relay_of(11)));
    nat_relay_record again = relay_of(10);
    again.udp_port = 9;
    EXPECT_FALSE(table.add(hash_of(1), again));
    EXPECT_FALSE(table.add(kademlia_uint128(), relay_of(10)));
    EXPECT_FALSE(table.add(hash_of(2), nat_relay_record()));
    EXPECT_FALSE(table.add(hash_of(10), relay_of(10)));
    const auto* relays = table.find(hash_of(1));
    ASSERT_NE(relays, nullptr);
    ASSERT_EQ(relays->size(), 2u);
    EXPECT_TRUE((*relays)[0].user_hash == hash_of(10));
    EXPECT_EQ((*relays)[0].udp_port, 10);
    EXPECT_TRUE((*relays)[1].user_hash == hash_of(11));
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.client_count(), 1u);
}

// Both limits hold; removing a relay frees its room everywhere, and a
// client left without relays goes from the table.
TEST(nat_relay_table, limits_hold_and_removal_frees_room) {
    nat_relay_table table;
    for (std::uint32_t r = 0; r < nat_relay_table::max_relays_per_client + 3; ++r)
        table.add(hash_of(1), relay_of(1000 + r));
    EXPECT_EQ(table.find(hash_of(1))->size(), nat_relay_table::max_relays_per_client);

    // Relay 5000 names ever new clients until the table is full.
    for (std::uint32_t n = 2;; ++n) {
        kademlia_uint128 client = hash_of(n);
        client.data()[15] = 0xBB;
        if (!table.add(client, relay_of(5000))) break;
    }
    EXPECT_EQ(table.size(), nat_relay_table::max_records);
    EXPECT_FALSE(table.add(hash_of(1), relay_of(77)));

    table.remove_relay(hash_of(5000));
    EXPECT_EQ(table.size(), nat_relay_table::max_relays_per_client);
    EXPECT_EQ(table.client_count(), 1u);
    table.remove_relay(hash_of(1000));
    EXPECT_EQ(table.find(hash_of(1))->size(), nat_relay_table::max_relays_per_client - 1);
    EXPECT_TRUE(table.find(hash_of(1))->front().user_hash == hash_of(1001));
    EXPECT_TRUE(table.add(hash_of(1), relay_of(77)));
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.find(hash_of(1)), nullptr);
}
