#include "emule/emule_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "unit/emule/wire_support.h"

namespace {

TEST(emule_stream, writes_integers_little_endian) {
    emule_stream out;
    out.write_u8(0x12);
    out.write_u16(0x3456);
    out.write_u32(0x789ABCDE);
    out.write_u64(0x0102030405060708ull);
    ASSERT_TRUE(out.good());
    EXPECT_EQ(to_hex(stream_bytes(out)), "12 56 34 DE BC 9A 78 08 07 06 05 04 03 02 01");

    emule_stream in(out.data(), out.size());
    EXPECT_EQ(in.read_u8(), 0x12);
    EXPECT_EQ(in.read_u16(), 0x3456);
    EXPECT_EQ(in.read_u32(), 0x789ABCDEu);
    EXPECT_EQ(in.read_u64(), 0x0102030405060708ull);
    EXPECT_TRUE(in.good());
    EXPECT_EQ(in.remaining(), 0u);
}

TEST(emule_stream, u128_goes_as_four_little_endian_words_and_hashes_raw) {
    std::uint8_t bytes[16];
    // Distinct ascending bytes make any reordering visible. As a u128, each group of four is
    // reversed, so 00 01 02 03 goes out as 03 02 01 00; as a hash, the 16 bytes keep their order.
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    const kademlia_uint128 id(bytes);

    emule_stream out;
    out.write_u128(id);
    out.write_hash(id);
    EXPECT_EQ(to_hex(stream_bytes(out)),
              "03 02 01 00 07 06 05 04 0B 0A 09 08 0F 0E 0D 0C "
              "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");

    emule_stream in(out.data(), out.size());
    EXPECT_EQ(in.read_u128(), id);
    EXPECT_EQ(in.read_hash(), id);
    EXPECT_TRUE(in.good());
}

// A read past the end fails the stream, reads nothing, and every later read
// fails too, even one that would fit.
TEST(emule_stream, read_past_end_fails_and_stays_failed) {
    const std::string bytes = from_hex("01 02 03");
    emule_stream in(bytes.data(), bytes.size());
    EXPECT_EQ(in.read_u32(), 0u);
    EXPECT_TRUE(in.failed());
    EXPECT_EQ(in.position(), 0u);
    EXPECT_EQ(in.read_u8(), 0u);
    EXPECT_TRUE(in.failed());
    // Rewinding clears the failure as well as the position, so the bytes 01 02 can then be read as
    // 0x0201.
    in.rewind();
    EXPECT_EQ(in.read_u16(), 0x0201);
    EXPECT_TRUE(in.good());
}

TEST(emule_stream, every_prefix_of_a_message_fails_cleanly) {
    emule_stream out;
    out.write_u8(7);
    out.write_hash(kademlia_uint128(9));
    out.write_u32(0xFFFFFFFF);
    out.write_string16_raw("name");
    out.write_u64(5);
    out.write_u16(3);
    const std::string message = stream_bytes(out);
    // The reads have to mirror the writes above in order and type, or a cut could fall where no
    // read notices it.
    expect_prefixes_fail(message, [](emule_stream& in) {
        in.read_u8();
        in.read_hash();
        in.read_u32();
        in.read_string16();
        in.read_u64();
        in.read_u16();
    });
}

TEST(emule_stream, string16_length_limit) {
    struct row {
        std::size_t length;
        bool good;
    };
    for (const row& r : {row{0, true}, row{1, true}, row{1023, true}, row{1024, false}, row{65535, false}}) {
        std::string bytes;
        bytes.push_back(static_cast<char>(r.length & 0xFF));
        bytes.push_back(static_cast<char>(r.length >> 8));
        bytes.append(r.length, 'a');
        std::string text;
        EXPECT_EQ(decode_bounded(bytes, [&](emule_stream& in) { text = in.read_string16(); }), r.good) << r.length;
        EXPECT_EQ(text.size(), r.good ? r.length : 0u);
    }
    // The length is checked before the bytes are looked for.
    EXPECT_FALSE(decode_bounded(from_hex("00 04"), [](emule_stream& in) { in.read_string16(); }));
}

TEST(emule_stream, string16_keeps_bytes_that_are_not_utf8) {
    const std::string bytes = from_hex("03 00 C4 E3 FF");
    emule_stream in(bytes.data(), bytes.size());
    EXPECT_EQ(in.read_string16(), from_hex("C4 E3 FF"));
    EXPECT_TRUE(in.good());
}

TEST(emule_stream, write_string16_percent_encodes_utf8) {
    emule_stream out;
    out.write_string16("a b\xC3\xA9.avi");
    EXPECT_TRUE(out.good());
    const std::string expected = "a%20b%C3%A9.avi";
    std::string wire;
    // The encoded text is 15 bytes long, so the low length byte holds it and the high one is zero.
    wire.push_back(static_cast<char>(expected.size()));
    wire.push_back('\0');
    wire += expected;
    EXPECT_EQ(stream_bytes(out), wire);
}

// Writers refuse what readers would refuse, and a stream over received
// bytes cannot be written.
TEST(emule_stream, writers_keep_to_the_reader_limits) {
    emule_stream out;
    out.write_string16_raw(std::string(1023, 'x'));
    EXPECT_TRUE(out.good());
    out.write_string16_raw(std::string(1024, 'x'));
    EXPECT_TRUE(out.failed());
    // The refused write leaves nothing behind, not even its length prefix: only the first string's
    // 2 + 1023 bytes remain.
    EXPECT_EQ(out.size(), 2u + 1023u);

    emule_stream percent;
    // The limit applies to the encoded length; the 400 raw bytes alone would fit.
    percent.write_string16(std::string(400, ' '));  // 1200 bytes once encoded
    EXPECT_TRUE(percent.failed());

    emule_stream short_hash;
    short_hash.write_hash(std::string_view("short"));
    EXPECT_TRUE(short_hash.failed());

    const std::string bytes = "abcd";
    emule_stream in(bytes.data(), bytes.size());
    in.write_u8(1);
    EXPECT_TRUE(in.failed());
    EXPECT_EQ(stream_bytes(in), "abcd");
}

TEST(emule_stream, overwrite_only_within_what_is_written) {
    emule_stream out;
    out.write_u32(0);
    out.write_u8(9);
    // Four bytes from offset 1 end at 5, exactly the written size; from offset 2 they would end at
    // 6 and the stream fails.
    out.overwrite_u32(1, 0x11223344);
    EXPECT_EQ(to_hex(stream_bytes(out)), "00 44 33 22 11");
    out.overwrite_u32(2, 1);
    EXPECT_TRUE(out.failed());
}

}  // namespace
