/*
 * Exercises emule_package from three sides: exact header bytes, inflating packed bodies within
 * limits, and readers fed with valid, cut and mutated packets. sample_packets builds one ordered
 * set of wire-ready packets with the writers. Three tests share that set: one reads it back whole
 * and truncated, one mutates it, and one hands it to tshark as an outside judge. packet_bytes
 * turns a written packet into its final bytes, and deflate_bytes supplies zlib input made without
 * the packet code. Each test builds its own data, so no state passes between them.
 */
#include "emule/emule_package.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "emule/emule_limits.h"
#include "emule/emule_list_codec.h"
#include "emule/emule_tag_list.h"
#include "fuzz/emule_packet_reader.h"
#include "unit/emule/wire_support.h"
#include "unit/runtime/temp_folder.h"

namespace {

// Takes a non-const reference because update_size fills in the header's size field before handing
// out the bytes. The result is a copy, so it does not depend on the packet's lifetime.
std::string packet_bytes(emule_package& packet) {
    const auto bytes = packet.update_size();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// zlib's own compress, independent of the packet code.
std::string deflate_bytes(const std::string& plain, int level = 9) {
    // compressBound gives the worst-case length. compress2 then overwrites it with the length
    // actually used, and the resize below drops the unused tail.
    uLongf length = compressBound(static_cast<uLong>(plain.size()));
    std::string out(length, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(plain.data()),
                        static_cast<uLong>(plain.size()), level),
              Z_OK);
    out.resize(length);
    return out;
}

// The size field is little-endian and counts the opcode and body, but not the protocol byte or the
// field itself: 1 for an empty body, 1 + 4 = 5 once a u32 is written.
TEST(emule_package, tcp_header_and_size) {
    emule_package empty_body(0x55, protocol_edonkey);
    EXPECT_EQ(to_hex(packet_bytes(empty_body)), "E3 01 00 00 00 55");

    emule_package rank(0x5C, protocol_edonkey);
    rank.write_u32(7);
    EXPECT_EQ(to_hex(packet_bytes(rank)), "E3 05 00 00 00 5C 07 00 00 00");

    // A packet without header is left as written.
    emule_package udp;
    udp.write_u8(protocol_emule);
    udp.write_u8(0x90);
    EXPECT_EQ(to_hex(packet_bytes(udp)), "C5 90");

    // A packet built from received bytes is for reading, so update_size has nothing to send and
    // returns an empty range.
    const std::string received = from_hex("E3 01 00 00 00 55");
    emule_package in(received.data(), received.size());
    EXPECT_TRUE(in.update_size().empty());
}

TEST(emule_package, unpack_keeps_the_opcode_and_reads_the_inflated_body) {
    const std::string body = "hello, packed world, hello, packed world";
    // The opcode travels uncompressed in front of the zlib stream, hence the offset of 1 passed to
    // unpack. Bytes after the end of the stream must be ignored rather than fail the call or reach
    // the body.
    const std::string packed = std::string(1, '\x82') + deflate_bytes(body) + "trailing";
    emule_package packet(packed.data(), packed.size());
    ASSERT_TRUE(packet.unpack(packed.data(), packed.size(), 1));
    EXPECT_EQ(packet.size(), 1 + body.size());
    EXPECT_EQ(packet.read_u8(), 0x82);
    EXPECT_EQ(packet.read_bytes(body.size()), body);
    EXPECT_TRUE(packet.good());
}

// The room for the output is max(16 x packed length, 184320) bytes, never
// more than max_unpacked_size.
TEST(emule_package, unpack_limits) {
    EXPECT_EQ(emule_package::unpack_limit(0), 184320u);
    // 11520 x 16 = 184320 is the length where the floor and the factor meet. Above it the factor
    // decides (20000 x 16 = 320000), until the cap takes over.
    EXPECT_EQ(emule_package::unpack_limit(11520), 184320u);
    EXPECT_EQ(emule_package::unpack_limit(20000), 320000u);
    EXPECT_EQ(emule_package::unpack_limit(9728000), max_unpacked_size);

    struct row {
        std::string plain;
        bool good;
        const char* what;
    };
    // Noise does not compress, so its packed form is about as long as the plain text and 16 times
    // that lies far above the cap; the cap alone decides those rows. The runs of 'a' pack so small
    // that only the floor applies.
    std::mt19937 random(1);
    std::string noise(max_unpacked_size + 1, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    const row rows[] = {
        {std::string(184320, 'a'), true, "highly compressible, within the floor"},
        {std::string(184321, 'a'), false, "one byte over the floor and over 16 times"},
        {noise.substr(0, max_unpacked_size), true, "incompressible, exactly at the cap"},
        {noise, false, "incompressible, one byte over the cap"},
        {"", true, "empty body"},
    };
    for (const row& r : rows) {
        const std::string packed = std::string(1, '\x01') + deflate_bytes(r.plain);
        emule_package packet(packed.data(), packed.size());
        EXPECT_EQ(packet.unpack(packed.data(), packed.size(), 1), r.good) << r.what;
        // A refused unpack must leave the packet at its packed size; on success the size is the
        // opcode plus the inflated body.
        EXPECT_EQ(packet.size(), r.good ? 1 + r.plain.size() : packed.size()) << r.what;
    }
}

TEST(emule_package, unpack_refuses_broken_streams) {
    // Dropping the last byte cuts into zlib's closing checksum, so the whole body may inflate and
    // the packet must still be refused because the stream never ends.
    const std::string good = std::string(1, '\x01') + deflate_bytes("some body bytes");
    const std::string cases[] = {
        good.substr(0, good.size() - 1),  // no end of stream
        good.substr(0, 1),                // nothing after the opcode
        std::string(1, '\x01') + "not zlib at all",
    };
    for (const std::string& packed : cases) {
        emule_package packet(packed.data(), packed.size());
        EXPECT_FALSE(packet.unpack(packed.data(), packed.size(), 1)) << to_hex(packed);
    }
    emule_package packet(good.data(), good.size());
    // A length of 0 is shorter than the one opcode byte to be kept, so unpack has to return false
    // here too.
    EXPECT_FALSE(packet.unpack(good.data(), 0, 1));
}

// Packets of each family, built with the writers.
std::vector<std::string> sample_packets() {
    // The order matters to callers: the hello must stay at index 0, which the tshark test skips,
    // and the source answer at index 5, which is packed again below.
    std::vector<std::string> packets;
    kademlia_uint128 hash;
    for (int i = 0; i < 16; ++i) hash.data()[i] = static_cast<std::uint8_t>(0x30 + i);

    emule_package hello(0x01, protocol_edonkey);
    hello.write_u8(16);
    hello.write_hash(hash);
    hello.write_u32(0x0100007F);
    hello.write_u16(4662);
    emule_tag_list tags;
    tags.set(emule_tag::make_string(0x01, "[CHN][Tobrin]peer", true));
    tags.set(emule_tag::make_u32(0x11, 60, true));
    tags.set(emule_tag::make_u32(0xFB, 0x12345678));
    tags.write(hello);
    hello.write_u32(0);
    hello.write_u16(0);
    packets.push_back(packet_bytes(hello));

    emule_package answer(0x4C, protocol_edonkey);
    answer.write_hash(hash);
    answer.write_u32(0x0100007F);
    answer.write_u16(4662);
    tags.write(answer);
    answer.write_u32(0x0200007F);
    answer.write_u16(4661);
    packets.push_back(packet_bytes(answer));

    emule_package name(0x59, protocol_edonkey);
    name.write_hash(hash);
    name.write_string16("movie 1.avi");
    packets.push_back(packet_bytes(name));

    emule_package status(0x50, protocol_edonkey);
    status.write_hash(hash);
    // Parts map to bits from the lowest up. With part 3 missing the first byte is FF - 08 = F7,
    // the second is FF, and the last four parts give 0F with the spare high bits zero: f7ff0f.
    std::vector<bool> parts(20, true);
    parts[3] = false;
    write_part_status(status, parts);
    packets.push_back(packet_bytes(status));

    emule_package request(0x47, protocol_edonkey);
    request.write_hash(hash);
    // Three start offsets come first, then the three matching ends, so the ranges are 0-184320,
    // 184320-368640 and 368640-552960.
    for (std::uint32_t v : {0u, 184320u, 368640u, 184320u, 368640u, 552960u}) request.write_u32(v);
    packets.push_back(packet_bytes(request));

    emule_package sources(0x82, protocol_emule);
    sources.write_hash(hash);
    std::vector<source_list_entry> list(3);
    list[0].client_id = 0x0403020A;
    list[0].tcp_port = 4662;
    list[1].client_id = 0x000123;
    write_source_list(sources, 4, list);
    packets.push_back(packet_bytes(sources));

    emule_package info(0x01, protocol_emule);
    info.write_u8(0x48);
    info.write_u8(1);
    emule_tag_list info_tags;
    info_tags.set(emule_tag::make_u32(0x20, 1, true));
    info_tags.set(emule_tag::make_u32(0x23, 3, true));
    info_tags.write(info);
    packets.push_back(packet_bytes(info));

    // The source answer again, packed.
    const std::string plain = packets[5].substr(tcp_header_with_opcode_size);
    const std::string deflated = deflate_bytes(plain);
    emule_package packed(0x82, protocol_packed);
    packed.write_string_bytes(deflated);
    packets.push_back(packet_bytes(packed));
    return packets;
}

TEST(emule_package, sample_packets_read_and_fit_the_size_tables) {
    for (const std::string& packet : sample_packets()) {
        EXPECT_EQ(read_peer_packet(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()),
                  peer_packet_result::good)
            << to_hex(packet.substr(0, 6));
        // Cut anywhere, a packet never reads as good.
        for (std::size_t length = 0; length < packet.size(); ++length) {
            // A vector of exactly the cut length lets a sanitizer catch a read past the end.
            // Length 0 is included, where data() may be null.
            std::vector<std::uint8_t> cut(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length));
            EXPECT_NE(read_peer_packet(cut.data(), cut.size()), peer_packet_result::good);
        }
    }
}

// Random and mutated packets: every reader ends failed or good, reads only
// inside its buffer (the sanitizer build checks), and the outcome is always
// one of the named results.
TEST(emule_package, random_and_mutated_packets_never_break_the_readers) {
    // The fixed seed makes every run repeat the same rounds. Adding or removing a random() call
    // shifts all later rounds.
    std::mt19937 random(20240601);
    const std::vector<std::string> samples = sample_packets();
    std::size_t good = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string bytes = samples[random() % samples.size()];
        switch (random() % 5) {
        case 0:  // flip a few bytes
            for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
                bytes[random() % bytes.size()] = static_cast<char>(random());
            }
            break;
        case 1:  // cut
            // The remainder is below the current size, so at least one byte goes and the result
            // may be empty.
            bytes.resize(random() % bytes.size());
            break;
        case 2:  // append garbage and fix the size field
            for (int extra = static_cast<int>(random() % 64); extra > 0; --extra)
                bytes.push_back(static_cast<char>(random()));
            break;
        case 3:  // random bytes under a valid header
            for (std::size_t i = tcp_header_with_opcode_size; i < bytes.size(); ++i)
                bytes[i] = static_cast<char>(random());
            break;
        default:  // pure noise
            bytes.assign(random() % 80, '\0');
            for (char& c : bytes) c = static_cast<char>(random());
            break;
        }
        // Whatever the mutation, about half of the packets long enough to hold a header get a size
        // field matching their length, so that damage in the body is reached instead of stopping
        // at the header. An 11-byte packet gets 11 - 5 = 6, stored as 06 00 00 00.
        if (bytes.size() >= tcp_header_size && random() % 2 == 0) {
            const std::uint32_t size = static_cast<std::uint32_t>(bytes.size() - tcp_header_size);
            for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<char>(size >> (8 * i));
        }
        // A std::string keeps a terminator after its data, which would hide a read one byte too
        // far; the vector has no such readable extra element.
        std::vector<std::uint8_t> bounded(bytes.begin(), bytes.end());
        const peer_packet_result result = read_peer_packet(bounded.data(), bounded.size());
        // The range check relies on bad_header and good being the lowest and highest values of the
        // enum.
        EXPECT_GE(static_cast<int>(result), static_cast<int>(peer_packet_result::bad_header));
        EXPECT_LE(static_cast<int>(result), static_cast<int>(peer_packet_result::good));
        if (result == peer_packet_result::good) ++good;

        // The tag list and list readers straight over the bytes.
        emule_stream stream(bounded.data(), bounded.size());
        // Whether these reads succeed is left open, since the bytes are arbitrary. Only the stream
        // position and the list length are checked.
        emule_tag_list(static_cast<std::uint8_t>(random() % 3)).read(stream);
        EXPECT_LE(stream.position(), bounded.size());
        std::vector<source_list_entry> sources;
        emule_stream list_stream(bounded.data(), bounded.size());
        read_source_list(list_stream, random() % 5, sources);
        EXPECT_LE(sources.size(), max_source_list_count);
    }
    // Some mutations keep a packet readable (a flipped data byte).
    EXPECT_GT(good, 0u);
}

// The packets our writers build, as an independent decoder sees them. The
// hello is left out: the decoder takes every 0xE3 0x01 for a server login.
TEST(emule_package, wireshark_decodes_our_packets) {
    // Only a missing tshark skips the test; a failing python3 or capture script fails it.
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    temp_folder folder;
    std::string command = "python3 " KP_TEST_SOURCE_DIR "/tests/fixtures/emule_pcap.py " + (folder / "out.pcap");
    const std::vector<std::string> packets = sample_packets();
    // Starts at 1 to leave out the hello. The paths follow the output file on the command line in
    // packet order.
    for (std::size_t i = 1; i < packets.size(); ++i) {
        const std::string path = folder / ("packet" + std::to_string(i));
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the script opens it.
        std::ofstream(path, std::ios::binary) << packets[i];
        command += " " + path;
    }
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string decode = "tshark -r " + (folder / "out.pcap") + " -V > " + (folder / "out.txt") + " 2>/dev/null";
    ASSERT_EQ(std::system(decode.c_str()), 0);
    const std::string text = read_whole_file(folder / "out.txt");

    // Each entry is a plain substring looked up anywhere in the dump, in the decoder's own
    // spelling, such as %20 for the space in the file name. The last one is the 16 hash bytes
    // followed by 0300, the little-endian count of 3 sources, which shows that the packed body was
    // inflated.
    const char* expected[] = {
        // hello answer
        "Message Type: Hello Answer (0x4c)",
        "Client Hash: 303132333435363738393a3b3c3d3e3f",
        "Port: 4662",
        "Meta Tag List Size: 3",
        "String: [CHN][Tobrin]peer",
        "Meta Tag Name: Version (0x11)",
        "Meta Tag Value: 60",
        "IP: 127.0.0.2",
        // file-name answer
        "Message Type: File Request Answer (0x59)",
        "String: movie%201.avi",
        // file status: 20 parts, part 3 missing
        "Message Type: File Status (0x50)",
        "Part Count: 20",
        "File Status: f7ff0f",
        // request parts
        "Message Type: Request Parts (0x47)",
        "Start Offset: 368640",
        "End Offset: 552960",
        // source answer
        "Message Type: Sources Answer (0x82)",
        "Address List Size: 3",
        // eMule info
        "Meta Tag List Size: 2",
        "Meta Tag Name: Compression (0x20)",
        "Meta Tag Name: Source Exchange (0x23)",
        "Meta Tag Value: 3",
        // the packed source answer, inflated by the decoder
        "Protocol: eMule Compressed (0xd4)",
        "Message Data: 303132333435363738393a3b3c3d3e3f0300",
    };
    for (const char* line : expected) EXPECT_NE(text.find(line), std::string::npos) << line;
    // Wireshark prints this word when a dissector cannot make sense of a packet's data, so it
    // catches layout errors that the expected lines miss.
    EXPECT_EQ(text.find("Malformed"), std::string::npos);
    if (HasFailure()) std::cout << text;
}

}  // namespace
