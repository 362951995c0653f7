/*
 * Drives the peer-to-peer TCP handler through whole packets and checks the events its listener
 * gets, the fields left in the peer record and the bytes it sends. Most tests feed a scripted link
 * with packets built here, call the handler on the link's loop, and then read the sent stream back
 * as frames. One test joins two handlers over loopback sockets, another passes the output to
 * tshark, and the last ones compare compression on a pool with compression inside the call.
 * Handler and socket state is touched on the loop, and a queue-rank packet with a known number
 * often closes the input, so its event proves that what came before has been handled.
 */
#include "emule/emule_p2p_tcp_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "emule/emule_link_error.h"
#include "emule/emule_part_transfer.h"
#include "emule/emule_socket_wrapper.h"
#include "plugin/p2p_transfer_layer.h"
#include "unit/emule/compress_sink_support.h"
#include "unit/emule/peer_link_support.h"
#include "unit/emule/wire_support.h"
#include "unit/runtime/fake_store.h"
#include "unit/runtime/temp_folder.h"

using namespace peer_link_test;

namespace {

// A complete packet with protocol byte 0xE3, opcode 0x5C and a four-byte little-endian rank. It
// suits the tests as a harmless marker, because it raises an event that carries its number and
// asks for no answer.
std::string queue_rank(std::uint32_t rank) { return packet_bytes(0xE3, 0x5C, le32(rank)); }
// Must differ from the rank 1 that makes a link ready, or a wait for the sentinel could not be
// told from that earlier event.
constexpr std::uint32_t sentinel_rank = 0xC0FFEE;

// Runs the given work in its destructor. A failed ASSERT leaves a test body with a plain return,
// so code at the end of the body would be skipped while this still runs. Being a local, it runs
// before the locals declared above it are destroyed.
struct on_scope_exit {
    explicit on_scope_exit(std::function<void()> work) : _work(std::move(work)) {}
    ~on_scope_exit() { _work(); }
    std::function<void()> _work;
};

std::string zlib_of(const std::string& bytes, int level = 9) {
    // compressBound gives the largest size the result can have. compress2 takes that as the room
    // available and puts the real length back in the same variable, so the string has to be cut to
    // it afterwards or it would end in zero bytes.
    uLongf length = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(length, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(bytes.data()),
              static_cast<uLong>(bytes.size()), level);
    out.resize(length);
    return out;
}

// Bytes that compress somewhat: runs of text with a random byte now and then.
std::string file_bytes(std::size_t length) {
    // The fixed seed makes the content the same on each call, and a shorter result is a prefix of
    // a longer one. Tests can therefore call this again or compare substrings without keeping a
    // shared buffer.
    std::mt19937 random(7);
    std::string bytes(length, '\0');
    // The text is 20 characters long, so i % 20 repeats it without a gap. About one byte in eight
    // is replaced by a random one, which leaves the data compressible but still large enough when
    // packed to need several packets.
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = random() % 8 == 0 ? static_cast<char>(random()) : "eMule part transfer "[i % 20];
    return bytes;
}

// One 0x40 packet of a compressed block. The total is the length of the block's whole zlib stream,
// not of this chunk, and the start is the block's offset in the file, so it stays the same in each
// packet of the block. A block of 20000 packed bytes cut at 8192 gives three packets, each with
// total 20000.
std::string compressed_part(const kademlia_uint128& hash, std::uint32_t start, std::uint32_t total,
                            const std::string& chunk) {
    return packet_bytes(0xC5, 0x40, bytes_of(hash) + le32(start) + le32(total) + chunk);
}

// The link is made ready (a packet has come in) and has asked for one block
// of 61440 bytes, as a download would.
void ready_and_requested(scripted_link& link) {
    // The rank event shows that the handler has taken a packet from this connection before the
    // request goes out. It also accounts for the one queue_rank that the tests count before their
    // own input. The request matters for compressed blocks, whose size limit comes from the
    // largest block asked for.
    ASSERT_TRUE(link.feed_until(queue_rank(1), 1 << 20, event_named("queue_rank")));
    link.loop.on_loop([&] { link.handler->send_request_parts(range(0, 61440), range(), range()); });
}

}  // namespace

// Every packet that breaks the protocol's form, or names data outside the
// file, raises its error and closes that connection (nothing after it is
// handled). Packets that are only unwelcome raise their error and the link
// goes on. Each row is a fresh accepted connection that has asked for one
// block of 61440 bytes.
TEST(emule_p2p_tcp_handler, bad_packets_raise_their_exact_error_and_close_only_when_they_break_the_link) {
    const kademlia_uint128 hash = hash_of(7);
    const std::string h = bytes_of(hash);
    // One bad input and what it must lead to. Both the code and the text are compared, because
    // several reasons share a code. The closes field selects the event to wait for and the counts
    // expected afterwards.
    struct row {
        const char* name;
        std::string bytes;
        std::uint32_t code;
        std::string text;
        bool closes;
    };
    // One byte above the cap for the requested 61440 bytes, the smallest total that has to be
    // refused for its size. The row sends just two bytes of chunk, so the refusal must come from
    // the announced total and not from data received.
    const std::uint32_t too_large = static_cast<std::uint32_t>(max_deflated_size(61440) + 1);
    const row rows[] = {
        {"hello shorter than its fixed fields", packet_bytes(0xE3, 0x01, std::string(10, 'x')), link_error_bad_packet,
         link_text_bad_packet_size, true},
        {"part request one byte short", packet_bytes(0xE3, 0x47, h + std::string(23, '\0')), link_error_bad_packet,
         link_text_bad_packet_size, true},
        {"64-bit part request one byte short", packet_bytes(0xC5, 0xA3, h + std::string(47, '\0')),
         link_error_bad_packet, link_text_bad_packet_size, true},
        {"compressed part without its total", packet_bytes(0xC5, 0x40, h + le32(0)), link_error_bad_packet,
         link_text_bad_packet_size, true},
        {"queue rank of two bytes", packet_bytes(0xE3, 0x5C, le16(1)), link_error_bad_packet, link_text_bad_packet_size,
         true},
        {"public key longer than a key can be", packet_bytes(0xC5, 0x85, std::string(251, '\x01')),
         link_error_bad_packet, link_text_bad_packet_size, true},
        {"packed body that does not inflate", packet_bytes(0xD4, 0x60, "not a zlib stream"), link_error_bad_packet,
         link_text_bad_packed_body, true},
        {"packed body too short for its opcode", packet_bytes(0xD4, 0x60, zlib_of("\x01")), link_error_bad_packet,
         link_text_bad_packet_size, true},
        {"data past the end of the file",
         packet_bytes(0xE3, 0x46, h + le32(999990) + le32(1000010) + std::string(20, 'd')), link_error_part_range,
         link_text_part_range, true},
        {"64-bit data far beyond the file",
         packet_bytes(0xC5, 0xA2, h + le64(1ull << 63) + le64((1ull << 63) + 4) + "dddd"), link_error_part_range,
         link_text_part_range, true},
        // 90001 is also the code of the compressed-block errors: the text
        // names the reason, here data outside the file after inflation.
        {"compressed block that inflates past the end of the file",
         [&] {
             // The 20 unpacked bytes would cover 999990 to 1000010, the same span as in the plain
             // row above. The packet names just the packed size, so the real end is known only
             // once the block has been inflated.
             const std::string packed = zlib_of(std::string(20, 'd'));
             return compressed_part(hash, 999990, static_cast<std::uint32_t>(packed.size()), packed);
         }(),
         link_error_part_range, link_text_part_range, true},
        {"compressed block larger than any block asked for", compressed_part(hash, 0, too_large, "zz"),
         link_error_compressed_part, link_text_compress_too_large, true},
        {"compressed block of size 0", compressed_part(hash, 0, 0, ""), link_error_compressed_part,
         link_text_compress_too_large, true},
        {"unknown eDonkey opcode", packet_bytes(0xE3, 0x99, "x"), link_error_unrecognized_opcode,
         link_text_unrecognized_opcode, false},
        {"unknown eMule opcode", packet_bytes(0xC5, 0x33, ""), link_error_unrecognized_opcode,
         link_text_unrecognized_opcode, false},
        {"file not found", packet_bytes(0xE3, 0x48, h), link_error_file_not_found, link_text_file_not_found, false},
        {"compressed block that does not inflate", compressed_part(hash, 0, 20, std::string(20, '\x55')),
         link_error_compressed_part, link_text_compress_inflate, false},
        {"compressed block that inflates past the block asked for",
         [&] {
             // Unpacks to 61441 bytes, one more than the block asked for. A run of equal letters
             // packs to very little, so the total passes the size cap and the excess shows up
             // during inflation.
             const std::string packed = zlib_of(std::string(61441, 'a'));
             return compressed_part(hash, 0, static_cast<std::uint32_t>(packed.size()), packed);
         }(),
         link_error_compressed_part, link_text_compress_inflate, false},
        {"compressed chunk longer than its block", compressed_part(hash, 0, 30, std::string(40, 'c')),
         link_error_compressed_part, link_text_compress_overflow, false},
        {"compressed block whose total changes",
         compressed_part(hash, 0, 100, std::string(50, 'c')) + compressed_part(hash, 0, 200, std::string(50, 'c')),
         link_error_compressed_part, link_text_compress_incomplete, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new link for each row keeps a closed connection or a half-received block of one row
        // from affecting the next.
        scripted_link link;
        link.start();
        ready_and_requested(link);
        // The sentinel follows the bad input in the same stream. When the link must close, the
        // wait ends at the closed event. Otherwise it ends when the sentinel's rank arrives, which
        // proves that the handler found the next packet boundary after the error.
        ASSERT_TRUE(link.feed_until(r.bytes + queue_rank(sentinel_rank), 7, [&](const event& e) {
            return r.closes ? e.name == "closed" : e.name == "queue_rank" && e.a == sentinel_rank;
        })) << link.listener.names();
        const event* error = link.listener.find("error");
        ASSERT_NE(error, nullptr) << link.listener.names();
        EXPECT_EQ(error->a, r.code);
        EXPECT_EQ(error->text, r.text);
        // Exactly one error, so a refusal is not reported a second time while the link closes or
        // while the following packet is handled. In the row whose total changes, the first block
        // is reported and the second, still waiting for bytes, is not.
        EXPECT_EQ(link.listener.count("error"), 1u) << link.listener.names();
        EXPECT_EQ(link.listener.count("data"), 0u);
        EXPECT_EQ(link.listener.count("closed"), r.closes ? 1u : 0u);
        // One rank event comes from making the link ready. The second is the sentinel's: on a
        // closing link it must be missing, although its bytes were fed together with the bad
        // packet.
        EXPECT_EQ(link.listener.count("queue_rank"), r.closes ? 1u : 2u);
        link.loop.on_loop([&] { EXPECT_EQ(link.socket->closed(), r.closes); });
    }
}

// A block that stops short is reported when the next block begins, and
// the next block (told apart by its size or its start) arrives whole.
TEST(emule_p2p_tcp_handler, a_compressed_block_after_a_broken_one_arrives_whole) {
    scripted_link link;
    link.start();
    ready_and_requested(link);
    const std::string block = file_bytes(61440);
    const std::string packed = zlib_of(block);
    const auto total = static_cast<std::uint32_t>(packed.size());
    // Makes sure the helper below yields more than one packet per block, otherwise the test would
    // not show that chunks are put together.
    ASSERT_GT(packed.size(), 8192u);
    // Cuts the packed block at fixed steps of 8192 bytes, with a shorter last piece. The receiver
    // goes by the total, so the pieces need not follow the cutting rule used when sending.
    auto whole_block = [&](std::uint32_t start) {
        std::string packets;
        for (std::size_t at = 0; at < packed.size(); at += 8192)
            packets += compressed_part(link.file.hash, start, total, packed.substr(at, 8192));
        return packets;
    };
    // Cut short by a block of another size, then by one of the same size
    // at another start.
    const std::string stream = compressed_part(link.file.hash, 0, 999, std::string(10, 'c')) + whole_block(0) +
                               compressed_part(link.file.hash, 0, total, packed.substr(0, 100)) + whole_block(61440);
    // The data event for offset 61440 belongs to the last block in the stream, so everything
    // before it has been handled by then.
    ASSERT_TRUE(link.feed_until(stream, 1 << 20, event_named("data", 61440))) << link.listener.names();
    // The order shows when a broken block is reported: each error stands directly before the data
    // of the block that replaced it. The first fragment differs by its total, 999, and the second
    // has the right total but start 0 instead of 61440.
    EXPECT_EQ(link.listener.names("send_queue_empty"), "connected queue_rank error data error data");
    EXPECT_EQ(link.listener.find("error")->text, link_text_compress_incomplete);
    EXPECT_EQ(link.listener.data[0], block);
    EXPECT_EQ(link.listener.data[61440], block);
}

namespace {

// A hello with `tags` as its tag list.
std::string hello_with(const kademlia_uint128& user_hash, std::uint32_t client_id, const std::string& tags) {
    // The leading 0x10 is 16, the length of the user hash behind it. After the client id and port
    // 4662 comes the tag list, and the closing six zero bytes are the server's address and port.
    // The caller's tags must begin with their own four-byte count, since nothing is added here.
    return packet_bytes(0xE3, 0x01,
                        "\x10" + bytes_of(user_hash) + le32(client_id) + le16(4662) + tags + le32(0) + le16(0));
}

}  // namespace

// What a hello leaves in the peer record: nothing when it does not read
// (but it is answered all the same), no new id for client id 0.
TEST(emule_p2p_tcp_handler, hellos_that_do_not_read_or_carry_no_id_leave_the_record_alone) {
    // 256 tags with the one-byte names 0 to 255, so no two share a name. Each takes six bytes:
    // 0x83, the name, and a 32-bit value. The name is built with a length because name 0 is a zero
    // byte, which would end an ordinary C string.
    std::string many_tags = le32(256);
    for (int i = 0; i < 256; ++i) many_tags += "\x83" + std::string(1, static_cast<char>(i)) + le32(i);
    // hash_kept says whether the hello's user hash must have reached the record, and client_id is
    // the value the record must hold afterwards. Together they separate a hello that was dropped
    // whole from one where just the id was passed over.
    struct row {
        const char* name;
        std::string hello;
        bool hash_kept;
        std::uint32_t client_id;
    };
    const row rows[] = {
        {"256 tags", hello_with(emule_hash_of(9), 0x0A0B0C0D, many_tags), false, 0x01020304},
        {"client id 0", hello_with(emule_hash_of(9), 0, le32(1) + "\x83\x11" + le32(60)), true, 0x01020304},
        {"a new high id", hello_with(emule_hash_of(9), 0x0A0B0C0D, le32(1) + "\x83\x11" + le32(60)), true, 0x0A0B0C0D},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_link link;
        // A known id set before the link starts lets the test tell an id left alone from one
        // overwritten. In the second row the hash is taken over while the zero id leaves
        // 0x01020304 standing.
        link.peer.client_id = 0x01020304;
        link.start();
        ASSERT_TRUE(link.feed_until(r.hello, 1 << 20, event_named("hello")));
        EXPECT_EQ(link.peer.user_hash == emule_hash_of(9), r.hash_kept);
        EXPECT_EQ(link.peer.client_id, r.client_id);
        // The id_changed event is due just when the record's id really changes, here in the last
        // row.
        EXPECT_EQ(link.listener.count("id_changed"), r.client_id == 0x01020304 ? 0u : 1u);
        // One frame, the hello answer 0x4C, in each row. The first row shows that the answer does
        // not depend on whether the hello could be read.
        const auto frames = link.sent_frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].opcode, 0x4C) << "answered";
    }
}

// Hellos that keep naming new tags leave the record with at most the tags
// of one hello.
TEST(emule_p2p_tcp_handler, the_peer_record_holds_no_more_tags_than_one_hello) {
    // Builds a list of 200 tags in the long form: type 3, a two-byte name length, the name, then a
    // 32-bit value. With first = 0 the names run from tag0 to tag199, and with 1000 from tag1000
    // to tag1199, so the two lists share no name.
    auto named_tags = [](int first) {
        std::string tags = le32(200);
        for (int i = first; i < first + 200; ++i) {
            const std::string name = "tag" + std::to_string(i);
            tags += "\x03" + le16(static_cast<std::uint16_t>(name.size())) + name + le32(i);
        }
        return tags;
    };
    scripted_link link;
    link.start();
    ASSERT_TRUE(link.feed_until(hello_with(emule_hash_of(9), 0, named_tags(0)) +
                                    hello_with(emule_hash_of(9), 0, named_tags(1000)) + queue_rank(sentinel_rank),
                                1 << 20, event_named("queue_rank", sentinel_rank)));
    EXPECT_EQ(link.listener.count("hello"), 2u);
    // The first hello fills 200 places, which leaves 255 - 200 = 55 for the second. Those go to
    // tag1000 up to tag1054. The names in that list all have four digits, so name order equals
    // number order, and tag1055 is the first one left out.
    EXPECT_EQ(link.peer.tags.size(), 255u);
    // A full record keeps its old tags; new ones do not push them out.
    ASSERT_NE(link.peer.tags.find("tag199"), nullptr);
    EXPECT_NE(link.peer.tags.find("tag1054"), nullptr) << "the first 55 new names, in name order";
    EXPECT_EQ(link.peer.tags.find("tag1055"), nullptr);
}

// File requests: a hash of another file is answered with file-not-found
// for that hash, and the event or answer follows all the same; a peer of
// the placeholder task names its file.
TEST(emule_p2p_tcp_handler, file_requests_answer_as_their_hash_allows) {
    const kademlia_uint128 ours = hash_of(7);
    const kademlia_uint128 other = hash_of(8);
    // events lists what the listener must see between the connection and the sentinel, and answers
    // the opcodes sent back, in order. An empty string or list means that nothing may happen,
    // which is checked as strictly as the rest.
    struct row {
        const char* name;
        bool placeholder;
        std::string packet;
        std::string events;
        std::vector<std::uint8_t> answers;
    };
    // In the status for our file, 9 is the number of parts and FF 01 are their bits, lowest bit
    // first: FF covers parts 0 to 7 and the low bit of 01 is part 8. The file-name request for
    // another file gets two answers, 0x48 first and then 0x59.
    const row rows[] = {
        {"status for another file", false, packet_bytes(0xE3, 0x50, bytes_of(other) + le16(0)), "file_status", {0x48}},
        {"status for our file",
         false,
         packet_bytes(0xE3, 0x50, bytes_of(ours) + le16(9) + from_hex("FF 01")),
         "file_status",
         {}},
        {"file-name request without part status",
         false,
         packet_bytes(0xE3, 0x58, bytes_of(ours)),
         "file_status",
         {0x59}},
        {"file-name request for another file",
         false,
         packet_bytes(0xE3, 0x58, bytes_of(other)),
         "file_status",
         {0x48, 0x59}},
        {"set requested file", false, packet_bytes(0xE3, 0x4F, bytes_of(ours)), "", {0x50}},
        {"upload request for another file", false, packet_bytes(0xE3, 0x54, bytes_of(other)), "upload_request", {0x48}},
        {"placeholder task hears the file",
         true,
         packet_bytes(0xE3, 0x54, bytes_of(other)),
         "file_requested upload_request",
         {}},
        {"ignored opcode", false, packet_bytes(0xE3, 0x5D, ""), "", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_link link;
        // A default-constructed hash makes the task a placeholder. It has to be set before the
        // link starts, since the handler works with this file from then on.
        if (r.placeholder) link.file.hash = kademlia_uint128();
        link.start();
        // The sentinel also covers the rows where nothing is expected: once its event has come, an
        // answer or event still missing is not just late.
        ASSERT_TRUE(
            link.feed_until(r.packet + queue_rank(sentinel_rank), 1 << 20, event_named("queue_rank", sentinel_rank)));
        // The send_queue_empty events are left out, since they follow from the answers being sent
        // and would make the expected text differ from row to row.
        EXPECT_EQ(link.listener.names("send_queue_empty"),
                  "connected " + (r.events.empty() ? "" : r.events + " ") + "queue_rank");
        std::vector<std::uint8_t> answers;
        for (const frame& f : link.sent_frames()) answers.push_back(f.opcode);
        EXPECT_EQ(answers, r.answers);
        for (const frame& f : link.sent_frames()) {
            if (f.opcode == 0x48) {
                EXPECT_EQ(f.body, bytes_of(other)) << "names the file asked for";
            }
        }
        // The file_requested event must carry the hash from the packet, because the task has none
        // of its own yet. For the same reason the row expects no file-not-found answer.
        if (r.placeholder) {
            ASSERT_NE(link.listener.find("file_requested"), nullptr);
            EXPECT_EQ(link.listener.find("file_requested")->text, bytes_of(other));
        }
        if (std::string(r.name) == "status for our file") {
            ASSERT_EQ(link.peer.peer_parts.size(), 1u);
            EXPECT_EQ(link.peer.peer_parts[0], (std::vector<bool>{1, 1, 1, 1, 1, 1, 1, 1, 1}));
        }
    }
}

// Part transfer, sending: blocks cut into packets of 8192 bytes while more
// than 16383 remain; the forms that the file's size and the peer's
// capabilities choose; requests clamped to the file.
TEST(emule_p2p_tcp_handler, blocks_are_cut_into_packets_by_the_chunk_rule) {
    struct row {
        std::uint32_t length;
        std::vector<std::size_t> chunks;
    };
    // 184320 bytes go out as 21 packets of 8192 and one of 12288. After 20 packets 20480 bytes
    // remain, still more than 16383, so one more is cut. The 12288 left are below the limit and go
    // out as one packet.
    std::vector<std::size_t> full(21, 8192);
    full.push_back(12288);
    // 16383 and 16384 lie on either side of the limit: the first goes out whole, the second is cut
    // into two equal packets.
    const row rows[] = {{16383, {16383}}, {16384, {8192, 8192}}, {184320, full}, {1, {1}}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.length);
        scripted_link link;
        link.start();
        ASSERT_TRUE(link.feed_until(queue_rank(1), 1 << 20, event_named("queue_rank")));
        const std::string block = file_bytes(r.length);
        // One send_queue_empty is counted per packet, so reaching the expected number means the
        // whole block has left the queue. An extra packet sent by then would show in the frame
        // count below.
        ASSERT_TRUE(link.run_until(
            [&] { link.handler->send_file_data(1000, r.length, reinterpret_cast<const std::uint8_t*>(block.data())); },
            [&](const event&) { return link.listener.count("send_queue_empty") == r.chunks.size(); }));
        const auto frames = link.sent_frames();
        ASSERT_EQ(frames.size(), r.chunks.size());
        std::string joined;
        // Starting at 1000 and not at 0 shows that the offsets in the packets are positions in the
        // file and not in the block.
        std::uint64_t expected_start = 1000;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].protocol, 0xE3);
            EXPECT_EQ(frames[i].opcode, 0x46) << "the peer announces no compression";
            // The body is the 16-byte hash, a four-byte start, a four-byte end and the data. The
            // end is exclusive, so each packet's end is the start of the next.
            ASSERT_EQ(frames[i].body.size(), 16 + 8 + r.chunks[i]);
            EXPECT_EQ(read_le(frames[i].body, 16, 4), expected_start);
            EXPECT_EQ(read_le(frames[i].body, 20, 4), expected_start + r.chunks[i]);
            expected_start += r.chunks[i];
            joined += frames[i].body.substr(24);
        }
        EXPECT_EQ(joined, block);
    }
}

// Checks how the handler picks between 32-bit and 64-bit, plain and compressed packets. Each row
// gives a file and the two capability tags of the peer, then has the handler send one request and
// one small block. The two choices differ at the border: a file exactly at the threshold is
// requested in the 64-bit form, but its data still goes in the 32-bit form.
TEST(emule_p2p_tcp_handler, packet_forms_follow_file_size_peer_capabilities_and_file_name) {
    struct row {
        const char* name;
        std::uint64_t size;
        std::string file_name;
        std::uint32_t misc_options_1;  // 0xFA: compression version in bits 20-23
        std::uint32_t misc_options_2;  // 0xFE: large files in bit 4
        std::uint8_t request_opcode;
        std::uint8_t data_opcode;
    };
    // 0x00100000 shifted right by 20 bits gives version 1, the one version in these rows that
    // brings compression; 0x00200000 gives 2 and leaves the data plain. Offsets stay below 1000 in
    // each row, so the 64-bit forms follow from the size of the file and not from the range being
    // sent.
    const row rows[] = {
        {"small file", 1000000, "movie.avi", 0, 0x10, 0x47, 0x46},
        {"compression version 1", 1000000, "movie.avi", 0x00100000, 0, 0x47, 0x40},
        {"compression version 2", 1000000, "movie.avi", 0x00200000, 0, 0x47, 0x46},
        {"an archive in any case", 1000000, "Music.RaR", 0x00100000, 0, 0x47, 0x46},
        {"a name without a dot", 1000000, "README", 0x00100000, 0, 0x47, 0x40},
        {"exactly the large-file threshold", large_file_threshold, "a.bin", 0, 0x10, 0xA3, 0x46},
        {"above the threshold", large_file_threshold + 1, "a.bin", 0, 0x10, 0xA3, 0xA2},
        {"above it, compressed", large_file_threshold + 1, "a.bin", 0x00100000, 0x10, 0xA3, 0xA1},
        {"above it, to a peer without large files", large_file_threshold + 1, "a.bin", 0, 0, 0x47, 0x46},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_link link;
        link.file.size = r.size;
        link.file.name = r.file_name;
        // Setting the tags directly puts the record in the state that a peer's hello would leave,
        // and each row can vary them without building a hello.
        link.peer.tags.set(emule_tag::make_u32(0xFA, r.misc_options_1));
        link.peer.tags.set(emule_tag::make_u32(0xFE, r.misc_options_2));
        link.start();
        ASSERT_TRUE(link.feed_until(queue_rank(1), 1 << 20, event_named("queue_rank")));
        const std::string block = file_bytes(1000);
        ASSERT_TRUE(link.run_until(
            [&] {
                // Both calls run in one turn of the loop, so the request comes first in the stream
                // and the data second. At 1000 bytes the block fits one packet in either form,
                // which is why exactly two frames are expected.
                link.handler->send_request_parts(range(0, 100), range(), range());
                link.handler->send_file_data(0, 1000, reinterpret_cast<const std::uint8_t*>(block.data()));
            },
            event_named("send_queue_empty")));
        const auto frames = link.sent_frames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].opcode, r.request_opcode);
        // The two 32-bit plain forms, 0x46 and 0x47, travel under protocol byte 0xE3. The 64-bit
        // and compressed forms use 0xC5.
        EXPECT_EQ(frames[0].protocol, r.request_opcode == 0xA3 ? 0xC5 : 0xE3);
        EXPECT_EQ(frames[1].opcode, r.data_opcode);
        EXPECT_EQ(frames[1].protocol, r.data_opcode == 0x46 ? 0xE3 : 0xC5);
    }
}

// Sends three ranges that reach past the end of a 100000-byte file. The first, 90000 plus 61440,
// would end at 151440 and is cut to 100000. The open one runs from 50000 to the end. The third
// starts at 200000, beyond the file, and becomes the empty range 100000 to 100000.
TEST(emule_p2p_tcp_handler, requests_are_clamped_to_the_file) {
    scripted_link link;
    link.file.size = 100000;
    link.start();
    ASSERT_TRUE(link.feed_until(queue_rank(1), 1 << 20, event_named("queue_rank")));
    ASSERT_TRUE(link.run_until(
        [&] {
            link.handler->send_request_parts(range(90000, 61440), range(50000, range::open_length), range(200000, 10));
        },
        event_named("send_queue_empty")));
    const auto frames = link.sent_frames();
    ASSERT_EQ(frames.size(), 1u);
    // After the 16-byte hash come six four-byte numbers, the three starts first and then the three
    // ends, not start and end in pairs.
    ASSERT_EQ(frames[0].body.size(), 16u + 24);
    const std::string& body = frames[0].body;
    EXPECT_EQ(body.substr(0, 16), bytes_of(link.file.hash));
    const std::uint64_t expected[6] = {90000, 50000, 100000, 100000, 100000, 100000};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(read_le(body, 16 + 4 * i, 4), expected[i]) << i;
    // The lengths after clamping are 10000, 50000 and 0, so the largest is the open range.
    // Counting the lengths as passed in would give a far greater value and with it a looser cap on
    // compressed blocks.
    link.loop.on_loop([&] { EXPECT_EQ(link.handler->largest_requested_block(), 50000u); });
}

// The cap on a compressed block's size never refuses what zlib makes of a
// block of the requested size, at any level, for any content.
TEST(emule_p2p_tcp_handler, the_compressed_size_cap_holds_what_zlib_makes) {
    std::mt19937 random(11);
    for (std::size_t length :
         {std::size_t{1}, std::size_t{100}, std::size_t{16384}, std::size_t{61440}, std::size_t{184320}}) {
        // Random bytes are the hard case for the cap, since deflate cannot shrink them and its own
        // framing makes the result longer than the input.
        std::string noise(length, '\0');
        for (char& c : noise) c = static_cast<char>(random());
        EXPECT_GE(max_deflated_size(length), compressBound(static_cast<uLong>(length)));
        // Level 0 stores the bytes without compressing them and is tried along with the others,
        // because a peer may pack its blocks at a level of its own choice.
        for (int level = 0; level <= 9; ++level) EXPECT_LE(zlib_of(noise, level).size(), max_deflated_size(length));
    }
    // The ending after the last dot decides, in any letter case, and it must match whole. So
    // b.tar.Cbz counts as an archive, while a.zip.avi and a.zipx do not. A name that is nothing
    // but the ending counts if it has the dot.
    EXPECT_TRUE(is_archive_name("a.zip"));
    EXPECT_TRUE(is_archive_name("b.tar.Cbz"));
    EXPECT_TRUE(is_archive_name(".ogm"));
    EXPECT_FALSE(is_archive_name("zip"));
    EXPECT_FALSE(is_archive_name("a.zip.avi"));
    EXPECT_FALSE(is_archive_name("a.zipx"));
}

// Two kernel handlers over real loopback sockets of the host's loop: the
// downloading side connects through the transfer layer, the uploading side
// takes the accepted connection. Hello, file requests, status, hash set,
// upload request and accept, three block requests and the data go across,
// and every packet is checked where it arrives. A .zip file's data goes
// plain, any other compressed.
class two_handlers : public ::testing::TestWithParam<const char*> {};

// Plays a whole transfer between two handlers. The listeners' react functions carry it forward:
// each event triggers the next call, from A's hello to the last data event, which fulfils the
// promise the test waits on. After that the test reads both peer records, both event lists and the
// raw bytes each side sent.
TEST_P(two_handlers, download_a_block_request_over_loopback) {
    // Declared first so that it is destroyed last. The handlers, the acceptor and the transfer
    // layer all work on this loop.
    real_loop loop;
    const std::string file_name = GetParam();
    const bool compressed = !is_archive_name(file_name);
    // Longer than the three blocks of 61440 bytes, 184320 in all, so none of the requests is cut
    // at the end of the file.
    const std::string content = file_bytes(200000);

    // Side A downloads; side B uploads.
    test_environment env_a;
    env_a.local.user_hash = emule_hash_of(1);
    env_a.local.client_id = inet_addr("127.0.0.1");
    env_a.local.port = 4662;
    // Multiplying by 0x10001 puts 4672 in both the upper and the lower 16 bits of the tag.
    env_a.local.tags.set(emule_tag::make_u32(0xF9, 4672 * 0x10001u));
    // Counting hex digits from the right, 0x14124214 has 1 in bits 20 to 23, compression version
    // 1, and 2 in bits 8 to 11, the extended requests. The OR with 1 << 20 states the version
    // openly and does not change the value.
    env_a.local.tags.set(emule_tag::make_u32(0xFA, 0x14124214 | (1u << 20)));
    env_a.local.tags.set(emule_tag::make_u32(0xFE, 0x94));
    env_a.local.tags.set(emule_tag::make_string(0xD2, "peer-id-of-a"));
    env_a.server_ip = inet_addr("127.0.0.50");
    env_a.server_port = 4242;
    test_environment env_b;
    env_b.local.user_hash = emule_hash_of(2);
    env_b.local.client_id = inet_addr("127.0.0.1");
    env_b.local.port = 4663;
    env_b.local.tags.set(emule_tag::make_u32(0xFA, 0x14124214 | (1u << 20)));
    env_b.local.tags.set(emule_tag::make_string(0xD2, "peer-id-of-b"));

    test_file file_a;
    file_a.hash = hash_of(7);
    file_a.size = content.size();
    file_a.name = file_name;
    file_a.parts = {false};
    // B's file is a copy, so both sides agree on hash, size and name. Just the state of the parts
    // differs: A lacks its single part, while B's empty list stands for a complete file.
    test_file file_b = file_a;
    file_b.parts = {};
    file_b.part_hashes = {hash_of(20), hash_of(21), hash_of(22)};
    file_b.hash_set_complete = true;
    file_b.sources = 5;

    test_peer b_at_a;  // A's record of B
    b_at_a.file = &file_a;
    b_at_a.ip = b_at_a.client_id = inet_addr("127.0.0.1");
    // A knows B's hash and some tags before connecting. The 0xD2 tag here makes A send its own
    // peer id, and its value must later be replaced by the one in B's answer. The port is still
    // missing, since it is known only when the acceptor listens.
    b_at_a.user_hash = env_b.local.user_hash;
    b_at_a.tags.set(emule_tag::make_string(0xD2, "announced-by-source"));
    b_at_a.tags.set(emule_tag::make_u32(0xFA, 0x14124214 | (1u << 20)));
    // B starts with no more than the file. What the test later finds in this record must have come
    // from A's packets.
    test_peer a_at_b;  // B's record of A
    a_at_b.file = &file_b;

    // The listeners, records and environments stand above the handler pointers on purpose: the
    // handlers hold plain pointers to them, so these objects have to live longer.
    recording_listener events_a;
    recording_listener events_b;
    std::unique_ptr<emule_p2p_tcp_handler> a;
    std::unique_ptr<emule_p2p_tcp_handler> b;
    std::unique_ptr<accepting_handler> acceptor;
    // Whatever happens, the handlers go on the loop, before the loop.
    const on_scope_exit cleanup([&] {
        loop.on_loop([&] {
            a.reset();
            b.reset();
            acceptor.reset();
            p2p_transfer_layer::destroy();
        });
    });
    auto* layer = new loopback_transfer_layer;
    loop.on_loop([&] {
        p2p_transfer_layer::replace(layer);
        // The acceptor takes the pointer b by reference and fills it when A's connection arrives.
        // Until then b is empty, so B's reactions may use it only from events that B itself has
        // raised.
        acceptor = std::make_unique<accepting_handler>(b, env_b, a_at_b, events_b, true);
        // Read after the acceptor is built and before A connects, because A takes the port to dial
        // from this record.
        b_at_a.port = acceptor->port;
    });
    // Gives up the reference that came with new. The pointer is still read further down, so the
    // installed layer has to hold the object until the cleanup destroys it.
    layer->Release();

    // Here a and b are the start and the exclusive end of a requested range. The test e.b > e.a
    // skips empty ranges, and the data is taken from the same offset of the content, so a wrong
    // offset shows up as wrong bytes at A.
    events_b.react = [&](const event& e) {
        if (e.name == "upload_request") b->send_accept_upload();
        if (e.name == "range_requested" && e.b > e.a) {
            b->send_file_data(e.a, static_cast<std::uint32_t>(e.b - e.a),
                              reinterpret_cast<const std::uint8_t*>(content.data() + e.a));
        }
    };
    std::promise<void> done;
    auto finished = done.get_future();
    std::size_t received = 0;
    // A waits for B's hello answer before sending the file requests, because their form depends on
    // what B announces. The block request in turn waits for the upload to be accepted.
    events_a.react = [&](const event& e) {
        if (e.name == "connected") a->send_hello();
        if (e.name == "hello") {
            a->send_request_file_name();
            a->send_set_req_file_id();
            a->send_hashset_request();
            a->send_start_upload_request();
        }
        if (e.name == "upload_accepted")
            a->send_request_parts(range(0, 61440), range(61440, 61440), range(122880, 61440));
        if (e.name == "data") {
            received += e.b;
            // A promise may be fulfilled just once. The sum grows with each data event, so it
            // equals 3 * 61440 = 184320 at most one time.
            if (received == 184320) done.set_value();
        }
    };
    // The listener and the peer are set before connect, so that the connected event finds its
    // reaction and starts the exchange.
    loop.on_loop([&] {
        a = std::make_unique<emule_p2p_tcp_handler>(&env_a);
        a->set_listener(&events_a);
        a->attach(&b_at_a, nullptr);
        EXPECT_TRUE(a->connect());
    });
    ASSERT_TRUE(ready(finished)) << "A: " << events_a.names() << "\nB: " << events_b.names();

    std::string a_sent;
    std::string b_sent;
    // The taps grow on the loop as packets are sent, so their contents are copied there and
    // examined afterwards on the test's own thread.
    loop.on_loop([&] {
        a_sent = layer->last_tap->sent;
        b_sent = acceptor->tapped->sent;
    });

    // At B: A's hello, with A's identity, its tags and its server; the
    // host's peer id because A's record of B named one.
    EXPECT_TRUE(a_at_b.user_hash == env_a.local.user_hash);
    EXPECT_EQ(a_at_b.client_id, inet_addr("127.0.0.1"));
    EXPECT_EQ(a_at_b.port, 4662);
    EXPECT_EQ(a_at_b.server_ip, inet_addr("127.0.0.50"));
    EXPECT_EQ(a_at_b.server_port, 4242);
    // Tag 0x11 is not among those set on A's environment, so the handler must have added it
    // itself, as it does the nick in tag 0x01.
    EXPECT_EQ(a_at_b.get_tag_u32(0x11), 60u);
    EXPECT_EQ(a_at_b.get_tag_u32(0xF9), 4672 * 0x10001u);
    EXPECT_EQ(a_at_b.get_tag_u32(0xFE), 0x94u);
    EXPECT_EQ(a_at_b.get_transfer_peer_id(), "peer-id-of-a");
    ASSERT_NE(a_at_b.get_tags().find(0x01), nullptr);
    EXPECT_FALSE(a_at_b.get_tags().find(0x01)->get_string().empty());
    // At A: B's answer, with B's peer id (A sent its own).
    EXPECT_EQ(b_at_a.port, 4663);
    EXPECT_EQ(b_at_a.get_transfer_peer_id(), "peer-id-of-b");
    EXPECT_EQ(b_at_a.get_compression_version(), 1u);

    // File name request (with A's part status, B's extended requests being
    // 2), file status, hash set, upload request and accept.
    ASSERT_EQ(a_at_b.peer_parts.size(), 1u);
    EXPECT_EQ(a_at_b.peer_parts[0], std::vector<bool>{false});
    ASSERT_EQ(b_at_a.peer_parts.size(), 1u);
    EXPECT_TRUE(b_at_a.peer_parts[0].empty()) << "a complete file announces no parts";
    ASSERT_EQ(file_a.received_hash_sets.size(), 1u);
    ASSERT_EQ(file_a.received_hash_sets[0].size(), 3u);
    EXPECT_TRUE(file_a.received_hash_sets[0][2] == hash_of(22));
    EXPECT_EQ(events_b.count("upload_request"), 1u);
    EXPECT_EQ(events_a.count("upload_accepted"), 1u);
    EXPECT_EQ(events_a.count("error") + events_b.count("error"), 0u) << events_a.names() << events_b.names();

    // The three requested ranges, and their data, whole.
    EXPECT_EQ(events_b.values("range_requested"), (std::vector<std::uint64_t>{0, 61440, 122880}));
    std::string received_bytes;
    // The blocks are visited by rising start. Each start must equal the number of bytes joined so
    // far, which rules out both a gap and an overlap.
    for (const auto& [start, bytes] : events_a.data) {
        EXPECT_EQ(start, received_bytes.size()) << "contiguous";
        received_bytes += bytes;
    }
    EXPECT_EQ(received_bytes, content.substr(0, 184320));
    // A compressed block is reported once, when it has been inflated whole, which gives 3 events.
    // Plain data is reported per packet: 61440 bytes make six packets of 8192 and one of 12288, so
    // 3 * 7 = 21.
    EXPECT_EQ(events_a.count("data"), compressed ? 3u : 21u);

    // On the wire: what A asked for and the form of B's data.
    std::vector<std::uint8_t> a_opcodes;
    for (const frame& f : frames_of(a_sent)) a_opcodes.push_back(f.opcode);
    EXPECT_EQ(a_opcodes, (std::vector<std::uint8_t>{0x01, 0x58, 0x4F, 0x51, 0x54, 0x47}));
    const auto a_frames = frames_of(a_sent);
    EXPECT_EQ(a_frames[1].body.size(), 16u + 2 + 1 + 2) << "hash, part status of one part, source count";
    // Compressed: every packet of a block names its start and the block's
    // compressed size, and the chunks add up to it. Plain: seven packets
    // per block (six of 8192 bytes and one of 12288).
    std::map<std::uint64_t, std::uint64_t> totals;
    std::map<std::uint64_t, std::uint64_t> chunk_bytes;
    std::size_t plain_packets = 0;
    for (const frame& f : frames_of(b_sent)) {
        if (f.opcode == 0x40) {
            EXPECT_EQ(f.protocol, 0xC5);
            const std::uint64_t start = read_le(f.body, 16, 4);
            totals[start] = read_le(f.body, 20, 4);
            // The first 24 bytes of the body are the hash, the start and the total, and the rest
            // is the chunk. Adding up per start works even if packets of different blocks were
            // mixed.
            chunk_bytes[start] += f.body.size() - 24;
        }
        if (f.opcode == 0x46) ++plain_packets;
    }
    if (compressed) {
        EXPECT_EQ(plain_packets, 0u);
        ASSERT_EQ(totals.size(), 3u);
        for (const auto& [start, total] : totals) {
            EXPECT_EQ(chunk_bytes[start], total);
            EXPECT_LT(total, 61440u) << "the data did compress";
        }
    } else {
        EXPECT_TRUE(totals.empty());
        EXPECT_EQ(plain_packets, 21u);
    }

    // The handlers are deleted here, on their loop, so that the counters below can be read. The
    // cleanup resets the same pointers again later, which does nothing on empty ones.
    loop.on_loop([&] {
        a.reset();
        b.reset();
    });
    // Each environment must hear of its handler's end exactly once, however the connection was
    // closed.
    EXPECT_EQ(env_a.handlers_gone, 1);
    EXPECT_EQ(env_b.handlers_gone, 1);
}

INSTANTIATE_TEST_SUITE_P(file_names, two_handlers, ::testing::Values("movie.avi", "archive.zip"));

// The nick as hellos carry it, with the statistics flag tb_enable on (the
// default) and off.
TEST(emule_p2p_tcp_handler, nicks_are_marked_as_the_partner_flag_says) {
    // A mark is added only when it is missing, and letter case does not matter in the search. The
    // second mark goes directly behind the first wherever that stands, so x[Chn]y becomes
    // x[Chn][Tobrin]y. An empty nick yields just the two marks.
    const std::pair<const char*, const char*> marked[] = {
        {"yourname", "[CHN][Tobrin]yourname"}, {"[chn]abc", "[chn][Tobrin]abc"},       {"x[Chn]y", "x[Chn][Tobrin]y"},
        {"me[TOBRIN]", "[CHN]me[TOBRIN]"},     {"[CHN][tobrin]me", "[CHN][tobrin]me"}, {"", "[CHN][Tobrin]"},
    };
    for (const auto& [nick, expected] : marked) EXPECT_EQ(decorate_nick(nick), expected) << nick;
    fake_setting_store settings;
    fake_stat_store stats;
    stats.put_number("emule", "tb_enable", 0);
    // Installed after the loop above, which is meant to see the default. From here on the flag
    // reads 0 and the nick has to come back unchanged.
    installed_stores stores(settings, stats);
    EXPECT_EQ(decorate_nick("yourname"), "yourname");
}

// Byte for byte: an MLDonkey-style hello (user hash with the eMule marks,
// then "MLDK") gets the eMule info and then the hello answer, laid out as
// the protocol lays them out, tags in name order and in their own form.
TEST(emule_p2p_tcp_handler, hello_answer_and_emule_info_are_laid_out_byte_for_byte) {
    fake_setting_store settings;
    fake_stat_store stats;
    settings.put_text("emule", "nick_name", "[CHN]tester");
    settings.put_number("emule", "version_min", 48);
    settings.put_number("emule", "secure_ident", 3);
    installed_stores stores(settings, stats);

    scripted_link link;
    // Each field gets a value of its own, so that two fields swapped in the answer would show up
    // in the comparison.
    link.environment.local.user_hash = hash_of(3);
    link.environment.local.client_id = 0x0A0B0C0D;
    link.environment.local.port = 4662;
    link.environment.local.tags.set(emule_tag::make_u32(0xF9, 4672 * 0x10001u));
    link.environment.local.tags.set(emule_tag::make_u32(0xFB, 0xC000));
    // The handler has this tag to send, and the answer must still leave it out, because the peer's
    // hello carried no 0xD2.
    link.environment.local.tags.set(emule_tag::make_string(0xD2, "not for this peer"));
    link.environment.server_ip = inet_addr("127.0.0.50");
    link.environment.server_port = 4242;
    link.start();
    ASSERT_TRUE(link.feed_until(packet_bytes(0xE3, 0x01,
                                             "\x10" + bytes_of(emule_hash_of(9)) + le32(0x0100007F) + le16(4662) +
                                                 le32(1) + "\x83\x11" + le32(60) + le32(0) + le16(0) + "MLDK"),
                                1 << 20, event_named("hello")));
    const auto frames = link.sent_frames();
    ASSERT_EQ(frames.size(), 2u);

    // eMule info: version 0x48, protocol 1, seven u32 tags in the long form.
    auto long_u32 = [](std::uint8_t name, std::uint32_t value) {
        // The explicit length 3 is needed because the last of these bytes is zero. They are type 3
        // and a two-byte name length of 1; the name byte and the value follow. The short form
        // folds type and length into one byte, 0x83.
        return std::string("\x03\x01\x00", 3) + std::string(1, static_cast<char>(name)) + le32(value);
    };
    EXPECT_EQ(frames[0].protocol, 0xC5);
    EXPECT_EQ(frames[0].opcode, 0x01);
    // Compared as hex text, so a mismatch prints readable digits in place of raw control bytes.
    EXPECT_EQ(to_hex(frames[0].body),
              to_hex("\x48\x01" + le32(7) + long_u32(0x20, 1) + long_u32(0x21, 4672) + long_u32(0x22, 4) +
                     long_u32(0x23, 3) + long_u32(0x24, 1) + long_u32(0x25, 2) + long_u32(0x27, 3)));

    // Hello answer: user hash, client id, port, then the nick (string,
    // long form), the version (u32, long form) and the copied tags 0xF9
    // and 0xFB in their short form; no 0xD2 (this peer sent none); server.
    const std::string nick = "[CHN][Tobrin]tester";
    // The mark is inserted into the configured nick [CHN]tester. The answer also carries its user
    // hash without the 0x10 length byte that a hello has in front of it.
    EXPECT_EQ(frames[1].protocol, 0xE3);
    EXPECT_EQ(frames[1].opcode, 0x4C);
    EXPECT_EQ(
        to_hex(frames[1].body),
        to_hex(bytes_of(hash_of(3)) + le32(0x0A0B0C0D) + le16(4662) + le32(4) + std::string("\x02\x01\x00\x01", 4) +
               le16(static_cast<std::uint16_t>(nick.size())) + nick + long_u32(0x11, 60) + "\x83\xF9" +
               le32(4672 * 0x10001u) + "\x83\xFB" + le32(0xC000) + le32(inet_addr("127.0.0.50")) + le16(4242)));
}

// What the handler sends, as an independent decoder (Wireshark's) reads it.
TEST(emule_p2p_tcp_handler, wireshark_decodes_what_the_handler_sends) {
    // The test depends on an outside program, so without it the test is skipped and not failed.
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    scripted_link link;
    // At 9728000 bytes per part, three parts cover 29184000 bytes and the rest needs a fourth. The
    // part flags and part hashes below must have that same count of four.
    link.file.size = 30000000;
    link.file.parts = std::vector<bool>(4, true);
    // With the lowest bit for part 0, the flags 1, 0, 1, 1 make binary 1101, the 0d looked for in
    // the decoded text.
    link.file.parts[1] = false;
    link.file.part_hashes = {hash_of(20), hash_of(21), hash_of(22), hash_of(23)};
    link.file.hash_set_complete = true;
    // Bits 8 to 11 hold 2 for extended requests and bits 20 to 23 hold 1 for compression. Because
    // of the latter, the data packet is sent through send_plain_part and not send_file_data, which
    // would be free to compress it.
    link.peer.tags.set(emule_tag::make_u32(0xFA, 0x00100200));
    link.start();
    ASSERT_TRUE(link.feed_until(queue_rank(1), 1 << 20, event_named("queue_rank")));
    const std::string block = file_bytes(20000);
    ASSERT_TRUE(link.run_until(
        [&] {
            emule_p2p_tcp_handler& h = *link.handler;
            h.send_hello_answer();
            h.send_request_file_name();
            h.send_file_name();
            h.send_file_status();
            h.send_hashset_answer();
            h.send_start_upload_request();
            h.send_accept_upload();
            h.send_queue_rank(17);
            h.send_request_parts(range(368640, 61440), range(430080, 61440), range());
            h.send_plain_part(9728000, 1000, reinterpret_cast<const std::uint8_t*>(block.data()), false);
        },
        [&](const event&) { return link.listener.count("send_queue_empty") == 10; }));

    temp_folder folder;
    // The script's first argument is the capture to write, followed by one file per packet. The
    // order of the files is the order in which the packets were sent, so the loop below appends
    // them as it goes.
    std::string command = "python3 " KP_TEST_SOURCE_DIR "/tests/fixtures/emule_pcap.py " + (folder / "out.pcap");
    std::string stream;
    link.loop.on_loop([&] { stream = link.socket->sent(); });
    // Each packet in a segment of its own.
    std::size_t at = 0;
    int index = 0;
    for (const frame& f : frames_of(stream)) {
        // The six bytes in front of a body are the protocol byte, a four-byte length and the
        // opcode. Adding them to the body size gives the packet's full extent in the raw stream.
        const std::size_t size = 6 + f.body.size();
        const std::string path = folder / ("packet" + std::to_string(index++));
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before the script reads it.
        std::ofstream(path, std::ios::binary) << stream.substr(at, size);
        at += size;
        command += " " + path;
    }
    // One packet for each of the ten calls above. A different count would mean that a call sent
    // nothing or that the stream was cut wrongly.
    ASSERT_EQ(index, 10);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string decode = "tshark -r " + (folder / "out.pcap") + " -V > " + (folder / "out.txt") + " 2>/dev/null";
    ASSERT_EQ(std::system(decode.c_str()), 0);
    const std::string text = read_whole_file(folder / "out.txt");
    const std::string file_hash = "File Hash: " + lower_hex(bytes_of(link.file.hash));
    const std::string expected[] = {
        "Message Type: Hello Answer (0x4c)",
        "Client Hash: " + lower_hex(bytes_of(link.environment.local.user_hash)),
        "Port: 4662",
        "Meta Tag List Size: 2",
        "Meta Tag Name: Version (0x11)",
        "Meta Tag Value: 60",
        "Message Type: File Request (0x58)",
        file_hash,
        "Message Type: File Request Answer (0x59)",
        "String: movie.avi",
        // four parts, the second missing
        "Message Type: File Status (0x50)",
        "Part Count: 4",
        "File Status: 0d",
        "Message Type: Hashset Answer (0x52)",
        "Hash List Size: 4",
        "Hash: " + lower_hex(bytes_of(hash_of(23))),
        "Message Type: Slot Request (0x54)",
        "Message Type: Slot Given (0x55)",
        "Message Type: Request Parts (0x47)",
        "Start Offset: 368640",
        "Start Offset: 430080",
        "End Offset: 430080",
        "End Offset: 491520",
        "Message Type: Sending Part (0x46)",
        "Start Offset: 9728000",
        "End Offset: 9729000",
    };
    // Each line is searched in the whole text, so this shows that a value was decoded somewhere
    // but says nothing about order.
    for (const std::string& line : expected) EXPECT_NE(text.find(line), std::string::npos) << line;
    // tshark writes this word where a packet does not fit its description of the protocol, which
    // catches wrong lengths that the searches above would miss.
    EXPECT_EQ(text.find("Malformed"), std::string::npos);
    // The decoded text is long, so it is printed only when something failed, as the means to see
    // what was read instead.
    if (HasFailure()) std::cout << text;
}

namespace {

// The packets of compressed blocks as the wire carries them, built here from
// zlib and the chunk rule: one 0x40 packet per piece of the zlib stream,
// 8192 bytes while more than 16383 remain.
std::string expected_compressed_packets(const kademlia_uint128& hash, std::uint32_t start, const std::string& block) {
    // The block is packed as a single stream and then cut, so the chunks cannot be inflated one by
    // one. The comparison with the handler's output holds byte for byte only if both pack at the
    // same level.
    const std::string packed = zlib_of(block);
    std::string stream;
    for (std::size_t at = 0; at < packed.size();) {
        const std::size_t rest = packed.size() - at;
        // The last piece can be as long as 16383 bytes. With 20000 packed bytes, 8192 are cut
        // first, and the 11808 left go out in one packet.
        const std::size_t chunk = rest > 16383 ? 8192 : rest;
        stream += compressed_part(hash, start, static_cast<std::uint32_t>(packed.size()), packed.substr(at, chunk));
        at += chunk;
    }
    return stream;
}

// What a handler sends for `blocks` handed over in one turn of the loop,
// with or without the compress pool.
std::string compressed_stream(bool through_pool, const std::vector<std::pair<std::uint32_t, std::string>>& blocks,
                              std::size_t expected_size) {
    scripted_link link;
    link.peer.tags.set(emule_tag::make_u32(0xFA, 0x00100000));
    std::unique_ptr<pool_results_on_loop> pool;
    // Created after the link and so destroyed before it, while the loop it delivers results to
    // still exists.
    if (through_pool) pool = std::make_unique<pool_results_on_loop>(link.loop);
    link.start();
    // EXPECT is used and not ASSERT because an ASSERT returns without a value, which does not
    // compile in a function that returns a string.
    EXPECT_TRUE(link.feed_until(queue_rank(1), 1 << 20, event_named("queue_rank")));
    std::size_t before = 0;
    bool handed_over = false;
    EXPECT_TRUE(link.run_until(
        [&] {
            // Measured in the same turn as the sending, so that packets sent earlier are not
            // counted among the blocks' bytes.
            before = link.socket->sent().size();
            for (const auto& [start, bytes] : blocks)
                link.handler->send_file_data(start, static_cast<std::uint32_t>(bytes.size()),
                                             reinterpret_cast<const std::uint8_t*>(bytes.data()));
            // Read right after the calls, before the loop can deliver a result. On the pool the
            // blocks must still be pending at this point, while without it they have already been
            // compressed inside the calls. This proves that the two runs really took different
            // paths.
            handed_over = link.handler->has_compressing_blocks();
        },
        [&](const event&) { return link.socket->sent().size() >= before + expected_size; }));
    EXPECT_EQ(handed_over, through_pool);
    std::string sent;
    link.loop.on_loop([&] {
        sent = link.socket->sent().substr(before);
        EXPECT_FALSE(link.handler->has_compressing_blocks());
    });
    return sent;
}

// Blocks compressed on the pool go out byte for byte as those compressed
// within the call, in the order they were handed over.
TEST(emule_p2p_tcp_handler, blocks_compressed_on_the_pool_go_out_as_those_compressed_inline) {
    // Three blocks of 184320 bytes and a last one of 5000 that starts at 552960. The short block
    // needs far less work and may be finished on the pool before the larger ones, which puts the
    // sending order to the test.
    const std::string file = file_bytes(3 * 184320 + 5000);
    const std::vector<std::pair<std::uint32_t, std::string>> blocks = {{0, file.substr(0, 184320)},
                                                                       {184320, file.substr(184320, 184320)},
                                                                       {368640, file.substr(368640, 184320)},
                                                                       {552960, file.substr(552960, 5000)}};
    const kademlia_uint128 hash = hash_of(7);
    std::string expected;
    for (const auto& [start, bytes] : blocks) expected += expected_compressed_packets(hash, start, bytes);
    // The run without the pool comes first and is held against the independently built stream, so
    // a failure in just the second comparison points to the pool's path.
    EXPECT_EQ(compressed_stream(false, blocks, expected.size()), expected);
    EXPECT_EQ(compressed_stream(true, blocks, expected.size()), expected);
}

// A block dropped while it compresses never goes out, the next one does; a
// handler deleted while its block compresses is not called by the result.
TEST(emule_p2p_tcp_handler, a_block_dropped_or_orphaned_while_compressing_is_not_sent) {
    const std::string file = file_bytes(2 * 184320);
    const std::string first = file.substr(0, 184320);
    const std::string second = file.substr(184320);
    scripted_link link;
    link.peer.tags.set(emule_tag::make_u32(0xFA, 0x00100000));
    pool_results_on_loop pool(link.loop);
    link.start();
    ASSERT_TRUE(link.feed_until(queue_rank(1), 1 << 20, event_named("queue_rank")));
    // Built for the second block alone, with its own start 184320, so a packet of the first block
    // would show at once as a mismatch.
    const std::string expected = expected_compressed_packets(link.file.hash, 184320, second);
    std::size_t before = 0;
    ASSERT_TRUE(link.run_until(
        [&] {
            before = link.socket->sent().size();
            link.handler->send_file_data(0, 184320, reinterpret_cast<const std::uint8_t*>(first.data()));
            // The drop comes in the same turn as the hand-over, before a result can be delivered
            // on the loop. The pool may go on working on the block, but its result must have no
            // effect.
            link.handler->drop_compressing_blocks();
            EXPECT_FALSE(link.handler->has_compressing_blocks());
            link.handler->send_file_data(184320, 184320, reinterpret_cast<const std::uint8_t*>(second.data()));
        },
        [&](const event&) { return link.socket->sent().size() >= before + expected.size(); }));
    // Waits until the pool has no work or results left. Without it, the stream could be compared
    // before a late result of the dropped block had its chance to add packets.
    ASSERT_TRUE(settle_compress_pool(link.loop));
    link.loop.on_loop([&] { EXPECT_EQ(link.socket->sent().substr(before), expected); });

    link.loop.on_loop([&] {
        link.handler->send_file_data(0, 184320, reinterpret_cast<const std::uint8_t*>(first.data()));
        EXPECT_TRUE(link.handler->has_compressing_blocks());
        // Deletes the handler while its block is still being compressed, on the loop where the
        // result would arrive.
        link.handler.reset();
    });
    // Lets the orphaned result come back while the link and its loop still exist. The check is
    // that this passes without a call into the deleted handler.
    ASSERT_TRUE(settle_compress_pool(link.loop));
}

}  // namespace
