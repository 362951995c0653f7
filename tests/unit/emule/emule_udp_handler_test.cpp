#include "emule/emule_udp_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/emule/wire_support.h"

namespace {

const std::string file_hex = "11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11";
const std::string other_hex = "22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22";
constexpr std::uint32_t net32(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}
const std::uint32_t peer_ip = net32(0x7F000003);
const std::uint16_t peer_port = 4672;

class fake_peer : public emule_udp_peer {
public:
    std::uint8_t udp_version() const override { return version; }
    kademlia_uint128 task_hash() const override {
        const std::string bytes = from_hex(file_hex);
        return kademlia_uint128(reinterpret_cast<const std::uint8_t*>(bytes.data()));
    }
    bool has_download_pipe() const override { return pipe; }
    std::vector<bool> own_parts() const override { return {true, false, true}; }
    void set_peer_parts(const std::vector<bool>& parts) override { peer_parts = parts; }
    void set_queue_rank(std::uint16_t r) override { rank = r; }
    bool requires_obfuscation() const override { return obfuscated; }
    std::uint32_t ip() const override { return peer_ip; }
    std::uint16_t udp_port() const override { return peer_port; }

    std::uint8_t version = 4;
    bool pipe = true;
    bool obfuscated = false;
    std::vector<bool> peer_parts;
    int rank = -1;
};

class fake_environment : public emule_udp_environment {
public:
    emule_udp_peer* find_peer(std::uint32_t ip, std::uint16_t port) override {
        return ip == peer_ip && port == peer_port ? &peer : nullptr;
    }
    bool has_running_task(const kademlia_uint128& hash) override { return hash == peer.task_hash() && running; }
    void connect_peer(std::uint32_t ip, std::uint16_t port) override { connects.push_back({ip, port}); }
    bool forward_nat(const kademlia_uint128&, bool reply, std::uint32_t, std::uint16_t, const kademlia_uint128&,
                     std::uint32_t value) override {
        forwarded.push_back({reply, value});
        return true;
    }
    void on_nat_connect(const std::uint8_t*, std::size_t length, std::uint32_t, std::uint16_t) override {
        nat.push_back(length);
    }
    kademlia_uint128 local_user_hash() override { return kademlia_uint128(std::uint8_t{0xAB}); }
    void send(std::uint32_t ip, std::uint16_t port, std::string_view bytes) override {
        sent.push_back(to_hex(std::string(bytes)));
        sent_to.push_back({ip, port});
    }
    std::uint32_t now() override { return clock; }

    fake_peer peer;
    bool running = true;
    std::uint32_t clock = 1000;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> connects, sent_to;
    std::vector<std::pair<bool, std::uint32_t>> forwarded;
    std::vector<std::size_t> nat;
    std::vector<std::string> sent;
};

class peer_udp : public ::testing::Test {
protected:
    void receive(const std::string& body_hex, std::uint32_t ip = peer_ip, std::uint16_t port = peer_port) {
        const std::string bytes = from_hex(body_hex);
        handler.on_packet(static_cast<std::uint8_t>(bytes[0]), reinterpret_cast<const std::uint8_t*>(bytes.data()) + 1,
                          bytes.size() - 1, ip, port);
    }
    fake_environment env;
    emule_udp_handler handler{env};
};

}  // namespace

// Re-asks and their answers, against bytes written by hand: the part status
// is u16 count then one bit per part, least significant first.
TEST_F(peer_udp, reask_and_answer_golden_bytes) {
    struct row {
        const char* name;
        std::uint8_t version;
        std::string packet;  // opcode and body
        std::vector<std::string> answer;
        std::vector<bool> peer_parts;
    };
    const row rows[] = {
        {"version 4: status read, answered with ours and rank 1",
         4,
         "90 " + file_hex + " 02 00 02 05 00",
         {"C5 91 03 00 05 01 00"},
         {false, true}},
        {"version 3: no status either way", 3, "90 " + file_hex + " 05 00", {"C5 91 01 00"}, {}},
        {"another file: still answered with the task's status",
         4,
         "90 " + other_hex + " 02 00 02 05 00",
         {"C5 91 03 00 05 01 00"},
         {}},
        {"cut short before the hash: nothing", 4, "90 11 11", {}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        env.sent.clear();
        env.peer.peer_parts.clear();
        env.peer.version = r.version;
        receive(r.packet);
        EXPECT_EQ(env.sent, r.answer);
        EXPECT_EQ(env.peer.peer_parts, r.peer_parts);
    }
    ASSERT_FALSE(env.sent_to.empty());
    EXPECT_EQ(env.sent_to.back(), std::make_pair(peer_ip, peer_port));
}

TEST_F(peer_udp, reask_answers_only_from_a_peer_of_a_task) {
    // Another port of the same address, another address: no peer, nothing.
    receive("90 " + file_hex + " 00 00 05 00", peer_ip, peer_port + 1);
    receive("91 00 00 07 00", net32(0x7F000009));
    EXPECT_TRUE(env.sent.empty());
    EXPECT_EQ(env.peer.rank, -1);
    struct row {
        std::uint8_t version;
        const char* packet;
        int rank;
        std::vector<bool> parts;
    };
    const row rows[] = {
        {3, "91 07 00", 7, {}},
        {3, "91 07", 0, {}},  // the rank cut short
        {4, "91 03 00 06 2A 00", 42, {false, true, true}},
        {4, "91 03 00", -1, {}},  // the status cut short: nothing taken
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.packet);
        env.peer.rank = -1;
        env.peer.peer_parts.clear();
        env.peer.version = r.version;
        receive(r.packet);
        EXPECT_EQ(env.peer.rank, r.rank);
        EXPECT_EQ(env.peer.peer_parts, r.parts);
    }
}

TEST_F(peer_udp, no_answer_without_a_pipe_or_to_an_obfuscating_peer) {
    env.peer.pipe = false;
    receive("90 " + file_hex + " 00 00 05 00");
    env.peer.pipe = true;
    env.peer.obfuscated = true;
    receive("90 " + file_hex + " 00 00 05 00");
    EXPECT_TRUE(env.sent.empty());
}

// Relayed callbacks connect only for a running task, and callbacks and NAT
// relay requests are rate-limited per sender address.
TEST_F(peer_udp, callbacks_and_nat_relays_rate_limited) {
    const std::string callback = "F8 " + file_hex + " 7F 00 00 05 36 12";
    env.running = false;
    receive(callback);
    EXPECT_TRUE(env.connects.empty());
    env.running = true;
    receive("F8 " + other_hex + " 7F 00 00 05 36 12");
    EXPECT_TRUE(env.connects.empty());
    for (int i = 0; i < 6; ++i) receive(callback);
    ASSERT_EQ(env.connects.size(), emule_udp_handler::rate_limit);
    EXPECT_EQ(env.connects[0], std::make_pair(net32(0x7F000005), std::uint16_t{0x1236}));
    receive("FC " + file_hex + " " + other_hex + " 09 00 00 00");
    EXPECT_TRUE(env.forwarded.empty());  // the same sender, the same period
    env.clock += emule_udp_handler::rate_period;
    receive("FD " + file_hex + " " + other_hex + " 09 00 00 00");
    ASSERT_EQ(env.forwarded.size(), 1u);
    EXPECT_EQ(env.forwarded[0], std::make_pair(true, std::uint32_t{9}));
    receive("FC " + file_hex + " " + other_hex + " 09 00", net32(0x7F000008));  // cut short
    EXPECT_EQ(env.forwarded.size(), 1u);
}

// 0xF7 goes to the NAT-traversal client and is answered with 0xFC (id,
// our user hash, value) to the sender.
TEST_F(peer_udp, nat_connect_reply_request_answered) {
    receive("F7 7F 00 00 05 36 12 " + other_hex + " 01 02 03 04");
    ASSERT_EQ(env.nat.size(), 1u);
    ASSERT_EQ(env.sent.size(), 1u);
    EXPECT_EQ(env.sent[0],
              to_hex(from_hex("C5 FC " + other_hex + " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 AB 01 02 03 04")));
    receive("F6 01 02");
    EXPECT_EQ(env.nat.size(), 2u);
    EXPECT_EQ(env.sent.size(), 1u);
}
