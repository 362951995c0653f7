/*
 * Feeds hand-built server datagrams to the handler and checks what comes out: sources announced to
 * a listener, or fields stored in the server's list entry. The fixture lists one server, registers
 * the recorder and passes bytes straight to on_datagram, so no socket takes part. The server and
 * listener lists are shared singletons, so set-up and tear-down have to leave them without traces
 * of a test. Answers count only after matching state exists: a source request, a challenge, or a
 * pending crypt ping.
 */
#include "emule/emule_cs_udp_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "emule/emule_server_link.h"
#include "emule/emule_servers_list.h"
#include "platform/win32/clock.h"
#include "unit/emule/peer_link_support.h"
#include "unit/emule/wire_support.h"
#include "unit/runtime/fake_store.h"
#include "unit/runtime/temp_folder.h"

using peer_link_test::le16;
using peer_link_test::le32;
using peer_link_test::le64;

namespace {

// Turns each announced source into one line of text, so a test can compare the order and number of
// calls as well as their values. The first four hex digits are enough to tell hash_a (aa01) from
// hash_b (bb01).
class source_recorder : public emule_server_listener {
public:
    std::vector<std::string> events;
    void on_found_source(const kademlia_uint128& hash, std::uint32_t id, std::uint16_t port, std::uint32_t,
                         std::uint16_t server_port, std::uint8_t, const kademlia_uint128&) override {
        events.push_back(lower_hex(hash.to_string()).substr(0, 4) + " " + std::to_string(id) + ":" +
                         std::to_string(port) + " server port " + std::to_string(server_port));
    }
};

const std::string hash_a = from_hex("AA 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
const std::string hash_b = from_hex("BB 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
const std::uint32_t server_ip = inet_addr("10.4.4.4");
constexpr std::uint16_t server_port = 4661;

// Only the pointer is passed on, without a length, so the string has to hold all 16 bytes of the
// hash.
kademlia_uint128 hash_of(const std::string& bytes) {
    return kademlia_uint128(reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

// One record is 25 bytes: protocol and opcode (2), hash (16), a source count of one, then the id
// (4) and port (2), both little-endian. Records can be joined with + to share a datagram.
std::string found(const std::string& hash, std::uint32_t id, std::uint16_t port) {
    return "\xE3\x9B" + hash + "\x01" + le32(id) + le16(port);
}

class server_datagrams : public ::testing::Test {
protected:
    void SetUp() override {
        // The answer window is measured in time, so the clock has to be under the test's control
        // before a request is made.
        kp_clock::use_manual();
        emule_servers_list::instance().clear();
        emule_servers_list::instance().set_folder(folder.path());
        emule_servers_list::instance().add_server(server_ip, server_port, "udp");
        server_listener_list::instance()->add(&listener);
    }
    void TearDown() override {
        // The recorder is a member of the fixture and dies with it, so the shared list must drop
        // its pointer first.
        server_listener_list::instance()->remove(&listener);
        emule_servers_list::instance().clear();
        kp_clock::use_real();
    }
    // Takes the bytes by value because the handler gets a writable pointer; the caller's string
    // stays unchanged. The default source port is 4661 + 4 = 4665.
    void receive(std::string bytes, std::uint32_t ip = server_ip, std::uint16_t port = server_port + 4) {
        handler.on_datagram(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size(), ip, port);
    }
    // Dereferences the lookup directly, so it may be called only while the server is listed,
    // between set-up and tear-down.
    emule_server_entry& entry() { return *emule_servers_list::instance().find_server(server_ip); }

    temp_folder folder;
    fake_setting_store settings;
    fake_stat_store stats;
    // Built from the two stores above it, so it must stay declared after them; members are
    // destroyed in reverse order, which ends this one first.
    installed_stores stores{settings, stats};
    source_recorder listener;
    emule_cs_udp_handler handler;
};

}  // namespace

TEST_F(server_datagrams, sources_are_taken_only_for_hashes_asked_of_that_server_from_its_port_plus_4) {
    receive(found(hash_a, 0x0100007F, 4662));  // not asked yet
    // From here on, each refused datagram differs from an acceptable one in a single respect:
    // address, port or hash.
    handler.request_sources(hash_of(hash_a), 1000);
    receive(found(hash_a, 0x0100007F, 4662), inet_addr("10.5.5.5"));        // an unlisted address
    receive(found(hash_a, 0x0100007F, 4662), server_ip, server_port);       // the TCP port
    receive(found(hash_a, 0x0100007F, 4662), server_ip, server_port + 12);  // no crypt ping pending
    receive(found(hash_b, 0x0100007F, 4662));                               // another hash
    EXPECT_TRUE(listener.events.empty());
    // Two records of one datagram, then one introduced by another opcode.
    receive(found(hash_a, 0x0100007F, 4662) + found(hash_a, 0x0200007F, 4663) + "\xE3\x99" + hash_a);
    // The ids are the little-endian address bytes read as a number: 0x0100007F is 16777343. The
    // reported port is the listed 4661, not the 4665 the datagram came from.
    EXPECT_EQ(listener.events,
              (std::vector<std::string>{"aa01 16777343:4662 server port 4661", "aa01 33554559:4663 server port 4661"}));
    // A record that does not read completely ends the datagram.
    listener.events.clear();
    // The count byte promises three sources, but after the first (id 7, port 1) only the four id
    // bytes of the second follow. The complete source is still announced.
    receive("\xE3\x9B" + hash_a + "\x03" + le32(7) + le16(1) + le32(8));
    EXPECT_EQ(listener.events, (std::vector<std::string>{"aa01 7:1 server port 4661"}));
    // Outside the answer window the hash counts as not asked.
    listener.events.clear();
    // Advancing by exactly the window's length is already too late, so the end of the window is
    // exclusive.
    kp_clock::advance_ms(emule_cs_udp_handler::answer_window_ms);
    receive(found(hash_a, 0x0100007F, 4662));
    EXPECT_TRUE(listener.events.empty());
}

TEST_F(server_datagrams, a_status_answer_needs_the_challenge_in_flight) {
    // A nonzero challenge stands for a status request in flight; the failure count starts above
    // zero so that its clearing can be seen.
    entry().challenge = 0x55AA1234;
    entry().fail_count = 6;
    const std::string status = le32(50) + le32(60) + le32(1000) + le32(300) + le32(400) + le32(0x220) + le32(5) +
                               le16(4672) + le16(4671) + le32(0xCAFE0001);
    receive("\xE3\x97" + le32(0x55AA9999) + status);  // stale
    EXPECT_EQ(entry().users, 0u);
    // Any datagram from the server clears its failures.
    EXPECT_EQ(entry().fail_count, 0u);
    // Challenge and users make 8 bytes after the opcode. The refusal leaves the challenge in
    // flight, which is why the full answer below still matches it.
    receive("\xE3\x97" + le32(0x55AA1234) + le32(50));  // fewer than 12 bytes
    EXPECT_EQ(entry().users, 0u);
    receive("\xE3\x97" + le32(0x55AA1234) + status);
    // An accepted answer uses up its challenge, so the next one needs a new value set first.
    EXPECT_EQ(entry().challenge, 0u);
    EXPECT_EQ(entry().users, 50u);
    EXPECT_EQ(entry().files, 60u);
    EXPECT_EQ(entry().soft_file_limit, 300u);
    EXPECT_EQ(entry().udp_flags, 0x220u);
    EXPECT_EQ(entry().obfuscated_udp_port, 4672u);
    EXPECT_EQ(entry().obfuscated_tcp_port, 4671u);
    EXPECT_EQ(entry().udp_key, 0xCAFE0001u);
    // Fields missing at the end keep the stored values.
    entry().challenge = 0x55AA0001;
    // Exactly 12 bytes after the opcode: challenge, users and files. This is the shortest answer
    // that is taken.
    receive("\xE3\x97" + le32(0x55AA0001) + le32(70) + le32(80));
    EXPECT_EQ(entry().users, 70u);
    EXPECT_EQ(entry().soft_file_limit, 300u);
    EXPECT_EQ(entry().udp_key, 0xCAFE0001u);
}

TEST_F(server_datagrams, the_answer_to_a_crypt_ping_is_deobfuscated_with_the_challenge) {
    entry().obfuscated_ping_pending = true;
    // The same value appears three times: here, as the script's key argument and inside the
    // payload. It both decodes the datagram and passes the challenge check afterwards.
    entry().challenge = 0x0BADF00D;
    const std::string payload = "\xE3\x97" + le32(0x0BADF00D) + le32(9) + le32(10);
    FILE* pipe = ::popen(("python3 " KP_TEST_SOURCE_DIR "/tests/fixtures/cs_obfuscation_vectors.py udp 0x0BADF00D "
                          "1234 3 " +
                          lower_hex(payload))
                             .c_str(),
                         "r");
    ASSERT_NE(pipe, nullptr);
    char line[1024] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    ::pclose(pipe);
    std::string hex(line);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    // A client without obfuscation takes the datagram as it is: its first
    // byte is no 0xE3.
    handler.set_local_obfuscation_source([] { return false; });
    // The refused attempt must leave the challenge and the pending mark alone, since the same
    // datagram has to succeed on the second try. Port + 12 is accepted here because a crypt ping
    // is pending.
    receive(from_hex(hex), server_ip, server_port + 12);
    EXPECT_EQ(entry().users, 0u);
    handler.set_local_obfuscation_source([] { return true; });
    receive(from_hex(hex), server_ip, server_port + 12);
    EXPECT_EQ(entry().users, 9u);
    EXPECT_EQ(entry().files, 10u);
    EXPECT_FALSE(entry().obfuscated_ping_pending);
}

TEST(emule_cs_udp_handler, source_requests_take_0x94_with_the_size_for_servers_of_large_files) {
    const kademlia_uint128 hash = hash_of(hash_a);
    EXPECT_EQ(to_hex(emule_cs_udp_handler::make_source_request(hash, 1000, 0)), to_hex("\xE3\x9A" + hash_a));
    EXPECT_EQ(to_hex(emule_cs_udp_handler::make_source_request(hash, 0xFFB4F000ull, 0)), to_hex("\xE3\x9A" + hash_a));
    EXPECT_EQ(to_hex(emule_cs_udp_handler::make_source_request(hash, 1000, 0x20)),
              to_hex("\xE3\x94" + hash_a + le32(1000)));
    // A zero in the 32-bit size field says that a 64-bit size follows, giving 30 bytes instead of
    // 22. This size would still fit in 32 bits, so the switch comes before the field overflows.
    EXPECT_EQ(to_hex(emule_cs_udp_handler::make_source_request(hash, 0xFFB4F000ull, 0x20)),
              to_hex("\xE3\x94" + hash_a + le32(0) + le64(0xFFB4F000ull)));
}
