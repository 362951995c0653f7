/*
 * Checks the encoding of single tags against hand-written bytes, in both directions, along with
 * the limits the reader enforces. A type byte with bit 0x80 set is followed by a one-byte name;
 * without it come a two-byte length and the name. Tags go through two helpers, one that returns
 * the written bytes and one that decodes bytes into a tag and reports success, so most tests
 * compare a tag with its hex form or with its own round trip.
 */
#include "emule/emule_tag.h"

#include <gtest/gtest.h>

#include <string>

#include "emule/emule_stream.h"
#include "unit/emule/wire_support.h"

namespace {

// An empty tag writes nothing yet leaves the stream good, so this helper also serves for checking
// that case.
std::string written(const emule_tag& tag) {
    emule_stream out;
    tag.write(out);
    EXPECT_TRUE(out.good());
    return stream_bytes(out);
}

// The tag is returned even when decoding fails; callers that care about failure pass `good`, which
// is set on both outcomes.
emule_tag read_tag(const std::string& bytes, bool* good = nullptr) {
    emule_tag tag;
    const bool ok = decode_bounded(bytes, [&](emule_stream& in) { tag.read(in); });
    if (good != nullptr) *good = ok;
    return tag;
}

// Each type's wire form, written by hand from the tag layout, and read back.
TEST(emule_tag, wire_form_of_every_type) {
    kademlia_uint128 hash;
    for (int i = 0; i < 16; ++i) hash.data()[i] = static_cast<std::uint8_t>(0xA0 + i);
    struct row {
        emule_tag tag;
        const char* hex;
    };
    // The same u32 appears in both name forms: 83 11 is type 3 with the short-name bit, while 03
    // 01 00 11 spells out a name length of 1. Short strings put their length in the type: "nick"
    // gives 0x10 + 4 = 0x14, and the short-name bit makes it 94. The long form uses type 2 with a
    // two-byte length.
    const row rows[] = {
        {emule_tag::make_u32(0x11, 60), "83 11 3C 00 00 00"},
        {emule_tag::make_u32(0x11, 60, true), "03 01 00 11 3C 00 00 00"},
        {emule_tag::make_u16(0x22, 0xBEEF), "88 22 EF BE"},
        {emule_tag::make_u8(0x23, 3), "89 23 03"},
        {emule_tag::make_u64(0x33, 0x44332211, 0x88776655), "8B 33 11 22 33 44 55 66 77 88"},
        {emule_tag::make_hash(0x10, hash), "81 10 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"},
        {emule_tag::make_blob(0x40, "xyz"), "87 40 03 00 00 00 78 79 7A"},
        {emule_tag::make_string(0x01, "nick"), "94 01 6E 69 63 6B"},
        {emule_tag::make_string(0x01, "nick", true), "02 01 00 01 04 00 6E 69 63 6B"},
        {emule_tag::make_string("ab", "v"), "11 02 00 61 62 76"},
    };
    for (const row& r : rows) {
        const std::string bytes = written(r.tag);
        EXPECT_EQ(to_hex(bytes), r.hex);
        bool good = false;
        const emule_tag back = read_tag(bytes, &good);
        ASSERT_TRUE(good) << r.hex;
        EXPECT_EQ(back.type(), r.tag.type());
        EXPECT_EQ(back.name(), r.tag.name());
        EXPECT_EQ(back.get_value(), r.tag.get_value());
        EXPECT_EQ(back.get_string(), r.tag.get_string());
        EXPECT_EQ(back.get_hash(), r.tag.get_hash());
        // Writing the decoded tag again has to give the same bytes, so the long string form must
        // survive a read and not turn into the short one.
        EXPECT_EQ(written(back), bytes);
        expect_prefixes_fail(bytes, [](emule_stream& in) { emule_tag().read(in); });
    }
}

TEST(emule_tag, string_type_follows_length_and_long_form) {
    // Fourteen is the longest string that gets a length type when made here: 0x10 + 14 = 0x1E.
    // Fifteen bytes, or a request for the long form, give type 2.
    EXPECT_EQ(emule_tag::make_string(1, std::string(14, 'a')).type(), 0x1E);
    EXPECT_EQ(emule_tag::make_string(1, std::string(15, 'a')).type(), 2);
    EXPECT_EQ(emule_tag::make_string(1, "a", true).type(), 2);
    const emule_tag empty = emule_tag::make_string(1, "");
    EXPECT_TRUE(empty.is_empty());
    EXPECT_EQ(written(empty), "");
}

TEST(emule_tag, float_and_bool_read_as_raw_values) {
    bool good = false;
    const emule_tag f = read_tag(from_hex("84 50 00 00 80 3F"), &good);
    ASSERT_TRUE(good);
    // The value is the raw bit pattern of 1.0f, not a converted number. A float is not counted as
    // an integer, so get_integer gives 0 although get_value holds the bits.
    EXPECT_EQ(f.get_value(), 0x3F800000u);
    EXPECT_FALSE(f.is_integer());
    EXPECT_EQ(f.get_integer(), 0u);
    const emule_tag b = read_tag(from_hex("85 51 01"), &good);
    ASSERT_TRUE(good);
    EXPECT_EQ(b.get_value(), 1u);
    EXPECT_EQ(written(f), from_hex("84 50 00 00 80 3F"));
}

TEST(emule_tag, short_string_0x26_reads_22_bytes) {
    // A6 is 0x26 with the short-name bit, and 0x26 - 0x10 = 22 is the string length. The reader
    // accepts this type although make_string switches to type 2 from 15 bytes on, and writing
    // keeps the type that was read.
    const std::string bytes = from_hex("A6 01") + std::string(22, 'z');
    bool good = false;
    const emule_tag tag = read_tag(bytes, &good);
    ASSERT_TRUE(good);
    EXPECT_EQ(tag.type(), 0x26);
    EXPECT_TRUE(tag.is_string());
    EXPECT_EQ(tag.get_string(), std::string(22, 'z'));
    EXPECT_EQ(written(tag), bytes);
}

TEST(emule_tag, one_byte_long_name_reads_as_the_short_form) {
    const emule_tag long_form = read_tag(from_hex("03 01 00 11 3C 00 00 00"));
    const emule_tag short_form = read_tag(from_hex("83 11 3C 00 00 00"));
    EXPECT_EQ(long_form.name(), short_form.name());
    EXPECT_EQ(long_form.type(), short_form.type());
    EXPECT_EQ(long_form.get_u32(), 60u);
    EXPECT_EQ(short_form.get_u32(), 60u);
}

TEST(emule_tag, integer_getters_widen_by_type) {
    EXPECT_EQ(emule_tag::make_u8(1, 0xFF).get_integer(), 0xFFu);
    EXPECT_EQ(emule_tag::make_u16(1, 0xFFFF).get_integer(), 0xFFFFu);
    EXPECT_EQ(emule_tag::make_u32(1, 0xFFFFFFFF).get_integer(), 0xFFFFFFFFu);
    // The first argument is the low word and the second the high one: (2 << 32) | 1 = 0x200000001.
    // get_u32 returns just the low word, 1.
    EXPECT_EQ(emule_tag::make_u64(1, 1, 2).get_integer(), 0x200000001ull);
    EXPECT_EQ(emule_tag::make_string(1, "7").get_integer(), 0u);
    EXPECT_TRUE(emule_tag::make_u64(1, 1, 2).is_u64());
    EXPECT_EQ(emule_tag::make_u64(1, 1, 2).get_u32(), 1u);
}

// Reader limits on names, blobs, strings and types.
TEST(emule_tag, reader_limits) {
    struct row {
        std::string bytes;
        bool good;
        const char* what;
    };
    const std::string name_1023 = std::string(1023, 'n');
    const std::string blob_1023 = std::string(1023, 'b');
    // Lengths are little-endian, so FF 03 is 1023 and 00 04 is 1024. The rows of 1024 bytes carry
    // their data in full, so only the limit can refuse them; the same holds for type 0x27, whose
    // 23 bytes are present. The 4 GB row has no data behind its length.
    const row rows[] = {
        {from_hex("03 00 00 01 00 00 00"), false, "long name of length 0"},
        {from_hex("03 FF 03") + name_1023 + from_hex("01 00 00 00"), true, "long name of 1023 bytes"},
        {from_hex("03 00 04") + std::string(1024, 'n') + from_hex("01 00 00 00"), false, "long name of 1024 bytes"},
        {from_hex("87 01 00 00 00 00"), false, "blob of length 0"},
        {from_hex("87 01 FF 03 00 00") + blob_1023, true, "blob of 1023 bytes"},
        {from_hex("87 01 00 04 00 00") + std::string(1024, 'b'), false, "blob of 1024 bytes"},
        {from_hex("87 01 FF FF FF FF"), false, "blob of 4 GB"},
        {from_hex("82 01 00 04") + std::string(1024, 's'), false, "string of 1024 bytes"},
        {from_hex("80 01"), false, "type 0"},
        {from_hex("86 01 00"), false, "type 6"},
        {from_hex("8A 01 00"), false, "type 10"},
        {from_hex("8C 01 00"), false, "type 0x0C"},
        {from_hex("90 01 00"), false, "type 0x10"},
        {from_hex("A7 01") + std::string(23, 'x'), false, "type 0x27"},
        {from_hex("FF 01") + std::string(200, 'x'), false, "type 0x7F"},
    };
    for (const row& r : rows) {
        bool good = false;
        read_tag(r.bytes, &good);
        EXPECT_EQ(good, r.good) << r.what;
    }
}

}  // namespace
