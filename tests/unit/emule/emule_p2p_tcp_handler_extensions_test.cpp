// The peer protocol extensions of the handler: source exchange, AICH,
// secure identification, callbacks and relays, and the NAT-traversal
// requests. Each test drives handlers on scripted accepted connections on
// the host's real loop and reads what they send from the socket.
#include "emule/emule_p2p_tcp_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "emule/emule_link_error.h"
#include "emule/emule_socket_wrapper.h"
#include "emule/nat_relay_table.h"
#include "unit/emule/peer_link_support.h"
#include "unit/emule/wire_support.h"
#include "unit/runtime/fake_store.h"
#include "unit/runtime/temp_folder.h"

using namespace peer_link_test;

namespace {

constexpr std::uint32_t sentinel_rank = 0xC0FFEE;
std::string sentinel() { return packet_bytes(0xE3, 0x5C, le32(sentinel_rank)); }

// Feeds `bytes` and then a queue rank, and waits for that rank: every
// packet before it has been handled.
::testing::AssertionResult settle(scripted_link& link, const std::string& bytes) {
    if (link.feed_until(bytes + sentinel(), 1 << 20, event_named("queue_rank", sentinel_rank)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no sentinel; events: " << link.listener.names();
}

// The packets of one opcode that the link has sent.
std::vector<frame> sent_with(scripted_link& link, std::uint8_t opcode) {
    std::vector<frame> out;
    for (const frame& f : link.sent_frames()) {
        if (f.opcode == opcode) out.push_back(f);
    }
    return out;
}

void set_source_exchange_version(test_peer& peer, std::uint32_t version) {
    peer.tags.set(emule_tag::make_u32(0xFA, version << 12));
}

aich_hash aich_of(std::uint8_t seed) {
    std::string bytes(20, '\0');
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<char>(seed + 3 * i);
    aich_hash hash;
    hash.assign_string(bytes);
    return hash;
}

// The sources of the version tests: a high id, a low id with an eMule
// user hash, a low id without a user hash.
struct wire_source {
    const char* client;  // dotted IPv4 for a high id, else a number
    std::uint16_t port;
    const char* server;
    std::uint16_t server_port;
    kademlia_uint128 user_hash;
};
std::vector<wire_source> wire_sources() {
    return {{"10.20.30.40", 4662, "5.6.7.8", 4661, hash_of(40)},
            {"11259375", 4663, "5.6.7.9", 4242, emule_hash_of(41)},  // 0xABCDEF
            {"77", 1, "0.0.0.0", 0, kademlia_uint128()}};
}
source_list_entry entry_of(const wire_source& source) {
    source_list_entry entry;
    const std::string client = source.client;
    entry.client_id = client.find('.') != std::string::npos ? inet_addr(source.client)
                                                            : static_cast<std::uint32_t>(std::stoul(client));
    entry.tcp_port = source.port;
    entry.server_ip = inet_addr(source.server);
    entry.server_port = source.server_port;
    entry.user_hash = source.user_hash;
    return entry;
}

// An encoder of source lists written apart from the kernel's: it takes the
// dotted addresses as text and lays the entries out by version.
const char* python_source_list = R"(import socket, struct, sys
version = int(sys.argv[1])
entries = sys.argv[2:]
out = bytearray(struct.pack('<H', len(entries)))
for entry in entries:
    client, port, server, server_port, user_hash = entry.split(',')
    if '.' in client:
        address = socket.inet_aton(client)
        out += address[::-1] if version >= 3 else address
    else:
        out += struct.pack('<I', int(client))
    out += struct.pack('<H', int(port)) + socket.inet_aton(server) + struct.pack('<H', int(server_port))
    if version >= 2:
        out += bytes.fromhex(user_hash)
    if version >= 4:
        out += b'\0'
print(out.hex())
)";

std::string python_encoding(std::uint32_t version, const std::vector<wire_source>& sources) {
    temp_folder folder;
    const std::string script = folder / "encode.py";
    std::ofstream(script) << python_source_list;
    std::string command = "python3 " + script + " " + std::to_string(version);
    for (const wire_source& s : sources) {
        command += std::string(" ") + s.client + "," + std::to_string(s.port) + "," + s.server + "," +
                   std::to_string(s.server_port) + "," + lower_hex(bytes_of(s.user_hash));
    }
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        pclose(pipe);
    }
    return from_hex(output);
}

}  // namespace

// A request for sources is answered in the requesting peer's version: the
// bytes match an encoder written apart from the kernel (entries of 12, 28,
// 28 and 29 bytes; high ids byte-swapped from version 3 on), and a handler
// that reads them back in the answering peer's version finds every source
// as it was.
TEST(emule_p2p_tcp_handler_extensions, source_exchange_round_trips_in_every_version) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    const struct {
        std::uint32_t version;
        std::size_t entry_size;
    } versions[] = {{1, 12}, {2, 28}, {3, 28}, {4, 29}};
    std::vector<source_list_entry> entries;
    for (const wire_source& s : wire_sources()) entries.push_back(entry_of(s));
    entries[1].crypt_options = 0x07;  // never announced: answers carry 0

    for (const auto& v : versions) {
        SCOPED_TRACE("version " + std::to_string(v.version));
        std::string answer_body;
        {
            scripted_link answering;
            set_source_exchange_version(answering.peer, v.version);
            answering.file.exchange_sources = entries;
            answering.start();
            ASSERT_TRUE(settle(answering, packet_bytes(0xC5, 0x81, bytes_of(answering.file.hash))));
            const auto answers = sent_with(answering, 0x82);
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].protocol, 0xC5);
            answer_body = answers[0].body;
        }
        const std::string expected = bytes_of(hash_of(7)) + python_encoding(v.version, wire_sources());
        ASSERT_EQ(expected.size(), 16 + 2 + 3 * v.entry_size) << "the encoder ran";
        EXPECT_EQ(to_hex(answer_body), to_hex(expected));

        scripted_link reading;
        set_source_exchange_version(reading.peer, v.version);
        reading.start();
        ASSERT_TRUE(settle(reading, packet_bytes(0xC5, 0x82, answer_body)));
        ASSERT_EQ(reading.listener.sources.size(), entries.size()) << reading.listener.names();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& found = reading.listener.sources[i];
            EXPECT_EQ(found.file_hash, bytes_of(hash_of(7)));
            EXPECT_EQ(found.source_type, 2u);
            EXPECT_EQ(found.entry.client_id, entries[i].client_id) << i;
            EXPECT_EQ(found.entry.tcp_port, entries[i].tcp_port);
            EXPECT_EQ(found.entry.server_ip, entries[i].server_ip);
            EXPECT_EQ(found.entry.server_port, entries[i].server_port);
            EXPECT_EQ(found.entry.crypt_options, 0);
            const bool has_hash = v.version >= 2 && !entries[i].user_hash.is_zero();
            EXPECT_EQ(found.user_hash, has_hash ? bytes_of(entries[i].user_hash) : std::string()) << i;
        }
    }
}

// The request: its body is the task's hash. The answer holds at most 500
// sources, follows a request for another file (after file-not-found), and
// is not sent while source exchange is off.
TEST(emule_p2p_tcp_handler_extensions, source_requests_and_the_bounds_of_answers) {
    {
        scripted_link link;
        set_source_exchange_version(link.peer, 4);
        link.file.exchange_sources.assign(600, entry_of(wire_sources()[0]));
        link.start();
        ASSERT_TRUE(settle(link, sentinel()));
        link.loop.on_loop([&] { link.handler->send_request_sources(); });
        ASSERT_TRUE(settle(link, packet_bytes(0xC5, 0x81, bytes_of(hash_of(99)))));
        const auto frames = link.sent_frames();
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0].opcode, 0x81);
        EXPECT_EQ(frames[0].body, bytes_of(hash_of(7)));
        EXPECT_EQ(frames[1].opcode, 0x48);
        EXPECT_EQ(frames[1].body, bytes_of(hash_of(99)));
        EXPECT_EQ(frames[2].opcode, 0x82);
        EXPECT_EQ(read_le(frames[2].body, 16, 2), 500u);
        EXPECT_EQ(frames[2].body.size(), 16 + 2 + 500 * 29u);
    }
    {
        fake_setting_store settings;
        fake_stat_store stats;
        settings.put_number("emule", "source_exchange_enable", 0);
        installed_stores stores(settings, stats);
        scripted_link link;
        link.file.exchange_sources.assign(3, entry_of(wire_sources()[0]));
        link.start();
        ASSERT_TRUE(settle(link, packet_bytes(0xC5, 0x81, bytes_of(hash_of(7)))));
        EXPECT_TRUE(sent_with(link, 0x82).empty());
    }
}

// The asking peer is among the task's sources, so an answer leaves out
// every entry that names it: by its user hash, or by its client id (or, for
// a high id, its address) with its TCP port. A client at the same address
// on another port is another client and stays. Answers go in version 2
// (28-byte entries, ids as they are) and are decoded here by offset.
TEST(emule_p2p_tcp_handler_extensions, answers_never_name_the_asking_peer) {
    const struct {
        const char* name;
        std::uint32_t client_id;
    } askers[] = {{"high id", inet_addr("10.1.2.3")}, {"low id", 77}};
    for (const auto& a : askers) {
        SCOPED_TRACE(a.name);
        scripted_link link;
        set_source_exchange_version(link.peer, 2);
        link.peer.user_hash = emule_hash_of(50);
        link.peer.client_id = a.client_id;
        link.peer.ip = inet_addr("10.1.2.3");
        link.peer.port = 4672;
        auto entry = [](std::uint32_t client_id, std::uint16_t port, const kademlia_uint128& user_hash) {
            source_list_entry e;
            e.client_id = client_id;
            e.tcp_port = port;
            e.user_hash = user_hash;
            return e;
        };
        const source_list_entry other = entry_of(wire_sources()[0]);
        const source_list_entry beside = entry(a.client_id, 4673, hash_of(61));
        link.file.exchange_sources = {
            entry(a.client_id, 4672, link.peer.user_hash),            // the asker itself
            other,                                                    // another source
            entry(inet_addr("10.9.9.9"), 4000, link.peer.user_hash),  // its user hash elsewhere
            entry(a.client_id, 4672, kademlia_uint128()),             // its id and port, no hash
            entry(link.peer.ip, 4672, hash_of(62)),                   // its address and port
            beside,                                                   // its id on another port
        };
        link.start();
        ASSERT_TRUE(settle(link, packet_bytes(0xC5, 0x81, bytes_of(link.file.hash))));
        const auto answers = sent_with(link, 0x82);
        ASSERT_EQ(answers.size(), 1u);
        const std::string& body = answers[0].body;
        ASSERT_EQ(read_le(body, 16, 2), 2u);
        ASSERT_EQ(body.size(), 16 + 2 + 2 * 28u);
        const source_list_entry* expected[] = {&other, &beside};
        for (std::size_t i = 0; i < 2; ++i) {
            const std::size_t at = 18 + i * 28;
            EXPECT_EQ(read_le(body, at, 4), expected[i]->client_id) << i;
            EXPECT_EQ(read_le(body, at + 4, 2), expected[i]->tcp_port) << i;
            EXPECT_EQ(body.substr(at + 12, 16), bytes_of(expected[i]->user_hash)) << i;
        }
    }
}

// Answers that do not read raise 90008 and the link goes on; an answer for
// another file is refused with file-not-found and finds nothing.
TEST(emule_p2p_tcp_handler_extensions, answers_that_do_not_read) {
    const std::string h = bytes_of(hash_of(7));
    const struct {
        const char* name;
        std::string body;
        bool error;
        std::size_t found;
    } rows[] = {
        {"3 entries and 40 bytes", h + le16(3) + std::string(40, '\x01'), true, 0},
        {"3 entries and 36 bytes: 12-byte entries", h + le16(3) + std::string(36, '\x01'), false, 3},
        {"a count of 1024", h + le16(1024) + std::string(1024 * 12, '\x01'), true, 0},
        {"a count of 1023", h + le16(1023) + std::string(1023 * 12, '\x01'), false, 1023},
        {"no entries", h + le16(0), false, 0},
        {"another file", bytes_of(hash_of(8)) + le16(1) + std::string(12, '\x01'), false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_link link;
        link.start();
        ASSERT_TRUE(settle(link, packet_bytes(0xC5, 0x82, r.body)));
        EXPECT_EQ(link.listener.sources.size(), r.found);
        const event* error = link.listener.find("error");
        EXPECT_EQ(error != nullptr, r.error) << link.listener.names();
        if (error != nullptr) {
            EXPECT_EQ(error->a, link_error_source_exchange);
            EXPECT_EQ(error->text, link_text_source_exchange);
        }
        link.loop.on_loop([&] { EXPECT_FALSE(link.socket->closed()); });
    }
}

namespace {

// An answer in version 4 naming `clients` (low ids with those user hashes)
// and one high id.
std::string answer_naming(const std::vector<kademlia_uint128>& clients) {
    std::string body = bytes_of(hash_of(7)) + le16(static_cast<std::uint16_t>(clients.size() + 1));
    for (std::size_t i = 0; i < clients.size(); ++i)
        body +=
            le32(static_cast<std::uint32_t>(100 + i)) + le16(4662) + le32(0) + le16(0) + bytes_of(clients[i]) + '\0';
    body += le32(inet_addr("10.0.0.1")) + le16(4662) + le32(0) + le16(0) + bytes_of(hash_of(90)) + '\0';
    return packet_bytes(0xC5, 0x82, body);
}

}  // namespace

// The answering peer becomes a relay of the low-id clients it names, when
// it traverses NATs: once per client however often it names it, with its
// user hash, address and UDP port (its Kad port when it has no eMule UDP
// port). A peer without NAT traversal, or not yet known by its user hash,
// relays for no one; nor is a high id relayed for. The records go when the
// relay's connection does.
TEST(emule_p2p_tcp_handler_extensions, answering_peers_become_relays_of_the_low_ids_they_name) {
    const kademlia_uint128 x = emule_hash_of(50);
    const kademlia_uint128 y = emule_hash_of(51);
    const struct {
        const char* name;
        kademlia_uint128 user_hash;
        std::vector<emule_tag> tags;
        bool relays;
        std::uint16_t udp_port;
    } rows[] = {
        {"an eMule client without tag 0xEE",
         emule_hash_of(60),
         {emule_tag::make_u32(0xF9, 4672 + (4673u << 16))},
         true,
         4672},
        {"tag 0xEE with the mark, Kad port only",
         hash_of(61),
         {emule_tag::make_u32(0xEE, 0x1489E90C), emule_tag::make_u32(0xF9, 4673u << 16)},
         true,
         4673},
        {"tag 0xEE without the mark", emule_hash_of(62), {emule_tag::make_u32(0xEE, 1)}, false, 0},
        {"another client without tag 0xEE", hash_of(63), {}, false, 0},
        {"no user hash yet", kademlia_uint128(), {emule_tag::make_u32(0xEE, 0x1489E90C)}, false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_link link;
        link.peer.user_hash = r.user_hash;
        link.peer.ip = inet_addr("127.0.0.9");
        for (const emule_tag& tag : r.tags) link.peer.tags.set(tag);
        set_source_exchange_version(link.peer, 4);
        link.start();
        ASSERT_TRUE(settle(link, answer_naming({x, y, x})));
        ASSERT_TRUE(settle(link, answer_naming({x})));
        EXPECT_EQ(link.listener.sources.size(), 6u);
        link.loop.on_loop([&] {
            const nat_relay_table& table = link.environment.relays;
            EXPECT_EQ(table.size(), r.relays ? 2u : 0u);
            EXPECT_EQ(table.find(hash_of(90)), nullptr) << "a high id";
            if (!r.relays) return;
            for (const kademlia_uint128& client : {x, y}) {
                const auto* relays = table.find(client);
                ASSERT_NE(relays, nullptr);
                ASSERT_EQ(relays->size(), 1u);
                EXPECT_TRUE((*relays)[0].user_hash == r.user_hash);
                EXPECT_EQ((*relays)[0].ip, inet_addr("127.0.0.9"));
                EXPECT_EQ((*relays)[0].udp_port, r.udp_port);
            }
        });
        ASSERT_TRUE(link.run_until([&] { link.socket->end_of_stream(); }, event_named("closed")));
        link.loop.on_loop([&] { EXPECT_EQ(link.environment.relays.size(), 0u); });
    }
}

// A peer that floods answers naming ever new low ids fills the table to its
// cap and no further; the records leave with it.
TEST(emule_p2p_tcp_handler_extensions, the_relay_table_stays_within_its_cap_under_a_flood_of_answers) {
    scripted_link link;
    link.peer.user_hash = emule_hash_of(70);
    set_source_exchange_version(link.peer, 4);
    link.start();
    std::uint32_t next = 1;
    const std::size_t answers = nat_relay_table::max_records / 1000 + 2;
    for (std::size_t a = 0; a < answers; ++a) {
        std::vector<kademlia_uint128> clients;
        for (int i = 0; i < 1000; ++i, ++next) {
            kademlia_uint128 client;
            std::memcpy(client.data(), &next, sizeof next);
            client.data()[15] = 1;
            clients.push_back(client);
        }
        ASSERT_TRUE(settle(link, answer_naming(clients)));
    }
    link.loop.on_loop([&] {
        EXPECT_EQ(link.environment.relays.size(), nat_relay_table::max_records);
        EXPECT_EQ(link.environment.relays.client_count(), nat_relay_table::max_records);
    });
    EXPECT_EQ(link.listener.sources.size(), answers * 1001);
    ASSERT_TRUE(link.run_until([&] { link.socket->end_of_stream(); }, event_named("closed")));
    link.loop.on_loop([&] { EXPECT_EQ(link.environment.relays.size(), 0u); });
}

// Callback targets: 0x99 is followed only from this client's Kad buddy,
// 0xF8 only while this client is a low id and only for the file of the
// relay's task; neither ever to address 0, port 0, this client's own
// address, or loopback unless this client runs there.
TEST(emule_p2p_tcp_handler_extensions, callbacks_are_followed_only_from_peers_that_may_name_targets) {
    const std::string h = bytes_of(hash_of(7));
    auto callback = [&](const char* ip, std::uint16_t port) {
        return packet_bytes(0xC5, 0x99, bytes_of(hash_of(30)) + h + le32(inet_addr(ip)) + le16(port));
    };
    auto relayed = [&](const std::string& hash, const char* ip, std::uint16_t port) {
        return packet_bytes(0xC5, 0xF8, hash + le32(inet_addr(ip)) + le16(port));
    };
    const struct {
        const char* name;
        std::string bytes;
        bool buddy;
        std::uint32_t local_id;
        const char* local_ip;
        bool connects;
    } rows[] = {
        {"callback from the buddy", callback("10.1.2.3", 4662), true, 5, "10.9.9.9", true},
        {"callback from another peer", callback("10.1.2.3", 4662), false, 5, "10.9.9.9", false},
        {"callback to address 0", callback("0.0.0.0", 4662), true, 5, "10.9.9.9", false},
        {"callback to port 0", callback("10.1.2.3", 0), true, 5, "10.9.9.9", false},
        {"callback to this client", callback("10.9.9.9", 4000), true, 5, "10.9.9.9", false},
        {"callback to loopback", callback("127.0.0.1", 4662), true, 5, "10.9.9.9", false},
        {"callback to loopback from loopback", callback("127.0.0.3", 4662), true, 5, "127.0.0.2", true},
        {"relayed callback to a low id", relayed(h, "10.1.2.3", 4662), false, 5, "10.9.9.9", true},
        {"relayed callback to a high id", relayed(h, "10.1.2.3", 4662), false, inet_addr("10.9.9.9"), "10.9.9.9",
         false},
        {"relayed callback for another file", relayed(bytes_of(hash_of(8)), "10.1.2.3", 4662), false, 5, "10.9.9.9",
         false},
        {"relayed callback to this client", relayed(h, "10.9.9.9", 4662), false, 5, "10.9.9.9", false},
        {"relayed callback to loopback", relayed(h, "127.0.0.1", 4662), false, 5, "10.9.9.9", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_link link;
        link.environment.local.client_id = r.local_id;
        link.environment.local.ip = inet_addr(r.local_ip);
        if (r.buddy) link.environment.buddy = &link.peer;
        link.start();
        ASSERT_TRUE(settle(link, r.bytes));
        link.loop.on_loop([&] {
            ASSERT_EQ(link.environment.callbacks.size(), r.connects ? 1u : 0u);
            if (r.connects) {
                EXPECT_EQ(link.environment.callbacks[0].port, 4662);
                EXPECT_NE(link.environment.callbacks[0].ip, 0u);
            }
            EXPECT_FALSE(link.socket->closed());
        });
        EXPECT_EQ(link.listener.count("error"), 0u);
    }
    // The target is the address as the packet names it.
    scripted_link link;
    link.environment.local.client_id = 5;
    link.environment.local.ip = inet_addr("10.9.9.9");
    link.start();
    ASSERT_TRUE(settle(link, relayed(h, "10.1.2.3", 4999)));
    link.loop.on_loop([&] {
        ASSERT_EQ(link.environment.callbacks.size(), 1u);
        EXPECT_EQ(link.environment.callbacks[0].ip, inet_addr("10.1.2.3"));
        EXPECT_EQ(link.environment.callbacks[0].port, 4999);
    });
}

// A relay request for a client of the task's source list with a ready
// connection tells that client to call the requesting peer back; for an
// unknown or all-zero user hash, or a client not ready yet, nothing goes.
TEST(emule_p2p_tcp_handler_extensions, relay_requests_are_passed_on_to_ready_sources) {
    const kademlia_uint128 x = emule_hash_of(80);
    scripted_link link;
    link.peer.ip = inet_addr("10.4.5.6");
    link.peer.port = 4321;
    link.start();
    second_handler target(link);
    second_handler unready(link);
    link.file.source_handlers[bytes_of(x)] = target.handler.get();
    link.file.source_handlers[bytes_of(hash_of(81))] = unready.handler.get();
    ASSERT_TRUE(target.make_ready(sentinel_rank));

    ASSERT_TRUE(settle(link, packet_bytes(0xC5, 0xF9, bytes_of(x))));
    ASSERT_TRUE(settle(link, packet_bytes(0xC5, 0xF9, bytes_of(hash_of(81))) +
                                 packet_bytes(0xC5, 0xF9, bytes_of(hash_of(82))) +
                                 packet_bytes(0xC5, 0xF9, bytes_of(kademlia_uint128()))));
    const auto frames = target.sent_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].protocol, 0xC5);
    EXPECT_EQ(frames[0].opcode, 0xF8);
    EXPECT_EQ(to_hex(frames[0].body), to_hex(bytes_of(hash_of(7)) + from_hex("0A 04 05 06") + le16(4321)));
    EXPECT_TRUE(unready.sent_frames().empty());
    EXPECT_TRUE(link.sent_frames().empty());

    // The request and the callback as this side sends them.
    link.loop.on_loop([&] {
        link.handler->send_relay_request(x);
        link.handler->send_relayed_callback(hash_of(9), inet_addr("1.2.3.4"), 80);
    });
    const auto sent = link.sent_frames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].opcode, 0xF9);
    EXPECT_EQ(sent[0].body, bytes_of(x));
    EXPECT_EQ(to_hex(sent[1].body), to_hex(bytes_of(hash_of(9)) + from_hex("01 02 03 04 50 00")));
}

// AICH: the root request is answered with the file's own root for a
// complete download only; roots, requests and answers reach the listener
// as the packets carry them; the senders send only with a root.
TEST(emule_p2p_tcp_handler_extensions, aich_packets) {
    const std::string h = bytes_of(hash_of(7));
    const aich_hash root = aich_of(1);
    const std::string r = root.to_string();
    {
        scripted_link link;
        link.file.aich_root = root;
        link.file.complete = true;
        link.start();
        ASSERT_TRUE(settle(link, packet_bytes(0xC5, 0x9E, bytes_of(hash_of(99))) + packet_bytes(0xC5, 0x9E, "")));
        const auto answers = sent_with(link, 0x9D);
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].body, h + r);
        EXPECT_EQ(answers[1].body, h + r);

        ASSERT_TRUE(settle(link, packet_bytes(0xC5, 0x9D, h + aich_of(2).to_string()) +
                                     packet_bytes(0xC5, 0x9D, bytes_of(hash_of(8)) + aich_of(3).to_string()) +
                                     packet_bytes(0xC5, 0x9B, bytes_of(hash_of(8)) + le16(513) + r) +
                                     packet_bytes(0xC5, 0x9C, h + le16(2) + r + "recovery") +
                                     packet_bytes(0xC5, 0x9C, bytes_of(hash_of(8)) + le16(2) + r + "other")));
        EXPECT_EQ(link.listener.names("send_queue_empty"),
                  "connected queue_rank aich_file_hash aich_request aich_answer queue_rank");
        EXPECT_EQ(link.listener.find("aich_file_hash")->text, aich_of(2).to_string());
        EXPECT_EQ(link.listener.find("aich_request")->a, 513u);
        EXPECT_EQ(link.listener.find("aich_request")->text, bytes_of(hash_of(8)) + r);
        EXPECT_EQ(link.listener.find("aich_answer")->text, le16(2) + r + "recovery");
        EXPECT_EQ(sent_with(link, 0x48).size(), 2u) << "two packets for another file";

        link.loop.on_loop([&] {
            link.handler->send_aich_file_hash_request();
            link.handler->send_aich_request(7);
            const std::string data = "data";
            link.handler->send_aich_answer(8, reinterpret_cast<const std::uint8_t*>(data.data()), 4);
        });
        const auto frames = link.sent_frames();
        ASSERT_GE(frames.size(), 3u);
        const auto tail = std::vector<frame>(frames.end() - 3, frames.end());
        EXPECT_EQ(tail[0].opcode, 0x9E);
        EXPECT_EQ(tail[0].body, h);
        EXPECT_EQ(tail[1].opcode, 0x9B);
        EXPECT_EQ(tail[1].body, h + le16(7) + r);
        EXPECT_EQ(tail[2].opcode, 0x9C);
        EXPECT_EQ(tail[2].body, h + le16(8) + r + "data");
    }
    {
        // Not complete; then complete without a root.
        scripted_link link;
        link.file.aich_root = root;
        link.start();
        ASSERT_TRUE(settle(link, packet_bytes(0xC5, 0x9E, "")));
        link.loop.on_loop([&] {
            link.file.aich_root = aich_hash();
            link.file.complete = true;
        });
        ASSERT_TRUE(settle(link, packet_bytes(0xC5, 0x9E, "")));
        link.loop.on_loop([&] {
            link.handler->send_aich_request(1);
            link.handler->send_aich_answer(1, nullptr, 0);
        });
        EXPECT_TRUE(link.sent_frames().empty());
    }
}

// Secure identification: a key must fill the rest of its packet; a
// signature is followed by its ident type or by nothing; the senders lay
// the packets out the same way.
TEST(emule_p2p_tcp_handler_extensions, secure_identification_packets) {
    const std::string key(76, '\x4B');
    const std::string sig(48, '\x53');
    scripted_link link;
    link.start();
    ASSERT_TRUE(settle(link, packet_bytes(0xC5, 0x85, "\x4C" + key) + packet_bytes(0xC5, 0x85, "\x4C" + key.substr(1)) +
                                 packet_bytes(0xC5, 0x85, "\x4C" + key + "x") + packet_bytes(0xC5, 0x86, "\x30" + sig) +
                                 packet_bytes(0xC5, 0x86, "\x30" + sig + "\x02") +
                                 packet_bytes(0xC5, 0x86, "\x30" + sig + "\x02\x02") +
                                 packet_bytes(0xC5, 0x86, "\x30" + sig.substr(1)) +
                                 packet_bytes(0xC5, 0x87, "\x01" + le32(0xDEADBEEF))));
    EXPECT_EQ(link.listener.names("send_queue_empty"),
              "connected public_key signature signature secident_state queue_rank");
    EXPECT_EQ(link.listener.find("public_key")->a, 76u);
    EXPECT_EQ(link.listener.find("public_key")->text, key);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> signatures;
    for (const event& e : link.listener.events) {
        if (e.name == "signature") {
            signatures.emplace_back(e.a, e.b);
            EXPECT_EQ(e.text, sig);
        }
    }
    EXPECT_EQ(signatures, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{48, 0}, {48, 2}}));
    EXPECT_EQ(link.listener.find("secident_state")->a, 1u);
    EXPECT_EQ(link.listener.find("secident_state")->b, 0xDEADBEEFu);

    link.loop.on_loop([&] {
        link.handler->send_public_key(reinterpret_cast<const std::uint8_t*>(key.data()), 76);
        link.handler->send_signature(reinterpret_cast<const std::uint8_t*>(sig.data()), 48, 0);
        link.handler->send_signature(reinterpret_cast<const std::uint8_t*>(sig.data()), 48, 2);
        link.handler->send_secident_state(2, 0x01020304);
    });
    const auto frames = link.sent_frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].opcode, 0x85);
    EXPECT_EQ(frames[0].body, "\x4C" + key);
    EXPECT_EQ(frames[1].body, "\x30" + sig);
    EXPECT_EQ(frames[2].body, "\x30" + sig + "\x02");
    EXPECT_EQ(frames[3].opcode, 0x87);
    EXPECT_EQ(to_hex(frames[3].body), "02 04 03 02 01");
}

// NAT-traversal requests over TCP: 0xFA goes to the NAT-traversal client as
// a packet of type 0xE1 from the peer's address and eMule UDP port, cut to
// its fixed fields; 0xFB also sends the peer (over UDP, to its eMule UDP
// port or its Kad port) the relay request 0xC5 0xFC, unless the client
// already holds that connection. The senders take the low-id opcodes
// between two low ids.
TEST(emule_p2p_tcp_handler_extensions, nat_traversal_requests_over_tcp) {
    const kademlia_uint128 id = hash_of(33);
    const std::string fields = from_hex("0A 00 00 01") + le16(0x1234) + bytes_of(id) + le32(77);
    {
        scripted_link link;
        link.peer.ip = inet_addr("10.7.7.7");
        link.peer.tags.set(emule_tag::make_u32(0xF9, 5000u << 16));  // Kad port only
        link.start();
        ASSERT_TRUE(settle(link, packet_bytes(0xC5, 0xFA, fields + "tail") + packet_bytes(0xC5, 0xFB, fields)));
        link.loop.on_loop([&] {
            const auto& packets = link.environment.nat_packets;
            ASSERT_EQ(packets.size(), 2u);
            for (const auto& p : packets) {
                EXPECT_EQ(p.type, 0xE1);
                EXPECT_EQ(p.body, fields);
                EXPECT_EQ(p.ip, inet_addr("10.7.7.7"));
                EXPECT_EQ(p.port, 0) << "the eMule UDP port";
            }
            const auto& datagrams = link.environment.datagrams;
            ASSERT_EQ(datagrams.size(), 1u);
            EXPECT_EQ(datagrams[0].first.ip, inet_addr("10.7.7.7"));
            EXPECT_EQ(datagrams[0].first.port, 5000);
            EXPECT_EQ(to_hex(datagrams[0].second),
                      to_hex("\xC5\xFC" + bytes_of(id) + bytes_of(emule_hash_of(1)) + le32(77)));
        });
    }
    {
        scripted_link link;
        link.environment.nat_connection_known = true;
        link.peer.tags.set(emule_tag::make_u32(0xF9, 4672));
        link.start();
        ASSERT_TRUE(settle(link, packet_bytes(0xC5, 0xFB, fields)));
        link.loop.on_loop([&] {
            EXPECT_TRUE(link.environment.nat_packets.empty());
            EXPECT_TRUE(link.environment.datagrams.empty());
        });
    }
    const struct {
        const char* name;
        std::uint32_t local_id;
        std::uint32_t peer_id;
        const char* peer_transfer_id;
        std::uint8_t connect;
        std::uint8_t reply;
    } rows[] = {
        {"both low ids", 5, 6, "", 0xF6, 0xF7},
        {"both low ids, peer of the host's family", 5, 6, "pid", 0xFA, 0xFB},
        {"local high id", inet_addr("10.0.0.1"), 6, "", 0xFA, 0xFB},
        {"peer high id", 5, inet_addr("10.0.0.2"), "", 0xFA, 0xFB},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_link link;
        link.environment.local.client_id = r.local_id;
        link.peer.client_id = r.peer_id;
        if (*r.peer_transfer_id != '\0') link.peer.tags.set(emule_tag::make_string(0xD2, r.peer_transfer_id));
        link.start();
        ASSERT_TRUE(settle(link, ""));
        link.loop.on_loop([&] {
            link.handler->send_nat_connect_request(inet_addr("10.0.0.1"), 0x1234, id, 77);
            link.handler->send_nat_reply_request(inet_addr("10.0.0.1"), 0x1234, id, 77);
        });
        const auto frames = link.sent_frames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].opcode, r.connect);
        EXPECT_EQ(frames[1].opcode, r.reply);
        EXPECT_EQ(frames[0].body, fields);
        EXPECT_EQ(frames[1].body, fields);
    }
}
