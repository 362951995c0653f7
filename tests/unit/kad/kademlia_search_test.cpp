#include "kad/kademlia_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kad/emule_searcher.h"
#include "kad/kademlia.h"
#include "kad/kademlia_listener.h"
#include "kad/kademlia_packet.h"
#include "platform/win32/clock.h"
#include "unit/emule/wire_support.h"

namespace {

// An id whose first byte is `first` and whose other bytes are `rest`.
kademlia_uint128 id_of(std::uint8_t first, std::uint8_t rest = 0) {
    kademlia_uint128 id;
    for (std::size_t i = 1; i < 16; ++i) id.data()[i] = rest;
    id.data()[0] = first;
    return id;
}

struct request {
    std::string what;  // "closest", "keyword", "source", "publish"
    kademlia_uint128 contact;
    std::uint8_t type = 0;
    std::string tags;
};

class scripted_network : public kademlia_search_network {
public:
    scripted_network() : table(id_of(0x80)) {}
    kademlia_routing_table& routing_table() override { return table; }
    void send_closest_request(const kademlia_node& c, std::uint8_t type, const kademlia_uint128&) override {
        sent.push_back({"closest", c.get_id(), type, {}});
    }
    void send_keyword_search(const kademlia_node& c, const kademlia_uint128&) override {
        sent.push_back({"keyword", c.get_id(), 0, {}});
    }
    void send_source_search(const kademlia_node& c, const kademlia_uint128&, std::uint64_t) override {
        sent.push_back({"source", c.get_id(), 0, {}});
    }
    void send_publish_source(const kademlia_node& c, const kademlia_uint128& hash, const kademlia_uint128& user,
                             const emule_tag_list& tags) override {
        sent.push_back({"publish", c.get_id(), 0, lower_hex(kad_packet::make_publish_source(8, hash, user, tags))});
    }
    kademlia_publish_identity publish_identity() override { return self; }

    std::size_t count(const std::string& what) const {
        std::size_t n = 0;
        for (const request& r : sent) n += r.what == what ? 1 : 0;
        return n;
    }
    // A contact at 127.0.0.x whose id starts with `first`.
    kademlia_node contact(std::uint8_t first, std::uint8_t rest = 0) const {
        return kademlia_node(id_of(first, rest), 0x7F000000u | first, static_cast<std::uint16_t>(5000 + first), 4662,
                             8);
    }
    void know(std::uint8_t first, std::uint8_t rest = 0) { table.add(contact(first, rest), true, GetTickCount()); }

    kademlia_routing_table table;
    std::vector<request> sent;
    kademlia_publish_identity self;
};

class recorded_events : public kademlia_listener {
public:
    void on_keyword_results(const std::string&, const kademlia_uint128&, const emule_tag_list& tags,
                            std::uint32_t) override {
        keyword_names.push_back(tags.find(std::uint8_t{0x01})->get_string());
    }
    void on_source_results(const std::string& id, const kademlia_uint128&, const emule_tag_list&,
                           std::uint32_t) override {
        sources.push_back(id);
    }
    std::vector<std::string> keyword_names, sources;
};

class kad_search : public ::testing::Test {
protected:
    void SetUp() override {
        kp_clock::use_manual();
        manager = kademlia_search_manager::instance();
        manager->set_network(&network);
        kademlia_event_publisher::instance()->add(&events);
    }
    void TearDown() override {
        kademlia_search_manager::destroy();
        emule_searcher::destroy();
        kademlia::destroy();
        kademlia_event_publisher::destroy();
        kp_clock::use_real();
    }
    void tick_after(std::uint32_t ms) {
        kp_clock::advance_ms(ms);
        manager->tick(GetTickCount());
    }
    // The answer of the contact `from` (0x29 sender: address only).
    void answer(const kademlia_uint128& target, std::uint8_t from, const std::vector<kademlia_node>& contacts) {
        kademlia_node sender(kademlia_uint128(), 0x7F000000u | from, static_cast<std::uint16_t>(5000 + from), 0, 3);
        manager->deliver_contacts(target, contacts, sender);
    }

    scripted_network network;
    recorded_events events;
    kademlia_search_manager* manager = nullptr;
};

}  // namespace

TEST_F(kad_search, refused_without_contacts_and_for_a_target_that_runs) {
    EXPECT_FALSE(manager->find_node(id_of(1), false));
    EXPECT_EQ(manager->size(), 0u);
    network.know(0x01);
    EXPECT_TRUE(manager->find_node(id_of(1), false));
    EXPECT_FALSE(manager->find_keyword(id_of(1), "abc"));
    EXPECT_EQ(manager->size(), 1u);
    // The refused search let go of its contact; the running one holds it.
    EXPECT_EQ(network.table.find(id_of(1))->get_search_uses(), 1u);
    manager->stop_all();
    EXPECT_EQ(network.table.find(id_of(1))->get_search_uses(), 0u);
}

// Alpha requests at a time, nearest first; the next round goes out when
// the last request in flight is answered.
TEST_F(kad_search, alpha_nearest_first_and_rounds) {
    for (std::uint8_t first = 0x10; first < 0x30; ++first) network.know(first);
    const kademlia_uint128 target = id_of(0x10, 0x01);
    ASSERT_TRUE(manager->find_node(target, false));
    ASSERT_EQ(network.count("closest"), 3u);
    EXPECT_TRUE(network.sent[0].contact == id_of(0x10));
    EXPECT_TRUE(network.sent[1].contact == id_of(0x11));
    EXPECT_TRUE(network.sent[2].contact == id_of(0x12));
    EXPECT_EQ(network.sent[0].type, kad_packet::type_node_lookup);
    answer(target, 0x10, {});
    answer(target, 0x11, {});
    EXPECT_EQ(network.count("closest"), 3u);
    answer(target, 0x12, {network.contact(0x10, 0x03)});
    ASSERT_EQ(network.count("closest"), 6u);
    EXPECT_TRUE(network.sent[3].contact == id_of(0x10, 0x03));
    // The node itself (the own id 0x80...) is never asked.
    const auto* search = static_cast<const search_imp*>(manager->find(target));
    const std::size_t waiting = search->to_ask_count();
    answer(target, 0x13, {network.contact(0x80)});
    EXPECT_EQ(search->to_ask_count(), waiting);

    network.sent.clear();
    ASSERT_TRUE(manager->find_keyword(id_of(0x20, 0x01), "some words"));
    EXPECT_EQ(network.count("closest"), 9u);
    EXPECT_EQ(network.sent[0].type, kad_packet::type_keyword);
}

// A search with nothing left to ask ends when its lifetime has passed since
// its last request or answer (40 s, a keyword search 90 s) and goes at the
// next tick; an answer restarts the count.
TEST_F(kad_search, lifetimes_on_the_virtual_clock) {
    struct row {
        bool keyword;
        std::uint8_t known;  // all asked in the first round (alpha 3 and 9)
        std::uint32_t lifetime;
    };
    for (const row& r : {row{false, 3, 40000}, row{true, 9, 90000}}) {
        SCOPED_TRACE(r.lifetime);
        for (std::uint8_t i = 0; i < r.known; ++i) network.know(static_cast<std::uint8_t>(0x10 + i));
        network.sent.clear();
        const kademlia_uint128 target = id_of(0x10, r.keyword ? 2 : 1);
        ASSERT_TRUE(r.keyword ? manager->find_keyword(target, "words") : manager->find_node(target, false));
        EXPECT_EQ(network.count("closest"), r.known);
        tick_after(5000);
        answer(target, 0x10, {});
        tick_after(r.lifetime);
        EXPECT_NE(manager->find(target), nullptr);
        tick_after(1);
        EXPECT_EQ(manager->find(target), nullptr);
        EXPECT_EQ(manager->size(), 1u);
        tick_after(1);
        EXPECT_EQ(manager->size(), 0u);
    }
}

// Once more than 40 contacts were asked, a contact farther than the 41st
// nearest asked one is not taken; a nearer one is.
TEST_F(kad_search, the_41st_contact_cut) {
    const kademlia_uint128 target = id_of(0x00);
    for (std::uint8_t i = 1; i <= 41; ++i) network.know(i);
    // Ids 0x01..0x29 known; the start takes all (fewer than 50).
    ASSERT_TRUE(manager->find_node(target, false));
    search_imp* search = static_cast<search_imp*>(manager->find(target));
    for (int round = 0; search->to_ask_count() > 0 && round < 20; ++round) tick_after(1001);
    ASSERT_EQ(search->asked_count(), 41u);
    // Farther than the 41st nearest asked (0x29): skipped; nearer: taken.
    answer(target, 0x01, {network.contact(0x29, 0x01), network.contact(0x28, 0x01)});
    EXPECT_EQ(search->to_ask_count(), 1u);
    tick_after(1001);
    EXPECT_EQ(network.count("closest"), 42u);
    EXPECT_TRUE(network.sent.back().contact == id_of(0x28, 0x01));
    EXPECT_EQ(search->to_ask_count(), 0u);
}

// A keyword search asks each answering contact for the keyword and hands
// on only results whose name holds every search word; the searcher keeps
// those with a name and a size.
TEST_F(kad_search, keyword_results_filtered_and_kept) {
    for (std::uint8_t first = 0x10; first < 0x30; ++first) network.know(first);
    kademlia* node = kademlia::instance();
    node->set_search_face(manager);
    node->set_state(kademlia::state_connected);
    const kademlia_uint128 keyword = get_kad_keyword_hash("Über Alles.mp3");
    ASSERT_TRUE(emule_searcher::instance()->start_search(keyword, "über alles"));
    answer(keyword, 0x10, {});
    ASSERT_EQ(network.count("keyword"), 1u);
    EXPECT_TRUE(network.sent.back().contact == id_of(0x10));
    const auto result = [&](std::uint8_t id, const std::string& name, std::uint32_t size) {
        emule_tag_list tags(emule_tag_list::count_u8);
        tags.set(emule_tag::make_string(std::uint8_t{0x01}, name));
        tags.set(emule_tag::make_u32(std::uint8_t{0x02}, size));
        manager->deliver_result(keyword, id_of(id), tags);
    };
    result(1, "ÜBER ALLES.mp3", 100);
    result(2, "über.mp3", 100);        // lacks "alles"
    result(3, "über alles 2", 0);      // size 0: handed on, not kept
    result(1, "ÜBER ALLES.mp3", 100);  // the same file again
    EXPECT_EQ(events.keyword_names, (std::vector<std::string>{"ÜBER ALLES.mp3", "über alles 2", "ÜBER ALLES.mp3"}));
    const auto kept = emule_searcher::instance()->copy_results(keyword);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].file_name, "ÜBER ALLES.mp3");
    EXPECT_EQ(kept[0].file_size, 100u);
    EXPECT_TRUE(emule_searcher::instance()->stop_search(keyword));
    EXPECT_TRUE(emule_searcher::instance()->copy_results(keyword).empty());
}

// Searches asked for before the node connects wait for on_connected.
TEST_F(kad_search, keyword_searches_wait_for_the_connection) {
    network.know(0x10);
    kademlia* node = kademlia::instance();
    node->set_search_face(manager);
    const kademlia_uint128 keyword = get_kad_keyword_hash("hello");
    ASSERT_TRUE(emule_searcher::instance()->start_search(keyword, "hello"));
    EXPECT_EQ(manager->size(), 0u);
    EXPECT_EQ(emule_searcher::instance()->queued(), 1u);
    node->set_state(kademlia::state_connected);
    kademlia_event_publisher::instance()->on_connected();
    EXPECT_NE(manager->find(keyword), nullptr);
    EXPECT_EQ(emule_searcher::instance()->queued(), 0u);
}

// The publish-source tags, in name order, each in the long form: a file of
// 4 GiB has a 64-bit size and source type 4 (high id) or 5 (low id with a
// buddy); a low id without a buddy publishes nothing.
TEST_F(kad_search, publish_source_golden_bytes) {
    network.know(0x10);
    network.self.user_hash = id_of(0xAA, 0xAA);
    network.self.client_id = 0x0200007F;  // 127.0.0.2
    network.self.tcp_port = 0x1236;
    network.self.obfuscation = 1;
    const kademlia_uint128 file = id_of(0xF0, 0x01);
    ASSERT_TRUE(manager->announce_peer(file, 0, 1, true));
    answer(file, 0x10, {});
    ASSERT_EQ(network.count("source"), 1u);
    ASSERT_EQ(network.count("publish"), 1u);
    const std::string head =
        "e444"
        "010101f0"
        "01010101"
        "01010101"
        "01010101"
        "aaaaaaaa"
        "aaaaaaaa"
        "aaaaaaaa"
        "aaaaaaaa";
    // 4 tags: 0x02 u64, 0xF3 u8, 0xFD u16, 0xFF u8.
    EXPECT_EQ(network.sent.back().tags, head +
                                            "04"
                                            "0b010002"
                                            "0000000001000000"
                                            "090100f3"
                                            "01"
                                            "080100fd"
                                            "3612"
                                            "090100ff"
                                            "04");

    kademlia_publish_identity low;
    low.client_id = 5;
    EXPECT_TRUE(search_imp::source_tags(low, 1000).empty());
    low.buddy_ip = 0x7F000009;
    low.buddy_udp_port = 4672;
    low.buddy_id = id_of(0xAB, 0x01);
    const emule_tag_list tags = search_imp::source_tags(low, 4294967296ull);
    EXPECT_EQ(tags.find(std::uint8_t{0xFF})->get_u8(), 5);
    EXPECT_TRUE(tags.find(std::uint8_t{0x02})->is_u64());
    EXPECT_EQ(tags.find(std::uint8_t{0xF8})->get_string(), "AB010101010101010101010101010101");
    EXPECT_EQ(tags.find(std::uint8_t{0xFD})->get_u16(), 0xFFFF);
}
