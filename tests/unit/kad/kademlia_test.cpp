#include "kad/kademlia.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "kad/kademlia_listener.h"
#include "kad/kademlia_packet.h"
#include "platform/win32/clock.h"

namespace {

// "E4 01 ..." to bytes; spaces are ignored.
std::string hex(const std::string& text) {
    std::string out;
    std::string digits;
    for (char c : text) {
        if (c == ' ') continue;
        digits.push_back(c);
        if (digits.size() == 2) {
            out.push_back(static_cast<char>(std::stoi(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return out;
}

std::string to_hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

kademlia_uint128 id_from(std::uint8_t first) {
    kademlia_uint128 id;
    for (std::uint8_t i = 0; i < 16; ++i) id.data()[i] = static_cast<std::uint8_t>(first + i);
    return id;
}

// The own id 00 01 .. 0F as four little-endian words on the wire.
const char* own_id_wire = "03 02 01 00 07 06 05 04 0B 0A 09 08 0F 0E 0D 0C";
// The id 10 11 .. 1F on the wire.
const char* peer_id_wire = "13 12 11 10 17 16 15 14 1B 1A 19 18 1F 1E 1D 1C";

struct sent_datagram {
    std::uint32_t ip;
    std::uint16_t port;
    std::string bytes;
};

class recording_sender : public kademlia_datagram_sender {
public:
    bool send_datagram(std::uint32_t ip, std::uint16_t port, std::string_view bytes) override {
        sent.push_back({ip, port, std::string(bytes)});
        return true;
    }
    std::vector<sent_datagram> sent;
};

class recording_searches : public kademlia_search_face {
public:
    bool find_node(const kademlia_uint128& target, bool own) override {
        lookups.push_back(target);
        own_lookups += own ? 1 : 0;
        return true;
    }
    bool find_keyword(const kademlia_uint128&, const std::string&) override { return true; }
    bool announce_peer(const kademlia_uint128&, std::uint32_t, std::uint32_t, bool) override { return true; }
    bool stop_search(const kademlia_uint128& target) override {
        stopped.push_back(target);
        return true;
    }
    bool is_running(const kademlia_uint128& target) override { return target == running; }
    void deliver_contacts(const kademlia_uint128& target, const std::vector<kademlia_node>& contacts,
                          const kademlia_node& sender) override {
        contact_targets.push_back(target);
        contact_lists.push_back(contacts);
        senders.push_back(sender);
    }
    void deliver_result(const kademlia_uint128& target, const kademlia_uint128& answer,
                        const emule_tag_list& tags) override {
        results.push_back({target, answer, tags.size()});
    }
    void tick(std::uint32_t) override { ++ticks; }
    void stop_all() override {}

    struct result {
        kademlia_uint128 target, answer;
        std::size_t tags;
    };
    kademlia_uint128 running;
    std::vector<kademlia_uint128> lookups, stopped, contact_targets;
    std::vector<std::vector<kademlia_node>> contact_lists;
    std::vector<kademlia_node> senders;
    std::vector<result> results;
    int own_lookups = 0;
    int ticks = 0;
};

class recording_listener : public kademlia_listener {
public:
    void on_connected() override { events.push_back("connected at " + std::to_string(added)); }
    void on_contact_added(const std::string&, const std::string& ip, std::uint16_t port) override {
        ++added;
        last_contact = ip + ":" + std::to_string(port);
    }
    void on_buddy_found(const std::string&, std::uint32_t, std::uint16_t tcp, std::uint16_t) override {
        events.push_back("buddy " + std::to_string(tcp));
    }
    void on_error(std::int32_t code, const std::string&) override { errors.push_back(code); }
    std::vector<std::string> events;
    std::vector<std::int32_t> errors;
    std::string last_contact;
    int added = 0;
};

class datagrams : public kademlia_datagram_face {
public:
    void on_peer_udp(std::uint8_t opcode, const std::uint8_t*, std::size_t length, std::uint32_t,
                     std::uint16_t) override {
        peer.push_back({opcode, length});
    }
    void on_nat_packet(std::uint8_t type, const std::uint8_t*, std::size_t length, std::uint32_t,
                       std::uint16_t) override {
        nat.push_back({type, length});
    }
    std::vector<std::pair<std::uint8_t, std::size_t>> peer, nat;
};

const std::uint32_t peer_ip = htonl(0x7F000003);
const std::uint16_t peer_port = 5000;

class kad_node : public ::testing::Test {
protected:
    void SetUp() override {
        kp_clock::use_manual();
        node = kademlia::instance();
        node->set_search_face(&searches);
        node->set_datagram_face(&others);
        node->set_local_identity(0x7F000002, 4662);
        kademlia_event_publisher::instance()->add(&listener);
        ASSERT_TRUE(node->start_with(id_from(0).to_string(), &sender, 4672));
    }
    void TearDown() override {
        kademlia::destroy();
        kademlia_event_publisher::destroy();
        kp_clock::use_real();
    }
    void receive(const std::string& bytes, std::uint32_t ip = peer_ip, std::uint16_t port = peer_port) {
        node->handle_datagram(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), ip, port);
    }
    std::string last_sent() const { return sender.sent.empty() ? std::string() : to_hex(sender.sent.back().bytes); }

    kademlia* node = nullptr;
    recording_sender sender;
    recording_searches searches;
    recording_listener listener;
    datagrams others;
};

// A contact record of the id first..first+15 at 127.0.0.x.
std::string record_hex(std::uint8_t first, std::uint8_t host, std::uint8_t version) {
    std::string words;
    for (int w = 0; w < 4; ++w) {
        for (int i = 3; i >= 0; --i) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "%02X ", static_cast<unsigned>(first + w * 4 + i));
            words += byte;
        }
    }
    char tail[64];
    std::snprintf(tail, sizeof tail, "%02X 00 00 7F 88 13 36 12 %02X", host, version);
    return words + tail;
}

}  // namespace

// Every request, written by the node or its codec, against bytes written by
// hand from the packet tables.
TEST_F(kad_node, golden_bytes_of_each_request) {
    const kademlia_uint128 peer = id_from(0x10);
    const std::string own_record = std::string(own_id_wire) + " 02 00 00 7F 40 12 36 12 00";
    const std::string hello_2 =
        std::string(own_id_wire) + " 36 12 04 02 03 01 00 F4 00 00 00 00 03 01 00 F5 00 00 00 00";
    kademlia_node contact(peer, 0x7F000003, peer_port, 4662, 8);
    kademlia_node old_contact(peer, 0x7F000003, peer_port, 4662, 1);
    emule_tag_list tags(emule_tag_list::count_u8);
    tags.set(emule_tag::make_u8(std::uint8_t{0xFF}, 1));
    tags.set(emule_tag::make_u16(std::uint8_t{0xFD}, 4662));
    tags.set(emule_tag::make_u32(std::uint8_t{0x02}, 1000));
    struct row {
        const char* name;
        std::string produced;
        std::string expected;
    };
    const auto own = kad_packet::own_identity{id_from(0), 0x7F000002, 4672, 4662};
    const row rows[] = {
        {"bootstrap v1", kad_packet::make_bootstrap_request(own, 1), "E4 00 " + own_record},
        {"bootstrap v2", kad_packet::make_bootstrap_request(own, 2), "E4 01"},
        {"hello v1", kad_packet::make_hello_request(own, 1), "E4 10 " + own_record},
        {"hello v8", kad_packet::make_hello_request(own, 8), "E4 11 " + hello_2},
        {"hello answer", kad_packet::make_hello_answer(own, 0x18), "E4 18 " + own_record},
        {"closest v1", kad_packet::make_closest_request(1, 0x0B, peer, id_from(0x20)),
         std::string("E4 20 0B ") + peer_id_wire + " 23 22 21 20 27 26 25 24 2B 2A 29 28 2F 2E 2D 2C"},
        {"closest v8", kad_packet::make_closest_request(8, 0x02, peer, peer),
         std::string("E4 21 02 ") + peer_id_wire + " " + peer_id_wire},
        {"source search v2", kad_packet::make_source_search(2, peer, 9), std::string("E4 30 ") + peer_id_wire + " 01"},
        {"source search v8", kad_packet::make_source_search(8, peer, 0x100000000ull),
         std::string("E4 34 ") + peer_id_wire + " 00 00 00 00 00 00 01 00 00 00"},
        {"keyword v2", kad_packet::make_keyword_search(2, peer), std::string("E4 30 ") + peer_id_wire + " 00 00"},
        {"keyword v8", kad_packet::make_keyword_search(8, peer), std::string("E4 33 ") + peer_id_wire + " 00 00"},
        {"publish v3", kad_packet::make_publish_source(3, peer, id_from(0), tags),
         std::string("E4 40 ") + peer_id_wire + " 01 00 " + own_id_wire +
             " 03 03 01 00 02 E8 03 00 00 08 01 00 FD 36 12 09 01 00 FF 01"},
        {"publish v8", kad_packet::make_publish_source(8, peer, id_from(0), tags),
         std::string("E4 44 ") + peer_id_wire + " " + own_id_wire +
             " 03 03 01 00 02 E8 03 00 00 08 01 00 FD 36 12 09 01 00 FF 01"},
        {"callback", kad_packet::make_callback_request(id_from(0), peer, 4662),
         std::string("E4 52 ") + own_id_wire + " " + peer_id_wire + " 36 12"},
        {"closest answer, none", kad_packet::make_closest_answer(0x29, peer, {}),
         std::string("E4 29 ") + peer_id_wire + " 00"},
        {"closest answer, one", kad_packet::make_closest_answer(0x28, peer, {old_contact}),
         std::string("E4 28 ") + peer_id_wire + " 01 " + peer_id_wire + " 03 00 00 7F 88 13 36 12 01"},
    };
    for (const row& r : rows) EXPECT_EQ(to_hex(r.produced), to_hex(hex(r.expected))) << r.name;

    // The node sends the same bytes to the contact's address.
    node->send_closest_request(contact, 0x0B, peer);
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].ip, peer_ip);
    EXPECT_EQ(sender.sent[0].port, peer_port);
    EXPECT_EQ(last_sent(), to_hex(hex(std::string("E4 21 0B ") + peer_id_wire + " " + peer_id_wire)));
    node->send_callback(id_from(0).to_string(), peer_ip, peer_port, peer, 4662);
    EXPECT_EQ(last_sent(), to_hex(hex(std::string("E4 52 ") + own_id_wire + " " + peer_id_wire + " 36 12")));
}

// A Kad-2 hello is answered with the own hello body; a hello answer with a
// tag count of 0 (as deployed clients send it) adds its sender.
TEST_F(kad_node, hello_and_hello_answer_with_no_tags) {
    receive(hex(std::string("E4 11 ") + peer_id_wire + " 36 12 08"));
    EXPECT_EQ(last_sent(), to_hex(hex(std::string("E4 19 ") + own_id_wire +
                                      " 36 12 04 02 03 01 00 F4 00 00 00 00 03 01 00 F5 00 00 00 00")));
    ASSERT_NE(node->routing_table().find(id_from(0x10)), nullptr);
    EXPECT_EQ(node->routing_table().find(id_from(0x10))->get_state(), kademlia_node::state_answered);
    EXPECT_EQ(listener.last_contact, "127.0.0.3:5000");

    receive(hex(std::string("E4 19 ") + "23 22 21 20 27 26 25 24 2B 2A 29 28 2F 2E 2D 2C 36 12 08 00"));
    const kademlia_node* answered = node->routing_table().find(id_from(0x20));
    ASSERT_NE(answered, nullptr);
    EXPECT_EQ(answered->get_version(), 8);
    EXPECT_EQ(answered->get_state(), kademlia_node::state_answered);

    // One tag in the short form is read as well; a cut tag drops the packet.
    receive(hex(std::string("E4 19 ") + "33 32 31 30 37 36 35 34 3B 3A 39 38 3F 3E 3D 3C 36 12 08 01 89 F6 07"));
    ASSERT_NE(node->routing_table().find(id_from(0x30)), nullptr);
    EXPECT_EQ(node->routing_table().find(id_from(0x30))->get_tags().size(), 1u);
    receive(hex(std::string("E4 19 ") + "43 42 41 40 47 46 45 44 4B 4A 49 48 4F 4E 4D 4C 36 12 08 01 89"));
    EXPECT_EQ(node->routing_table().find(id_from(0x40)), nullptr);
}

// Answers are taken only from the address asked, for that opcode and
// target, within the window; unsolicited ones change nothing.
TEST_F(kad_node, answers_only_to_requests_sent) {
    const std::string answer_09 = std::string("E4 09 ") + peer_id_wire + " 36 12 08 01 00 " + record_hex(0x50, 9, 8);
    receive(hex(answer_09));
    EXPECT_EQ(node->get_contact_count(), 0u) << "unsolicited 0x09";

    node->add_contact(peer_ip, peer_port, 4662, 8);
    ASSERT_EQ(last_sent(), "E4 01");
    receive(hex(answer_09), peer_ip, peer_port + 1);
    EXPECT_EQ(node->get_contact_count(), 0u) << "0x09 from another port";
    receive(hex(answer_09));
    EXPECT_EQ(node->get_contact_count(), 2u);
    receive(hex(std::string("E4 09 ") + "63 62 61 60 67 66 65 64 6B 6A 69 68 6F 6E 6D 6C 36 12 08 00 00"));
    EXPECT_EQ(node->get_contact_count(), 2u) << "one answer per request";

    // Closest answers: right target only, within the window.
    const kademlia_node contact(id_from(0x10), 0x7F000003, peer_port, 4662, 8);
    const kademlia_uint128 target = id_from(0x70);
    const std::string other_target =
        "E4 29 83 82 81 80 87 86 85 84 8B 8A 89 88 8F 8E 8D 8C 01 " + record_hex(0x90, 4, 8);
    const std::string right = "E4 29 73 72 71 70 77 76 75 74 7B 7A 79 78 7F 7E 7D 7C 02 " + record_hex(0x90, 4, 8) +
                              " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05 00 00 7F 88 13 36 12 08";
    node->send_closest_request(contact, 0x0B, target);
    receive(hex(other_target));
    EXPECT_TRUE(searches.contact_targets.empty());
    receive(hex(right), peer_ip, peer_port);
    ASSERT_EQ(searches.contact_targets.size(), 1u);
    EXPECT_EQ(searches.contact_targets[0], target);
    ASSERT_EQ(searches.contact_lists[0].size(), 2u) << "the all-zero id still reaches the search";
    EXPECT_EQ(searches.senders[0].get_version(), 3);
    EXPECT_EQ(node->get_contact_count(), 3u) << "but is not added";
    node->send_closest_request(contact, 0x0B, target);
    kp_clock::advance_ms(kademlia::answer_window);
    receive(hex(right));
    EXPECT_EQ(searches.contact_targets.size(), 1u) << "after the window";

    // Search results: 0x3B to a keyword search, results with no tags too;
    // several packets may answer one request.
    const std::string results = std::string("E4 3B ") + peer_id_wire +
                                " 73 72 71 70 77 76 75 74 7B 7A 79 78 7F 7E 7D 7C " + "02 00 " + peer_id_wire + " 00 " +
                                peer_id_wire + " 01 89 15 03";
    receive(hex(results));
    EXPECT_TRUE(searches.results.empty()) << "unsolicited 0x3B";
    node->send_keyword_search(contact, target);
    receive(hex(results));
    receive(hex(results));
    ASSERT_EQ(searches.results.size(), 4u);
    EXPECT_EQ(searches.results[0].tags, 0u);
    EXPECT_EQ(searches.results[1].tags, 1u);
    // A count larger than the bytes can hold is refused whole.
    receive(hex(std::string("E4 3B ") + peer_id_wire + " 73 72 71 70 77 76 75 74 7B 7A 79 78 7F 7E 7D 7C FF FF"));
    EXPECT_EQ(searches.results.size(), 4u);
}

// A bootstrap answer of 25 contacts connects a fresh node at its 20th.
TEST_F(kad_node, bootstrap_answer_connects_at_twenty) {
    node->add_contact(peer_ip, peer_port, 4662, 1);
    ASSERT_EQ(last_sent().substr(0, 5), "E4 00");
    std::string answer = "E4 08 19 00";
    for (int i = 0; i < 25; ++i)
        answer += " " + record_hex(static_cast<std::uint8_t>(0x80 + i * 5), static_cast<std::uint8_t>(10 + i), 8);
    receive(hex(answer));
    EXPECT_EQ(node->get_contact_count(), 25u);
    ASSERT_EQ(listener.events.size(), 1u);
    EXPECT_EQ(listener.events[0], "connected at 20");
    EXPECT_EQ(node->get_state(), kademlia::state_connected);
    EXPECT_EQ(kademlia::published_state(), kademlia::state_connected);
    EXPECT_EQ(searches.own_lookups, 1);
    ASSERT_EQ(searches.lookups.size(), 1u);
    EXPECT_EQ(searches.lookups[0], id_from(0));
    // Connected: a new contact goes into the bootstrap pool, nothing is sent.
    const std::size_t sent = sender.sent.size();
    node->add_contact(htonl(0x7F000063), 7000, 0, 8);
    EXPECT_EQ(sender.sent.size(), sent);
    EXPECT_EQ(node->boot_strap().size(), 1u);
}

TEST_F(kad_node, closest_requests_by_type_and_receiver) {
    for (int i = 0; i < 30; ++i) {
        node->routing_table().add(kademlia_node(id_from(static_cast<std::uint8_t>(0x40 + i)), 0x7F000009, 1, 1, 8),
                                  true, GetTickCount());
    }
    const std::string tail = std::string(" 23 22 21 20 27 26 25 24 2B 2A 29 28 2F 2E 2D 2C ") + own_id_wire;
    receive(hex("E4 21 35" + tail));
    EXPECT_TRUE(sender.sent.empty()) << "type 0x35 asks for 21";
    receive(hex(std::string("E4 21 14 23 22 21 20 27 26 25 24 2B 2A 29 28 2F 2E 2D 2C ") + peer_id_wire));
    EXPECT_TRUE(sender.sent.empty()) << "another receiver";
    receive(hex("E4 21 14" + tail));
    ASSERT_EQ(sender.sent.size(), 1u);
    const std::string& answer = sender.sent[0].bytes;
    EXPECT_EQ(to_hex(answer.substr(0, 19)), to_hex(hex("E4 29 23 22 21 20 27 26 25 24 2B 2A 29 28 2F 2E 2D 2C 14")));
    EXPECT_EQ(answer.size(), 19u + 20 * 25);
    receive(hex("E4 20 03" + tail));
    EXPECT_EQ(sender.sent.back().bytes.size(), 19u + 3 * 25);
    EXPECT_EQ(static_cast<std::uint8_t>(sender.sent.back().bytes[1]), 0x28);
}

// 0xE5: the body after the header inflates and is handled as 0xE4.
TEST_F(kad_node, packed_packets_and_demultiplexing) {
    const std::string body = hex(std::string(peer_id_wire) + " 36 12 08");
    std::string packed(compressBound(body.size()), '\0');
    uLongf packed_size = packed.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                        reinterpret_cast<const Bytef*>(body.data()), body.size(), 9),
              Z_OK);
    receive(hex("E5 11") + packed.substr(0, packed_size));
    EXPECT_EQ(last_sent().substr(0, 5), "E4 19");
    EXPECT_NE(node->routing_table().find(id_from(0x10)), nullptr);

    receive(hex("E5 11 01 02 03 04"));
    receive(hex("E4"));
    receive(hex("17 01"));
    EXPECT_EQ(listener.errors,
              (std::vector<std::int32_t>{kademlia::error_unpack, kademlia::error_size, kademlia::error_protocol}));

    // The whole 8192-byte buffer is handled; one byte more is a bad size.
    std::string peer_udp(8192, '\0');
    peer_udp[0] = static_cast<char>(0xC5);
    peer_udp[1] = static_cast<char>(0x90);
    receive(peer_udp);
    ASSERT_EQ(others.peer.size(), 1u);
    EXPECT_EQ(others.peer[0], std::make_pair(std::uint8_t{0x90}, std::size_t{8190}));
    node->handle_datagram(reinterpret_cast<const std::uint8_t*>(peer_udp.data()), 8193, peer_ip, peer_port);
    EXPECT_EQ(others.peer.size(), 1u);
    EXPECT_EQ(listener.errors.back(), kademlia::error_size);

    receive(hex("F1 09 00 00 00 07 AA BB"));
    ASSERT_EQ(others.nat.size(), 1u);
    EXPECT_EQ(others.nat[0], std::make_pair(std::uint8_t{0x07}, std::size_t{2}));
}

// 0x5A only while a buddy request to that address is outstanding and the
// check id's search runs.
TEST_F(kad_node, buddy_answer_needs_a_request) {
    const std::string answer = std::string("E4 5A ") + peer_id_wire + " " + own_id_wire + " 36 12";
    searches.running = id_from(0x10);
    receive(hex(answer));
    EXPECT_TRUE(listener.events.empty());
    node->expect_buddy(peer_ip, peer_port);
    receive(hex(answer));
    ASSERT_EQ(listener.events.size(), 1u);
    EXPECT_EQ(listener.events[0], "buddy 4662");
    ASSERT_EQ(searches.stopped.size(), 1u);
    receive(hex(answer));
    EXPECT_EQ(listener.events.size(), 1u);
}

// The timer bootstraps from the pool while not connected, ticks the
// searches and probes on the 60 s upkeep.
TEST_F(kad_node, timer_steps_bootstrap_and_upkeep) {
    node->boot_strap().load_bytes(
        reinterpret_cast<const std::uint8_t*>(hex("01 00 00 00 09 00 00 7F 88 13 08 00").data()), 12);
    node->on_timer();
    EXPECT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].ip, htonl(0x7F000009));
    EXPECT_EQ(searches.ticks, 1);
    node->routing_table().add(kademlia_node(id_from(0x10), 0x7F000003, peer_port, 1, 8), false, GetTickCount());
    kp_clock::advance_ms(60001);
    sender.sent.clear();
    node->on_timer();
    ASSERT_EQ(sender.sent.size(), 2u);
    EXPECT_EQ(to_hex(sender.sent[1].bytes.substr(0, 2)), "E4 11") << "the probe";
}
