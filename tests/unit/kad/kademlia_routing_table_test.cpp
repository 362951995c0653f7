#include "kad/kademlia_routing_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kad/kademlia_id.h"
#include "platform/win32/clock.h"

namespace {

// An id whose first bytes are `head` (most significant first), the rest
// from `tail`.
kademlia_uint128 id_of(std::initializer_list<std::uint8_t> head, std::uint32_t tail = 0) {
    kademlia_uint128 id;
    std::size_t i = 0;
    for (std::uint8_t byte : head) id.data()[i++] = byte;
    for (std::size_t k = 12; k < 16; ++k) id.data()[k] = static_cast<std::uint8_t>(tail >> (8 * (15 - k)));
    return id;
}

kademlia_node contact_of(const kademlia_uint128& id) { return kademlia_node(id, 0x7F000002, 4672, 4662, 8); }

class recording_sink : public kademlia_routing_table_sink {
public:
    void send_hello(const kademlia_node& contact) override { hellos.push_back(contact.get_id()); }
    void find_node(const kademlia_uint128& target) override { lookups.push_back(target); }
    std::vector<kademlia_uint128> hellos;
    std::vector<kademlia_uint128> lookups;
};

class manual_clock : public ::testing::Test {
protected:
    void SetUp() override { kp_clock::use_manual(); }
    void TearDown() override { kp_clock::use_real(); }
    static std::uint32_t now() { return GetTickCount(); }
    static void advance(std::uint64_t ms) { kp_clock::advance_ms(ms); }
};

}  // namespace

TEST(kademlia_id, distance_bits_shift_and_add) {
    const kademlia_uint128 a = id_of({0x80, 0x01});
    const kademlia_uint128 b = id_of({0x81, 0x01});
    EXPECT_EQ(kademlia_get_distance(a, b), id_of({0x01}));
    EXPECT_EQ(kademlia_get_bit(a, 0), 1u);
    EXPECT_EQ(kademlia_get_bit(a, 1), 0u);
    EXPECT_EQ(kademlia_get_bit(a, 15), 1u);
    EXPECT_EQ(kademlia_flip_bit(a, 7), b);
    EXPECT_EQ(kademlia_shift_left(kademlia_uint128(std::uint8_t{0x81}), 1), id_of({}, 0x102));
    EXPECT_EQ(kademlia_shift_left(id_of({0x80}), 1), kademlia_uint128());
    EXPECT_EQ(kademlia_shift_left(kademlia_uint128(std::uint8_t{1}), 127), id_of({0x80}));
    kademlia_uint128 all_ones;
    std::fill(all_ones.data(), all_ones.data() + 16, 0xFF);
    EXPECT_EQ(kademlia_add(all_ones, kademlia_uint128(std::uint8_t{1})), kademlia_uint128());
    EXPECT_EQ(kademlia_add(kademlia_uint128(std::uint8_t{0xFF}), kademlia_uint128(std::uint8_t{1})), id_of({}, 0x100));
}

TEST(k_bucket, split_rule_by_depth_and_zone) {
    struct row {
        std::uint32_t depth;
        std::uint8_t zone;
        bool splits;
    };
    const row rows[] = {{0, 0, true},  {3, 200, true}, {4, 4, true},   {4, 5, false},
                        {10, 4, true}, {10, 5, false}, {126, 0, true}, {127, 0, false}};
    for (const row& r : rows) {
        EXPECT_EQ(kademlia_bucket_split(r.depth, kademlia_uint128(r.zone)), r.splits)
            << "depth " << r.depth << " zone " << int(r.zone);
    }
}

// The 21st contact splits the root by the most significant bit of the
// distance; zone indexes follow (zone << 1) and (zone << 1) + 1.
TEST_F(manual_clock, twenty_first_contact_splits_the_root) {
    kademlia_routing_table table(id_of({0x40}));
    for (std::uint32_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(table.add(contact_of(id_of({static_cast<std::uint8_t>(i % 2 ? 0x41 : 0xC0)}, i)), false, now()));
    }
    EXPECT_TRUE(table.root().is_leaf());
    ASSERT_TRUE(table.add(contact_of(id_of({0x41}, 99)), false, now()));
    ASSERT_FALSE(table.root().is_leaf());
    const k_bucket& near = *table.root().child(0);
    const k_bucket& far = *table.root().child(1);
    EXPECT_EQ(near.depth(), 1u);
    EXPECT_EQ(near.zone(), kademlia_uint128());
    EXPECT_EQ(far.zone(), kademlia_uint128(std::uint8_t{1}));
    EXPECT_EQ(near.contacts().size(), 11u);  // 0x41 ^ 0x40: top bit 0
    EXPECT_EQ(far.contacts().size(), 10u);   // 0xC0 ^ 0x40: top bit 1
    for (const kademlia_node& c : far.contacts()) EXPECT_EQ(c.get_id().data()[0], 0xC0);
    EXPECT_EQ(table.count(), 21u);
    EXPECT_EQ(table.find_leaf(id_of({0xC0}, 3)), &far);
}

// Far from the own id a full leaf at depth 4 (zone 8) refuses; near it
// (zone 0) the leaf keeps splitting.
TEST_F(manual_clock, full_far_leaf_refuses_and_near_leaf_splits) {
    kademlia_routing_table far_table;
    for (std::uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(far_table.add(contact_of(id_of({0x80}, i)), false, now()));
    EXPECT_FALSE(far_table.add(contact_of(id_of({0x80}, 20)), false, now()));
    EXPECT_EQ(far_table.count(), 20u);
    const k_bucket* leaf = far_table.find_leaf(id_of({0x80}));
    EXPECT_EQ(leaf->depth(), 4u);
    EXPECT_EQ(leaf->zone(), kademlia_uint128(std::uint8_t{8}));
    // Adding a known id again is a refresh, not an insert.
    EXPECT_TRUE(far_table.add(contact_of(id_of({0x80}, 3)), true, now()));

    kademlia_routing_table near_table;
    for (std::uint32_t i = 0; i < 40; ++i) ASSERT_TRUE(near_table.add(contact_of(id_of({0x00}, i)), false, now()));
    EXPECT_EQ(near_table.count(), 40u);
}

// A known id keeps the address it was first seen with.
TEST_F(manual_clock, known_id_keeps_its_address) {
    kademlia_routing_table table;
    ASSERT_TRUE(table.add(kademlia_node(id_of({1}), 0x0A000001, 1, 2, 8), false, now()));
    ASSERT_TRUE(table.add(kademlia_node(id_of({1}), 0x0A000002, 3, 4, 8), true, now()));
    ASSERT_NE(table.find(id_of({1})), nullptr);
    EXPECT_EQ(table.find(id_of({1}))->get_ip(), 0x0A000001u);
    EXPECT_EQ(table.find(id_of({1}))->get_state(), kademlia_node::state_answered);
    EXPECT_EQ(table.find(id_of({2})), nullptr);
}

TEST_F(manual_clock, closest_counts_and_order) {
    kademlia_routing_table table(id_of({0x12, 0x34}));
    std::mt19937 random(7);
    std::vector<kademlia_uint128> ids;
    for (int i = 0; i < 500; ++i) {
        kademlia_uint128 id;
        for (std::size_t k = 0; k < 16; ++k) id.data()[k] = static_cast<std::uint8_t>(random());
        if (table.add(contact_of(id), false, now())) ids.push_back(id);
    }
    ASSERT_EQ(table.count(), ids.size());
    EXPECT_EQ(table.closest(ids[0], 0).size(), 0u);
    EXPECT_EQ(table.closest(ids[0], 100000).size(), ids.size());

    // Near the own id the leaves are small and deep; a target there whose
    // leaf region holds enough contacts gets exactly the nearest ones,
    // sorted: checked against a brute-force sort.
    for (const kademlia_uint128& target : {table.own_id(), kademlia_flip_bit(table.own_id(), 127)}) {
        const std::size_t n = table.find_leaf(target)->contacts().size();
        if (n < 2) continue;
        std::vector<kademlia_uint128> expected = ids;
        std::sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
            return kademlia_get_distance(a, target) < kademlia_get_distance(b, target);
        });
        const std::vector<kademlia_node> found = table.closest(target, n - 1);
        ASSERT_EQ(found.size(), n - 1);
        for (std::size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i].get_id(), expected[i]) << i;
    }

    // A leaf holding no more than asked is taken in leaf order.
    kademlia_routing_table small;
    small.add(contact_of(id_of({0x30})), false, now());
    small.add(contact_of(id_of({0x10})), false, now());
    small.add(contact_of(id_of({0x20})), false, now());
    const std::vector<kademlia_node> in_order = small.closest(id_of({0x10}), 3);
    ASSERT_EQ(in_order.size(), 3u);
    EXPECT_EQ(in_order[0].get_id(), id_of({0x30}));
    EXPECT_EQ(small.closest(id_of({0x10}), 1)[0].get_id(), id_of({0x10}));
}

TEST(kademlia_node, age_classes) {
    struct row {
        std::uint32_t age;
        std::int32_t probes;
        std::uint32_t expiry;
    };
    const row rows[] = {{0, 2, 3600000},       {3599999, 2, 3600000}, {3600000, 3, 5400000},
                        {7199999, 3, 5400000}, {7200000, 4, 7200000}, {0xFFFFFFFF, 4, 7200000}};
    for (const row& r : rows) {
        const auto age = kademlia_node::age_class_of(r.age);
        EXPECT_EQ(age.probes, r.probes) << r.age;
        EXPECT_EQ(age.expiry, r.expiry) << r.age;
    }
}

// An unanswered contact is probed at the first pass and removed at the
// first pass two minutes after the probe; a search holding it keeps it
// until a pass after the search lets go.
TEST_F(manual_clock, probe_and_eviction_on_the_clock) {
    kademlia_routing_table table;
    recording_sink sink;
    const kademlia_uint128 silent = id_of({0x55});
    const kademlia_uint128 held = id_of({0x66});
    advance(1000);
    table.add(contact_of(silent), false, now());
    advance(60001);
    table.upkeep(now(), sink);
    ASSERT_EQ(sink.hellos.size(), 1u);
    EXPECT_EQ(sink.hellos[0], silent);
    EXPECT_EQ(table.find(silent)->get_probes_left(), 0);
    EXPECT_EQ(table.find(silent)->get_next_probe(), now() + 120000);

    const std::uint32_t probed = now();
    table.add(contact_of(held), false, now());
    table.add_search_use(held);
    advance(60000);
    table.upkeep(now(), sink);  // only 60000 ms since the last pass: none
    EXPECT_EQ(sink.hellos.size(), 1u);
    advance(1);
    table.upkeep(now(), sink);  // a pass: the silent contact is not due and moves back
    EXPECT_NE(table.find(silent), nullptr);
    table.probe_pass(probed + 119999, sink);
    EXPECT_NE(table.find(silent), nullptr);
    table.probe_pass(probed + 120000, sink);  // 120000 ms after the probe: gone
    EXPECT_EQ(table.find(silent), nullptr);
    advance(60000);
    EXPECT_EQ(table.count(), 1u);
    for (int pass = 0; pass < 4; ++pass) {
        advance(60001);
        table.upkeep(now(), sink);
    }
    EXPECT_NE(table.find(held), nullptr) << "a contact a search holds stays";
    table.release_search_use(held);
    advance(60001);
    table.upkeep(now(), sink);
    EXPECT_EQ(table.find(held), nullptr);
    EXPECT_EQ(table.count(), 0u);
}

// An answer refreshes: state answered, probes and next probe by age.
TEST_F(manual_clock, answer_sets_probes_by_age) {
    kademlia_routing_table table;
    recording_sink sink;
    kademlia_node old = contact_of(id_of({0x77}));
    old.set_created(now() - 3600000);
    table.add(old, true, now());
    const kademlia_node* stored = table.find(id_of({0x77}));
    EXPECT_EQ(stored->get_state(), kademlia_node::state_answered);
    EXPECT_EQ(stored->get_probes_left(), 3);
    EXPECT_EQ(stored->get_next_probe(), now() + 5400000);
    advance(60001);
    table.upkeep(now(), sink);
    EXPECT_TRUE(sink.hellos.empty()) << "an answered contact is not probed before its time";
}

TEST_F(manual_clock, random_lookup_targets_an_empty_region) {
    recording_sink sink;
    kademlia_routing_table empty;
    advance(60001);
    empty.upkeep(now(), sink);
    if (now() <= kademlia_routing_table::random_lookup_period) {
        EXPECT_TRUE(sink.lookups.empty());
    }
    advance(kademlia_routing_table::random_lookup_period + 1);
    empty.upkeep(now(), sink);
    ASSERT_EQ(sink.lookups.size(), 1u);
    EXPECT_EQ(sink.lookups[0], kademlia_uint128());

    // Own id 0x01..., every contact at distance 0x80...: the far side splits
    // down to depth 4, leaving empty leaves at depths 1 to 4; the one at
    // depth 4 (zone 9) starts no lookup.
    int started = 0;
    for (int round = 0; round < 40; ++round) {
        kademlia_routing_table table(id_of({0x01}));
        for (std::uint32_t i = 0; i < 21; ++i) table.add(contact_of(id_of({0x81}, i)), false, now());
        sink.lookups.clear();
        table.random_lookup(sink);
        ASSERT_LE(sink.lookups.size(), 1u);
        if (sink.lookups.empty()) continue;
        ++started;
        const k_bucket* leaf = table.find_leaf(sink.lookups[0]);
        EXPECT_TRUE(leaf->contacts().empty());
        EXPECT_LT(leaf->depth(), 4u);
    }
    EXPECT_GT(started, 0);
}
