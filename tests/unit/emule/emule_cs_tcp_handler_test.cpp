/*
 * Feeds hand-built server packets to the TCP handler and compares what it reports, then checks the
 * packets it writes byte for byte. The server_packets fixture passes a body to dispatch, or header
 * and body to on_packet, and the handler answers through a listener and a connector that record
 * each call as text. The handler, the server object and the server list share process-wide state,
 * so SetUp and TearDown clear or restore it around each test. The write functions are static and
 * are tested without a connection.
 */
#include "emule/emule_cs_tcp_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "emule/emule_package.h"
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

// Every server event, as text.
class recording_server_listener : public emule_server_listener {
public:
    // One list for all event kinds, so a comparison also fixes the order in which different events
    // arrive.
    std::vector<std::string> events;
    void on_connected(const std::string& address, std::uint16_t port) override {
        events.push_back("connected " + address + ":" + std::to_string(port));
    }
    void on_message(const std::string& text) override { events.push_back("message " + text); }
    void on_warning(const std::string& text) override { events.push_back("warning " + text); }
    void on_status(std::uint32_t users, std::uint32_t files) override {
        events.push_back("status " + std::to_string(users) + " " + std::to_string(files));
    }
    void on_found_source(const kademlia_uint128& hash, std::uint32_t id, std::uint16_t port, std::uint32_t server_ip,
                         std::uint16_t server_port, std::uint8_t crypt, const kademlia_uint128& user) override {
        // Only the first four hex digits of a hash are kept, enough to tell the test hashes apart
        // ("abcd" and "1234"). The user part appears only for a nonzero hash.
        events.push_back("source " + lower_hex(hash.to_string()).substr(0, 4) + " " + std::to_string(id) + ":" +
                         std::to_string(port) + " via " + std::to_string(server_ip) + ":" +
                         std::to_string(server_port) + " crypt " + std::to_string(crypt) +
                         (user.is_zero() ? "" : " user " + lower_hex(user.to_string()).substr(0, 4)));
    }
    void on_search_result(const kademlia_uint128& hash, const std::string& name, std::uint64_t size, std::uint32_t id,
                          std::uint16_t port) override {
        events.push_back("result " + lower_hex(hash.to_string()).substr(0, 4) + " " + name + " " +
                         std::to_string(size) + " " + std::to_string(id) + ":" + std::to_string(port));
    }
};

// Records the connection requests that callback packets lead to, without opening any.
class recording_connector : public server_callback_connector {
public:
    std::vector<std::string> calls;
    void connect_callback_peer(std::uint32_t ip, std::uint16_t port, std::uint8_t crypt, const std::string& user,
                               std::uint32_t server_ip, std::uint16_t server_port) override {
        in_addr address{};
        // The address is already in network byte order, so it goes into the structure without a
        // swap.
        address.s_addr = ip;
        // inet_ntoa returns a static buffer that the next call overwrites, so the text is copied
        // into a string at once.
        calls.push_back(std::string(inet_ntoa(address)) + ":" + std::to_string(port) + " crypt " +
                        std::to_string(crypt) + " user " + std::to_string(user.size()) + " server " +
                        std::to_string(server_ip) + ":" + std::to_string(server_port));
    }
};

const std::string file_hash = from_hex("AB CD 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E");
const std::string user_hash = from_hex("12 34 00 11 22 33 44 55 66 77 88 99 AA BB CC DD");
const std::uint32_t server_ip = inet_addr("10.1.2.3");

std::string body(std::uint8_t opcode, const std::string& rest) {
    return std::string(1, static_cast<char>(opcode)) + rest;
}

// Gives each test a handler that knows its server but has no connection, with recording ends for
// its events and callbacks.
class server_packets : public ::testing::Test {
protected:
    void SetUp() override {
        kp_clock::use_manual();
        // The server list is a single shared instance, so entries of an earlier test have to go
        // before this one counts or looks up servers.
        emule_servers_list::instance().clear();
        emule_servers_list::instance().set_folder(folder.path());
        emule_server::set_callback_connector(&connector);
        server_listener_list::instance()->add(&listener);
        handler = std::make_unique<emule_cs_tcp_handler>(*emule_server::instance(), false);
        // Not connected: connect records the server, the socket fails.
        handler->connect(server_ip, 4661);
        // Drops whatever the failed connection attempt reported, so each test sees only events
        // from its own packets.
        listener.events.clear();
    }
    void TearDown() override {
        // The handler goes first, while the listener and the connector it may report to are still
        // registered.
        handler.reset();
        server_listener_list::instance()->remove(&listener);
        emule_server::set_callback_connector(nullptr);
        emule_servers_list::instance().clear();
        kp_clock::use_real();
    }
    void feed(std::uint8_t opcode, const std::string& rest) {
        // The body needs a name of its own because dispatch gets a bare pointer into it, which
        // must hold until the call returns.
        const std::string b = body(opcode, rest);
        handler->dispatch(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
    }

    temp_folder folder;
    fake_setting_store settings;
    fake_stat_store stats;
    // Members are destroyed in reverse order, so this one, declared after the two stores it refers
    // to, goes before them.
    installed_stores stores{settings, stats};
    recording_server_listener listener;
    recording_connector connector;
    std::unique_ptr<emule_cs_tcp_handler> handler;
};

}  // namespace

TEST(emule_cs_tcp_handler, a_header_is_refused_for_another_protocol_a_size_of_0_or_above_the_cap) {
    emule_cs_tcp_handler handler(*emule_server::instance(), false);
    struct row {
        std::string header;
        bool accepted;
        std::uint32_t length;
    };
    // A header is one protocol byte and a 32-bit size, low byte first. The cap itself is accepted
    // and one more is refused; the largest 32-bit value is refused as well.
    const row rows[] = {
        {"\xE3" + le32(1), true, 1},
        {"\xC5" + le32(100), true, 100},
        {"\xD4" + le32(emule_cs_tcp_handler::max_server_packet_size), true,
         emule_cs_tcp_handler::max_server_packet_size},
        {"\xE3" + le32(emule_cs_tcp_handler::max_server_packet_size + 1), false, 0},
        {"\xE3" + le32(0), false, 0},
        {"\xE3" + le32(0xFFFFFFFF), false, 0},
        {"\x00" + le32(10), false, 0},
        {"\xE3" + le32(10).substr(0, 3), false, 0},
    };
    for (const row& r : rows) {
        std::uint32_t length = 0;
        EXPECT_EQ(handler.parse_header(reinterpret_cast<const std::uint8_t*>(r.header.data()), r.header.size(), length),
                  r.accepted)
            << to_hex(r.header);
        // The length is compared only for accepted headers; a refused one makes no promise about
        // it.
        if (r.accepted) {
            EXPECT_EQ(length, r.length);
        }
    }
}

TEST_F(server_packets, found_sources_stop_at_the_first_record_that_does_not_read_completely) {
    // A count of 3 with two whole records and half of a third.
    feed(0x42, file_hash + "\x03" + le32(0x0100007F) + le16(4662) + le32(77) + le16(10) + le32(5));
    // 0x44: crypt options, and the user hash only when bit 7 is set.
    feed(0x44,
         file_hash + "\x02" + le32(0x0200007F) + le16(1) + "\x81" + user_hash + le32(0x0300007F) + le16(2) + "\x01");
    const std::string via = " via " + std::to_string(server_ip) + ":4661";
    // Addresses print as decimal numbers: 0x0100007F is 16777343, which is 127.0.0.1. The third
    // record of the first packet has its 4-byte id but no port and gives no event. Crypt 129 is
    // 0x81, whose bit 7 announces the user hash; with 0x01 none is read.
    EXPECT_EQ(listener.events, (std::vector<std::string>{
                                   "source abcd 16777343:4662" + via + " crypt 0",
                                   "source abcd 77:10" + via + " crypt 0",
                                   "source abcd 33554559:1" + via + " crypt 129 user 1234",
                                   "source abcd 50331775:2" + via + " crypt 1",
                               }));
}

TEST_F(server_packets, a_callback_request_takes_crypt_options_and_hash_only_from_17_more_bytes) {
    settings.put_number("emule", "server_named_lan_addresses", 1);
    const std::string peer = le32(inet_addr("10.9.8.7")) + le16(4662);
    // 6 bytes, the shortest form: address and port only.
    feed(0x35, peer);
    feed(0x35, peer + user_hash);                    // 22 bytes: 16 more only
    feed(0x35, peer + "\x03" + user_hash);           // 23 bytes
    feed(0x35, peer + "\x03" + std::string(16, 0));  // an all-zero hash is none
    const std::string server = " server " + std::to_string(server_ip) + ":4661";
    // One option byte and a 16-byte hash make the 17 extra bytes. With only 16 extra the whole
    // tail is ignored, so crypt stays 0; with 17 and a zero hash the options still count, but no
    // user is passed.
    EXPECT_EQ(connector.calls, (std::vector<std::string>{
                                   "10.9.8.7:4662 crypt 0 user 0" + server,
                                   "10.9.8.7:4662 crypt 0 user 0" + server,
                                   "10.9.8.7:4662 crypt 3 user 16" + server,
                                   "10.9.8.7:4662 crypt 3 user 0" + server,
                               }));
}

TEST_F(server_packets, a_callback_to_an_address_a_server_may_not_name_is_refused) {
    struct row {
        const char* address;
        std::uint16_t port;
        bool lan_allowed;
        bool followed;
    };
    const row rows[] = {
        {"0.0.0.0", 4662, true, false},     {"255.255.255.255", 4662, true, false},
        {"224.0.0.1", 4662, true, false},   {"239.1.1.1", 4662, true, false},
        {"8.8.4.4", 0, true, false},        {"127.0.0.1", 4662, false, false},
        {"10.0.0.5", 4662, false, false},   {"192.168.1.1", 4662, false, false},
        {"172.20.0.1", 4662, false, false}, {"169.254.3.3", 4662, false, false},
        {"127.0.0.1", 4662, true, true},    {"8.8.4.4", 4662, false, true},
        {"172.32.0.1", 4662, false, true},
    };
    // The clock stands still, so all rows share one rate window. Its allowance has to cover the
    // three rows that are followed.
    for (const row& r : rows) {
        settings.put_number("emule", "server_named_lan_addresses", r.lan_allowed ? 1 : 0);
        connector.calls.clear();
        feed(0x35, le32(inet_addr(r.address)) + le16(r.port));
        EXPECT_EQ(connector.calls.size(), r.followed ? 1u : 0u) << r.address << ":" << r.port;
    }
}

TEST_F(server_packets, callbacks_are_rate_limited_per_window) {
    settings.put_number("emule", "server_named_lan_addresses", 1);
    const std::string peer = le32(inet_addr("10.9.8.7")) + le16(4662);
    // All 50 requests come at the same instant, so the number that gets through is exactly the
    // allowance of one window. The test needs that allowance to be below 50.
    for (int i = 0; i < 50; ++i) feed(0x35, peer);
    EXPECT_EQ(connector.calls.size(), emule_cs_tcp_handler::callbacks_per_window);
    // One millisecond before the window ends the request is still refused; at exactly its length a
    // new window opens. Moving the clock by hand makes both sides of the edge testable.
    kp_clock::advance_ms(emule_cs_tcp_handler::callback_window_ms - 1);
    feed(0x35, peer);
    EXPECT_EQ(connector.calls.size(), emule_cs_tcp_handler::callbacks_per_window);
    kp_clock::advance_ms(1);
    feed(0x35, peer);
    EXPECT_EQ(connector.calls.size(), emule_cs_tcp_handler::callbacks_per_window + 1);
}

TEST_F(server_packets, server_messages_report_errors_with_the_address_and_warnings) {
    // The fail count is kept in the list entry of the server, so the entry must exist before an
    // error message arrives.
    emule_servers_list::instance().add_server(server_ip, 4661, "one");
    // The wire form of a message: a 16-bit byte count, then the text without a terminator.
    auto text = [](const std::string& t) { return le16(static_cast<std::uint16_t>(t.size())) + t; };
    feed(0x38, text("Welcome"));
    feed(0x38, text("eRRor: too many users"));
    feed(0x38, text("WARNING: low id"));
    feed(0x38, text("Error and warning"));
    // The greeting has neither word and gives no event. "Error" is found in any letter case, and
    // the address follows the text without a separator. A text with both words gives two events,
    // and its warning carries the address too.
    EXPECT_EQ(listener.events, (std::vector<std::string>{
                                   "message eRRor: too many users10.1.2.3",
                                   "warning WARNING: low id",
                                   "message Error and warning10.1.2.3",
                                   "warning Error and warning10.1.2.3",
                               }));
    // Only the two texts with "error" count as failures; the plain warning does not.
    EXPECT_EQ(emule_servers_list::instance().find_server(server_ip)->fail_count, 2u);
}

TEST_F(server_packets, the_id_change_logs_in_and_status_and_rejection_are_reported) {
    emule_servers_list::instance().add_server(server_ip, 4661, "one");
    // 0x00FFFFFF is the largest low id, and the second number holds the server's flags, which must
    // reach the list entry.
    feed(0x40, le32(0x00FFFFFF) + le32(0x519));
    feed(0x34, le32(12) + le32(34));
    feed(0x05, "");
    EXPECT_TRUE(handler->is_logged_in());
    EXPECT_EQ(handler->client_id(), 0x00FFFFFFu);
    EXPECT_EQ(emule_servers_list::instance().find_server(server_ip)->tcp_flags, 0x519u);
    EXPECT_EQ(emule_server::instance()->connection_state(), emule_server_link_state::connected);
    EXPECT_EQ(listener.events, (std::vector<std::string>{"connected 10.1.2.3:4661", "status 12 34",
                                                         "message Server rejected last command"}));
    // The connection state belongs to the shared server object and would otherwise stay connected
    // for the tests that follow.
    emule_server::instance()->set_connection_state(emule_server_link_state::disconnected);
}

TEST_F(server_packets, a_server_list_adds_named_servers_until_the_list_holds_200) {
    // With the setting off, a private address named by a server must not enter the list, which the
    // last check relies on.
    settings.put_number("emule", "server_named_lan_addresses", 0);
    for (std::uint32_t i = 0; i < 190; ++i) emule_servers_list::instance().add_server(htonl(0x0B000001 + i), 4661, "");
    std::string list;
    // Address 0 and a private address are skipped, then 50 public ones.
    list += le32(0) + le16(4661) + le32(inet_addr("192.168.0.1")) + le16(4661);
    for (std::uint32_t i = 0; i < 50; ++i) list += le32(htonl(0x0C000001 + i)) + le16(4661);
    // The leading byte counts the records: the two that are skipped and the 50 public ones.
    feed(0x32, std::string(1, static_cast<char>(52)) + list);
    EXPECT_EQ(emule_servers_list::instance().size(), 200u);
    EXPECT_EQ(emule_servers_list::instance().find_server(0), nullptr);
    EXPECT_EQ(emule_servers_list::instance().find_server(inet_addr("192.168.0.1")), nullptr);
}

TEST_F(server_packets, search_results_stop_at_an_incomplete_record_and_packed_answers_are_inflated) {
    // Two tags: a string tag with the name byte 1 and the value "abc", then a 32-bit tag with the
    // name byte 2 and the value 99. The event shows them as name and size.
    const std::string tags =
        le32(2) + "\x02" + le16(1) + "\x01" + le16(3) + "abc" + "\x03" + le16(1) + "\x02" + le32(99);
    const std::string record = file_hash + le32(5) + le16(6) + tags;
    // The count promises three records, but the last is cut at 25 bytes: 22 for hash, id and port,
    // then 3 of the 4 bytes of the tag count. It must give no event and must not disturb the two
    // before it.
    feed(0x33, le32(3) + record + record + record.substr(0, 25));
    EXPECT_EQ(listener.events, (std::vector<std::string>{"result abcd abc 99 5:6", "result abcd abc 99 5:6"}));

    listener.events.clear();
    const std::string plain = file_hash + "\x01" + le32(0x0100007F) + le16(4662);
    // compressBound gives the worst case for the buffer. compress then stores the real size in the
    // same variable, and the string is cut to it before it is sent.
    uLongf packed_size = compressBound(plain.size());
    std::string packed(packed_size, '\0');
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                       reinterpret_cast<const Bytef*>(plain.data()), plain.size()),
              Z_OK);
    packed.resize(packed_size);
    // The opcode stays outside the compressed part, and the size in the header counts it together
    // with the packed bytes.
    const std::string packet = "\x42" + packed;
    const std::string header = "\xD4" + le32(static_cast<std::uint32_t>(packet.size()));
    handler->on_packet(reinterpret_cast<const std::uint8_t*>(header.data()), header.size(),
                       reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size());
    // A body that does not inflate gives a message event instead of a source, and the source
    // reported before it stays.
    const std::string broken = "\x42" + std::string("not zlib");
    handler->on_packet(reinterpret_cast<const std::uint8_t*>(header.data()), header.size(),
                       reinterpret_cast<const std::uint8_t*>(broken.data()), broken.size());
    EXPECT_EQ(listener.events,
              (std::vector<std::string>{"source abcd 16777343:4662 via " + std::to_string(server_ip) + ":4661 crypt 0",
                                        "message invalid emule compress package!"}));
}

TEST(emule_cs_tcp_handler, the_login_packet_has_the_layout_of_the_protocol) {
    fake_setting_store settings;
    fake_stat_store stats;
    installed_stores stores(settings, stats);
    emule_package packet(emule_cs_tcp_handler::op_login, 0xE3);
    settings.put_number("emule", "version_mjr", 0);
    settings.put_number("emule", "version_min", 49);
    settings.put_number("emule", "version_upd", 2);
    emule_cs_tcp_handler::write_login(packet, kademlia_uint128(reinterpret_cast<const std::uint8_t*>(user_hash.data())),
                                      4662, "[CHN]kp", true, false);
    // The span covers the whole packet, header included, with the size field already filled in.
    const std::span<std::uint8_t> bytes = packet.update_size();
    const std::string sent(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // 41 bytes: the tag count takes 4, the name tag 13 with its 7 characters, and the three number
    // tags 8 each. The last packs the version as 49 << 10 plus 2 << 7, which is 50432.
    const std::string tags = le32(4) + "\x02" + le16(1) + "\x01" + le16(7) + "[CHN]kp" + "\x03" + le16(1) + "\x11" +
                             le32(0x3C) + "\x03" + le16(1) + "\x20" + le32(0x719) + "\x03" + le16(1) + "\xFB" +
                             le32((0u << 17) | (49u << 10) | (2u << 7));
    // The size counts what follows the 5-byte header: opcode 1, hash 16, id 4, port 2 and 41 bytes
    // of tags make 64.
    const std::string expected = "\xE3" + le32(static_cast<std::uint32_t>(1 + 16 + 4 + 2 + tags.size())) + "\x01" +
                                 user_hash + le32(0) + le16(4662) + tags;
    EXPECT_EQ(to_hex(sent), to_hex(expected));
}

// Two sizes one byte apart on either side of the limit, written into the same package, so the
// result is both packets in a row. The short form has 1 + 16 + 4 = 21 bytes; the long one puts 0
// in the 32-bit field and adds 8 bytes for the real size, which makes 29.
TEST(emule_cs_tcp_handler, get_sources_take_the_64_bit_form_from_0xffb4f000_bytes) {
    const kademlia_uint128 hash(reinterpret_cast<const std::uint8_t*>(file_hash.data()));
    emule_package out;
    emule_cs_tcp_handler::write_get_sources(out, hash, 0xFFB4EFFFull, false);
    emule_cs_tcp_handler::write_get_sources(out, hash, 0xFFB4F000ull, true);
    EXPECT_EQ(to_hex(stream_bytes(out)), to_hex("\xE3" + le32(21) + "\x19" + file_hash + le32(0xFFB4EFFF) + "\xE3" +
                                                le32(29) + "\x23" + file_hash + le32(0) + le64(0xFFB4F000ull)));
}

TEST(emule_cs_tcp_handler, offers_carry_ids_by_the_server_flags_and_sizes_by_the_large_file_flag) {
    server_offer_file small;
    small.hash = kademlia_uint128(reinterpret_cast<const std::uint8_t*>(file_hash.data()));
    small.name = "a";
    small.size = 1000;
    small.complete = true;
    // A copy, so both files share hash and name and differ only in size and completeness; any
    // other difference in the output comes from those two.
    server_offer_file large = small;
    // Split into words this is low 0xFFB4F001 and high 1, the two values of the size tags when the
    // server takes large files.
    large.size = 0x1FFB4F001ull;
    large.complete = false;
    const std::vector<server_offer_file> files{small, large};
    // Only server flags and client id vary between the cases. 0x100 turns on the high size word,
    // and 0x101 adds the compression flag, whose markers then replace the id and port even though
    // the id is a high one.
    auto offer = [&](std::uint32_t flags, std::uint32_t id) {
        emule_package packet;
        emule_cs_tcp_handler::write_offer(packet, files, 2, flags, id, 4662);
        return to_hex(stream_bytes(packet));
    };
    const std::string name_tag = std::string("\x02") + le16(1) + "\x01" + le16(1) + "a";
    auto size_tag = [](std::uint8_t name, std::uint32_t v) {
        return "\x03" + le16(1) + std::string(1, static_cast<char>(name)) + le32(v);
    };
    // A small file has the same two tags, name and size, in each of the three cases; only a large
    // one gets a third.
    const std::string small_tags = le32(2) + name_tag + size_tag(0x02, 1000);
    // High id, no flags: the id and port; a large file has size 0.
    EXPECT_EQ(offer(0, 0x0A0B0C0D),
              to_hex(le32(2) + file_hash + le32(0x0A0B0C0D) + le16(4662) + small_tags + file_hash + le32(0x0A0B0C0D) +
                     le16(4662) + le32(2) + name_tag + size_tag(0x02, 0)));
    // Low id: 0 and 0; large files: the low and high words.
    EXPECT_EQ(offer(0x100, 0x00FFFFFF),
              to_hex(le32(2) + file_hash + le32(0) + le16(0) + small_tags + file_hash + le32(0) + le16(0) + le32(3) +
                     name_tag + size_tag(0x02, 0xFFB4F001) + size_tag(0x3A, 1)));
    // Compression flag: the complete and partial markers.
    EXPECT_EQ(offer(0x101, 0x0A0B0C0D),
              to_hex(le32(2) + file_hash + le32(0xFBFBFBFB) + le16(0xFBFB) + small_tags + file_hash + le32(0xFCFCFCFC) +
                     le16(0xFCFC) + le32(3) + name_tag + size_tag(0x02, 0xFFB4F001) + size_tag(0x3A, 1)));
}
