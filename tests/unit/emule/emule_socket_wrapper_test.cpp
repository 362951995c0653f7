#include "emule/emule_socket_wrapper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "emule/emule_limits.h"
#include "emule/emule_link_error.h"
#include "emule/emule_p2p_encryptor.h"
#include "emule/emule_package.h"
#include "host/services/upload_scheduler.h"
#include "platform/win32/clock.h"
#include "plugin/p2p_transfer_layer.h"
#include "plugin/upload_manager.h"
#include "unit/emule/peer_link_support.h"
#include "unit/emule/wire_support.h"
#include "unit/runtime/fake_store.h"

using namespace peer_link_test;

namespace {

// A remote client's hello: hash size, user hash, client id, port, three
// tags (nick, version, misc options with compression version 1), server.
std::string remote_hello(const kademlia_uint128& user_hash, std::uint32_t client_id, std::uint16_t port) {
    const std::string tags =
        le32(3) + "\x82\x01" + le16(6) + "remote" + "\x83\x11" + le32(60) + "\x83\xFA" + le32(0x00100000);
    return packet_bytes(0xE3, 0x01,
                        "\x10" + bytes_of(user_hash) + le32(client_id) + le16(port) + tags +
                            le32(inet_addr("127.0.0.77")) + le16(4661));
}

// The packet is 10 bytes long: a 5-byte header, the opcode and a 4-byte rank. The --expect 10 of
// the Python tests counts on that length.
std::string queue_rank(std::uint32_t rank) { return packet_bytes(0xE3, 0x5C, le32(rank)); }

// A stream that ends with this rank is wholly read once the rank arrives.
constexpr std::uint32_t sentinel_rank = 0xC0FFEE;

// compressBound gives room for the worst case, and compress2 then writes the real length back into
// length. Without the resize the spare zeros would go out as part of the packet.
std::string zlib_of(const std::string& bytes) {
    uLongf length = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(length, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(bytes.data()),
              static_cast<uLong>(bytes.size()), 9);
    out.resize(length);
    return out;
}

std::string pattern(std::size_t length) {
    std::string bytes(length, '\0');
    // i * 7 alone repeats after 256 bytes; i / 251 shifts the values as the data goes on. Byte 0
    // is 0 while byte 256 is (1792 + 1) & 0xFF = 1, so a block put in the wrong place shows up in
    // the comparison.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

}  // namespace

// One stream of five packets of every protocol (a hello, ranks under 0xE3,
// 0xC5 and packed 0xD4, 20000 bytes of file data), received in pieces of
// every size: each packet arrives whole, once, in order.
class framing_pieces : public ::testing::TestWithParam<std::size_t> {};

TEST_P(framing_pieces, every_packet_arrives_whole_whatever_the_receive_pieces) {
    scripted_link link;
    link.start();
    const kademlia_uint128 remote_hash = emule_hash_of(9);
    const std::string data = pattern(20000);
    const std::string stream = remote_hello(remote_hash, inet_addr("127.0.0.9"), 4662) + queue_rank(7) +
                               packet_bytes(0xE3, 0x46, bytes_of(link.file.hash) + le32(1000) + le32(21000) + data) +
                               packet_bytes(0xC5, 0x60, le16(300)) + packet_bytes(0xD4, 0x60, zlib_of(le16(301))) +
                               queue_rank(sentinel_rank);

    ASSERT_TRUE(link.feed_until(stream, GetParam(), event_named("queue_rank", sentinel_rank))) << link.listener.names();
    EXPECT_EQ(link.listener.names("send_queue_empty"),
              "connected id_changed hello queue_rank data queue_rank queue_rank queue_rank");
    EXPECT_EQ(link.listener.values("queue_rank"), (std::vector<std::uint64_t>{7, 300, 301, sentinel_rank}));
    EXPECT_EQ(link.listener.values("data"), std::vector<std::uint64_t>{1000});
    EXPECT_EQ(link.listener.data[1000], data);

    // The hello is read into the peer record and answered.
    EXPECT_TRUE(link.peer.user_hash == remote_hash);
    EXPECT_EQ(link.peer.port, 4662);
    EXPECT_EQ(link.peer.server_ip, inet_addr("127.0.0.77"));
    EXPECT_EQ(link.peer.ip, inet_addr("127.0.0.9")) << "a high id takes the connection's address";
    EXPECT_EQ(link.peer.get_compression_version(), 1u);
    const auto frames = link.sent_frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].protocol, 0xE3);
    EXPECT_EQ(frames[0].opcode, 0x4C);
    if (GetParam() == 1) {
        link.loop.on_loop([&] { EXPECT_GE(link.socket->receives(), stream.size()); });
    }
}

// Pieces of 1 cut through every multi-byte field, 5 is the length of a header, so a piece can end
// just where a body starts, and 2^30 delivers the whole stream at once.
INSTANTIATE_TEST_SUITE_P(pieces, framing_pieces, ::testing::Values(1, 2, 5, 7, 4096, std::size_t{1} << 30));

// A refused header stops the stream where it stands: error 90012, the
// connection closes, and nothing after the header is read.
TEST(emule_socket_wrapper, a_bad_header_closes_the_connection_with_90012) {
    struct row {
        const char* name;
        std::string before;
        std::string header;
    };
    const row rows[] = {
        {"size 0", queue_rank(7), from_hex("E3 00 00 00 00")},
        {"one byte above a part", queue_rank(7), from_hex("C5 01 70 94 00")},
        {"size near 4 GB", queue_rank(7), from_hex("E3 FF FF FF FF")},
        {"unknown protocol", queue_rank(7), from_hex("00 06 00 00 00")},
        {"size 0 as the first header", "", from_hex("E3 00 00 00 00")},
        {"too large as the first header", "", from_hex("D4 01 70 94 00")},
        // Before the hello no packet may be larger than a hello.
        {"above the hello's bound before the hello", queue_rank(7), "\xE3" + le32(max_unknown_peer_packet_size + 1)},
        {"a part before the hello", "", from_hex("E3 FF 6F 94 00")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_link link;
        link.start();
        ASSERT_TRUE(link.feed_until(r.before + r.header + queue_rank(sentinel_rank), 3, event_named("closed")));
        const event* error = link.listener.find("error");
        ASSERT_NE(error, nullptr) << link.listener.names();
        EXPECT_EQ(error->a, link_error_bad_header);
        EXPECT_EQ(error->text, link_text_bad_header);
        EXPECT_EQ(link.listener.count("queue_rank"), r.before.empty() ? 0u : 1u);
        link.loop.on_loop([&] {
            EXPECT_TRUE(link.socket->closed());
            EXPECT_EQ(link.socket->unread(), queue_rank(sentinel_rank).size());
        });
    }
}

// After the hello, the largest body a header may announce is one part; the
// wrapper then waits for it. A receive of 0 bytes closes the connection.
TEST(emule_socket_wrapper, a_header_of_one_part_is_taken_and_a_closed_stream_ends_the_link) {
    scripted_link link;
    link.start();
    ASSERT_TRUE(link.run_until(
        [&] {
            link.socket->feed(remote_hello(emule_hash_of(9), inet_addr("127.0.0.9"), 4662) +
                                  from_hex("C5 00 70 94 00") + std::string(10, 'x'),
                              1 << 20);
            link.socket->end_of_stream();
        },
        event_named("closed")));
    EXPECT_EQ(link.listener.names("send_queue_empty"), "connected id_changed hello closed");
}

// A header that claims 9,727,999 bytes costs only the bytes that arrive: the
// buffer starts at the growth step and doubles as the body comes, the whole
// body is framed, and the buffer shrinks back once it has been handled.
TEST(emule_socket_wrapper, a_large_body_takes_room_as_its_bytes_arrive) {
    scripted_link link;
    link.start();
    const std::uint32_t claimed = 9727999;
    const std::string hello = remote_hello(emule_hash_of(9), inet_addr("127.0.0.9"), 4662);
    const std::string head = "\xE3" + le32(claimed) + "\x5B";
    ASSERT_TRUE(link.feed_until(hello + queue_rank(1), 1 << 20, event_named("queue_rank", 1)));
    // Feeds bytes and lets the loop run until the wrapper has taken them all.
    const auto feed_all = [&](const std::string& bytes) {
        link.loop.on_loop([&] { link.socket->feed(bytes, 1 << 16); });
        bool drained = false;
        for (int pass = 0; pass < 100000 && !drained; ++pass)
            link.loop.on_loop([&] { drained = link.socket->unread() == 0; });
        return drained;
    };
    // 1000 bytes of the body: the buffer is the growth step, not the claim.
    ASSERT_TRUE(feed_all(head + std::string(1000, 'x')));
    link.loop.on_loop([&] { EXPECT_EQ(link.socket->largest_buffer(), receive_growth_step); });
    // Half the body: the buffer holds at most twice what has arrived.
    const std::size_t half = claimed / 2;
    ASSERT_TRUE(feed_all(std::string(half - 1000, 'y')));
    link.loop.on_loop([&] {
        EXPECT_LE(link.socket->largest_buffer(), 2 * half);
        EXPECT_GE(link.socket->largest_buffer(), half);
    });
    // The rest, and a packet behind it: the body was framed whole, and the
    // buffer is small again.
    ASSERT_TRUE(link.feed_until(std::string(claimed - 1 - half, 'z') + queue_rank(sentinel_rank), 1 << 16,
                                event_named("queue_rank", sentinel_rank)))
        << link.listener.names();
    EXPECT_EQ(link.listener.count("error"), 0u) << link.listener.names();
    link.loop.on_loop([&] {
        EXPECT_EQ(link.socket->largest_buffer(), claimed);
        EXPECT_EQ(link.socket->last_buffer(), emule_socket_wrapper::min_receive_buffer);
    });
}

// The time-outs on the drivable clock: a peer that does not complete its
// hello within the limit (or the lower setting) is closed with 90013 at that
// exact time; once it has, the connection stays until it has moved no bytes
// for the idle time-out.
class wrapper_timeouts : public ::testing::Test {
protected:
    void SetUp() override { kp_clock::use_manual(); }
    void TearDown() override { kp_clock::use_real(); }

    // Advances the loop's clock by `ms` and answers the events since.
    static void advance(scripted_link& link, std::uint64_t ms) { link.loop.io().advance_ms(ms); }
    static std::string error_text(scripted_link& link) {
        std::string text;
        link.loop.on_loop([&] {
            if (const event* e = link.listener.find("error")) text = std::to_string(e->a) + " " + e->text;
        });
        return text;
    }
};

TEST_F(wrapper_timeouts, a_peer_without_a_hello_is_closed_at_the_hello_time_out) {
    struct row {
        const char* name;
        std::int64_t setting;  // 0: unset
        std::uint32_t expected_ms;
    };
    const row rows[] = {
        {"the limit", 0, hello_timeout_ms},
        {"a lower setting", 5000, 5000},
        {"a higher setting is bounded by the limit", 600000, hello_timeout_ms},
        {"a setting below the floor", 10, min_hello_timeout_ms},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_setting_store settings;
        fake_stat_store stats;
        if (r.setting != 0) settings.put_number("emule", "hello_timeout", r.setting);
        installed_stores stores(settings, stats);
        scripted_link link;
        link.start();
        // A trickle of bytes does not extend the deadline.
        ASSERT_TRUE(link.feed_until(queue_rank(1), 1, event_named("queue_rank", 1)));
        advance(link, r.expected_ms - 1);
        link.loop.on_loop([&] { link.socket->feed("\xE3", 1); });
        EXPECT_EQ(error_text(link), "");
        advance(link, 1);
        EXPECT_EQ(error_text(link), "90013 hello time-out");
        link.loop.on_loop([&] { EXPECT_TRUE(link.socket->closed()); });
    }
}

TEST_F(wrapper_timeouts, after_the_hello_only_an_idle_connection_is_closed) {
    scripted_link link;
    link.start();
    ASSERT_TRUE(
        link.feed_until(remote_hello(emule_hash_of(9), inet_addr("127.0.0.9"), 4662), 1 << 20, event_named("hello")));
    advance(link, hello_timeout_ms);
    EXPECT_EQ(error_text(link), "");
    // Bytes at 100 s restart the idle count.
    advance(link, 100000 - hello_timeout_ms);
    ASSERT_TRUE(link.feed_until(queue_rank(2), 1 << 20, event_named("queue_rank", 2)));
    advance(link, idle_timeout_ms - 1);
    EXPECT_EQ(error_text(link), "");
    advance(link, 1);
    EXPECT_EQ(error_text(link), "90013 idle time-out");
    link.loop.on_loop([&] { EXPECT_TRUE(link.socket->closed()); });
}

// An accepted connection whose first bytes are no header is obfuscated: the
// handshake is read step by step, the packets the peer sends right behind it
// (in the same pieces) are kept and decrypted, and the reply and every later
// packet go out encrypted. The reply must not hold up the send queue: the
// handler hears on_send_queue_empty, with the setting upload_limit off (the
// scheduler present but unused) as with the host's upload scheduler.
class obfuscated_accept : public ::testing::TestWithParam<std::tuple<bool, std::size_t>> {};

TEST_P(obfuscated_accept, keeps_what_follows_the_handshake_and_never_stalls_the_send_queue) {
    const bool upload_limit = std::get<0>(GetParam());
    fake_setting_store settings;
    fake_stat_store stats;
    settings.put_number("emule", "upload_limit", upload_limit ? 1 : 0);
    installed_stores stores(settings, stats);

    scripted_link link;
    std::unique_ptr<host_upload_scheduler> scheduler;
    link.loop.on_loop([&] {
        scheduler = std::make_unique<host_upload_scheduler>(link.loop.io());
        upload_manager::replace(scheduler->service());
    });
    link.start();

    emule_p2p_encryptor initiator;
    ASSERT_TRUE(
        initiator.make_initiator_keys(emule_hash_of(9).to_string(), link.environment.local.user_hash.to_string()));
    emule_package handshake;
    ASSERT_EQ(initiator.send_handshake(handshake), 0);
    std::string payload = remote_hello(emule_hash_of(9), inet_addr("127.0.0.9"), 4662) + queue_rank(sentinel_rank);
    std::uint8_t* out = nullptr;
    std::size_t out_length = 0;
    ASSERT_EQ(initiator.encrypt(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size(), out, out_length), 0);
    const std::string stream = stream_bytes(handshake) + payload;

    bool hello_seen = false;
    bool emptied_after_hello = false;
    bool sentinel_seen = false;
    ASSERT_TRUE(link.feed_until(stream, std::get<1>(GetParam()), [&](const event& e) {
        hello_seen = hello_seen || e.name == "hello";
        emptied_after_hello = emptied_after_hello || (hello_seen && e.name == "send_queue_empty");
        sentinel_seen = sentinel_seen || (e.name == "queue_rank" && e.a == sentinel_rank);
        return emptied_after_hello && sentinel_seen;
    })) << link.listener.names();
    EXPECT_EQ(link.listener.count("error"), 0u) << link.listener.names();

    std::string sent;
    link.loop.on_loop([&] {
        sent = link.socket->sent();
        EXPECT_EQ(link.handler->socket()->queued_sends(), 0u);
        upload_manager::destroy();
    });
    emule_package reply(sent.data(), sent.size());
    ASSERT_EQ(initiator.feed_handshake(reply), 0);
    ASSERT_TRUE(initiator.is_handshake_done());
    std::string rest = sent.substr(reply.position());
    ASSERT_EQ(initiator.decrypt(reinterpret_cast<std::uint8_t*>(rest.data()), rest.size(), out, out_length), 0);
    const auto frames = frames_of(rest);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, 0x4C) << "the hello answer";
    link.loop.on_loop([&] {
        link.handler.reset();
        scheduler.reset();
    });
}

// Four runs: the setting off and on, each with single bytes and with the whole stream in one
// piece.
INSTANTIATE_TEST_SUITE_P(settings_and_pieces, obfuscated_accept,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1, 1 << 20)));

// With the upload scheduler, a control packet overtakes the file data that
// waits behind the one handed over; without it (upload_limit off) every
// send completion reports an empty queue.
TEST(emule_socket_wrapper, control_packets_overtake_waiting_file_data_in_the_send_queue) {
    scripted_link link;
    std::unique_ptr<host_upload_scheduler> scheduler;
    link.loop.on_loop([&] {
        scheduler = std::make_unique<host_upload_scheduler>(link.loop.io());
        upload_manager::replace(scheduler->service());
    });
    link.start();
    ASSERT_TRUE(link.feed_until(queue_rank(1), 1 << 20, event_named("queue_rank")));

    // One fill character for the whole body of 16 + 8 + 100 = 124 bytes, so body[0] tells below
    // which packet went out.
    auto data_packet = [](char fill) { return packet_bytes(0xE3, 0x46, std::string(16 + 8 + 100, fill)); };
    ASSERT_TRUE(link.run_until(
        [&] {
            emule_socket_wrapper* wrapper = link.handler->socket();
            // The four sends happen in one action on the loop, with no completion in between: a is
            // handed over at once, b and c wait, and the control packet goes ahead of b. The third
            // argument of send is true for file data and false for control.
            for (char fill : {'a', 'b', 'c'}) {
                std::string bytes = data_packet(fill);
                emule_package packet(bytes.data(), bytes.size());
                wrapper->send(packet, 0, true, false);
            }
            EXPECT_TRUE(wrapper->has_send_backlog());
            std::string control = queue_rank(99);
            emule_package packet(control.data(), control.size());
            wrapper->send(packet, 0, false, false);
        },
        event_named("send_queue_empty")));
    const auto frames = link.sent_frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].body[0], 'a');
    EXPECT_EQ(frames[1].opcode, 0x5C);
    EXPECT_EQ(frames[2].body[0], 'b');
    EXPECT_EQ(frames[3].body[0], 'c');
    // One report for four packets: with the scheduler, the queue does not count as empty while
    // packets still wait in it.
    EXPECT_EQ(link.listener.count("send_queue_empty"), 1u);

    // Without the scheduler each completion finds the queue empty.
    link.loop.on_loop([&] { upload_manager::destroy(); });
    ASSERT_TRUE(link.run_until(
        [&] {
            // Two sends bring two more reports, 1 + 2 = 3 in all, which is what the wait below
            // looks for.
            for (std::uint32_t rank : {5u, 6u}) {
                std::string control = queue_rank(rank);
                emule_package packet(control.data(), control.size());
                link.handler->socket()->send(packet, 0, false, false);
            }
        },
        [&](const event&) { return link.listener.count("send_queue_empty") == 3; }));
    link.loop.on_loop([&] {
        link.handler.reset();
        scheduler.reset();
    });
}

// The capability word: flags 1 to 7 in bits 0 to 6, flag 8 in bit 8.
TEST(emule_socket_wrapper, peer_capability_packs_its_flags) {
    // 0x2A has bits 1, 3 and 5 set; passing true twice adds bits 0 and 2, giving 0x2F. With all
    // flags set the word is 0x7F + 0x100 = 0x17F, as bit 7 stays clear.
    EXPECT_EQ(peer_capability::for_peer(false, false).value(), 0x2Au);
    EXPECT_EQ(peer_capability::for_peer(true, true).value(), 0x2Fu);
    peer_capability all;
    for (bool& flag : all.flags) flag = true;
    EXPECT_EQ(all.value(), 0x17Fu);
}

// The independent Python peer, over real loopback sockets of the host's
// loop, in both roles. After the handshake packets flow both ways: the
// Python side's packets (sent in the same write as its handshake) reach the
// handler as events, and what the handler sends reaches Python decrypted.
namespace {

// Runs the script as a child process and reads its standard output. The calls go start, line as
// often as needed, then finish; the destructor finishes a process that a failed assertion left
// behind.
struct python_peer {
    FILE* pipe = nullptr;

    bool start(const std::string& arguments) {
        const std::string command =
            "python3 " KP_TEST_SOURCE_DIR "/tests/fixtures/emule_obfuscation_socket_peer.py " + arguments;
        pipe = ::popen(command.c_str(), "r");
        return pipe != nullptr;
    }
    // Waits for the next line and returns it with its line break. Without a process, or at the end
    // of its output, the result is empty.
    std::string line() {
        char buffer[65536];
        if (pipe == nullptr || std::fgets(buffer, sizeof buffer, pipe) == nullptr) return {};
        return buffer;
    }
    // pclose waits for the process to end and gives its status, 0 for success. Clearing pipe lets
    // the destructor call this again without closing twice.
    int finish() {
        if (pipe == nullptr) return -1;
        const int status = ::pclose(pipe);
        pipe = nullptr;
        return status;
    }
    ~python_peer() { finish(); }
};

// A text search for flat JSON: it needs one space after the colon, and a value holding a comma or
// a closing brace would be cut short. For "ok": true the value starts 2 + 4 = 6 characters in, the
// 4 being two quotes, the colon and the space. Quotes around a value are dropped, and a missing
// key gives "?", which matches none of the expected values.
std::string json_value(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return "?";
    const std::size_t begin = at + key.size() + 4;
    const std::size_t end = json.find_first_of(",}", begin);
    std::string value = json.substr(begin, end - begin);
    if (!value.empty() && value.front() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

TEST(emule_socket_wrapper, python_peer_connects_obfuscated_and_packets_flow_both_ways) {
    scripted_link link;
    std::unique_ptr<accepting_handler> acceptor;
    link.loop.on_loop([&] {
        acceptor = std::make_unique<accepting_handler>(link.handler, link.environment, link.peer, link.listener);
    });
    ASSERT_NE(acceptor->port, 0);

    const std::string from_python = queue_rank(7) + packet_bytes(0xC5, 0x60, le16(300));
    const std::string from_kernel = queue_rank(4242) + queue_rank(4343);
    python_peer python;
    bool answered = false;
    ASSERT_TRUE(link.run_until(
        [&] {
            ASSERT_TRUE(python.start("connect --port " + std::to_string(acceptor->port) + " --peer-hash " +
                                     lower_hex(link.environment.local.user_hash.to_string()) + " --payload " +
                                     lower_hex(from_python) + " --expect 10 --padding 11"));
        },
        [&](const event& e) {
            // Rank 300 is Python's last packet, so both have been read by now. answered keeps the
            // two replies from going out twice.
            if (e.name == "queue_rank" && e.a == 300 && !answered) {
                answered = true;
                link.handler->send_queue_rank(4242);
                link.handler->send_queue_rank(4343);
            }
            // The handshake reply and both answers have been sent.
            return answered && link.listener.count("send_queue_empty") == 3;
        }))
        << link.listener.names();
    // The socket is closed before the calls below, which wait for the script's report and then for
    // its exit.
    link.loop.on_loop([&] { link.handler->socket()->close(); });
    const std::string json = python.line();
    EXPECT_EQ(python.finish(), 0) << json;
    EXPECT_EQ(json_value(json, "ok"), "true") << json;
    // Payload and extra are joined here, so the check is that both rank packets arrived complete
    // and in order, wherever the script divides them.
    EXPECT_EQ(json_value(json, "payload") + json_value(json, "extra"), lower_hex(from_kernel)) << json;
    EXPECT_EQ(json_value(json, "selected"), "0");
    EXPECT_EQ(link.listener.names().find("error"), std::string::npos) << link.listener.names();
    EXPECT_EQ(link.listener.values("queue_rank"), (std::vector<std::uint64_t>{7, 300}));
    link.loop.on_loop([&] {
        link.handler.reset();
        acceptor.reset();
    });
}

TEST(emule_socket_wrapper, we_connect_obfuscated_to_the_python_peer_and_packets_flow_both_ways) {
    scripted_link link;
    auto* layer = new loopback_transfer_layer;
    link.loop.on_loop([&] { p2p_transfer_layer::replace(layer); });
    // Drops the test's own reference. The registered layer stays alive for the read of
    // last_capability below, until destroy at the end.
    layer->Release();

    const kademlia_uint128 python_hash = emule_hash_of(33);
    const std::string from_python = queue_rank(7) + packet_bytes(0xC5, 0x60, le16(300));
    python_peer python;
    ASSERT_TRUE(python.start("accept --user-hash " + lower_hex(python_hash.to_string()) + " --payload " +
                             lower_hex(from_python) + " --expect 10 --padding 13"));
    // The script reports its port first, and reading that line waits for it, so the connection is
    // not tried before there is a port to call.
    const std::string port_line = python.line();
    // A missing port reads as "?", which atoi turns into 0, and the next check refuses it.
    const int port = std::atoi(json_value(port_line, "port").c_str());
    ASSERT_GT(port, 0) << port_line;

    // The connecting side has to know the remote hash beforehand, because its handshake keys are
    // made from it.
    link.peer.user_hash = python_hash;
    link.peer.client_id = link.peer.ip = inet_addr("127.0.0.1");
    link.peer.port = static_cast<std::uint16_t>(port);
    bool answered = false;
    ASSERT_TRUE(link.run_until(
        [&] {
            link.handler = std::make_unique<emule_p2p_tcp_handler>(&link.environment);
            link.handler->set_listener(&link.listener);
            link.handler->attach(&link.peer, nullptr);
            link.handler->socket()->set_obfuscation(true);
            EXPECT_TRUE(link.handler->connect());
        },
        [&](const event& e) {
            // 4242 is sent as soon as the link is up and 4343 after Python's last packet, so both
            // an early and a late send are covered.
            if (e.name == "connected") link.handler->send_queue_rank(4242);
            if (e.name == "queue_rank" && e.a == 300 && !answered) {
                answered = true;
                link.handler->send_queue_rank(4343);
            }
            // The handshake and both packets have been sent.
            return answered && link.listener.count("send_queue_empty") == 3;
        }))
        << link.listener.names();
    link.loop.on_loop([&] {
        EXPECT_TRUE(link.handler->socket()->is_obfuscated());
        link.handler->socket()->close();
    });
    const std::string json = python.line();
    EXPECT_EQ(python.finish(), 0) << json;
    EXPECT_EQ(json_value(json, "ok"), "true") << json;
    // 4242 has to fill the 10 expected bytes and 4343 has to come after them, so the order on the
    // wire is checked too.
    EXPECT_EQ(json_value(json, "payload"), lower_hex(queue_rank(4242))) << json;
    EXPECT_EQ(json_value(json, "extra"), lower_hex(queue_rank(4343))) << json;
    EXPECT_EQ(json_value(json, "supported"), "1");
    EXPECT_EQ(link.listener.names().find("error"), std::string::npos) << link.listener.names();
    EXPECT_EQ(link.listener.values("queue_rank"), (std::vector<std::uint64_t>{7, 300}));
    // 0x2A is the value of peer_capability::for_peer(false, false). The layer has to be read here,
    // before destroy below lets go of it.
    EXPECT_EQ(layer->last_capability, 0x2A) << "a high id: peer id not known, not on the LAN";
    link.loop.on_loop([&] {
        link.handler.reset();
        p2p_transfer_layer::destroy();
    });
}
