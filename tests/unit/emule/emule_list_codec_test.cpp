#include "emule/emule_list_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emule/emule_stream.h"
#include "unit/emule/wire_support.h"

namespace {

// Low byte first: 28255 is 0x6E5F and gives 5F 6E.
std::string u16_le(std::size_t value) {
    return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

TEST(emule_list_codec, part_status_bitmap) {
    std::vector<bool> parts(9, false);
    parts[0] = true;
    parts[3] = true;
    parts[8] = true;
    emule_stream out;
    write_part_status(out, parts);
    // The lowest bit is the first part: parts 0 and 3 give 1 + 8 = 09, and part 8 opens the second
    // byte as 01.
    EXPECT_EQ(to_hex(stream_bytes(out)), "09 00 09 01");

    std::vector<bool> back;
    expect_prefixes_fail(stream_bytes(out), [&](emule_stream& in) { read_part_status(in, back); });
    EXPECT_EQ(back, parts);

    emule_stream none;
    // No parts means a zero count and no bitmap byte at all.
    write_part_status(none, {});
    EXPECT_EQ(to_hex(stream_bytes(none)), "00 00");
}

TEST(emule_list_codec, part_status_count_limit) {
    struct row {
        std::size_t count;
        bool good;
    };
    for (const row& r : {row{0, true}, row{28255, true}, row{28256, false}, row{65535, false}}) {
        // The bitmap is rounded up to whole bytes. Counts 28255 and 28256 both need 3532, so only
        // the count can explain why one is accepted and the other refused.
        const std::string bytes = u16_le(r.count) + std::string((r.count + 7) / 8, '\xFF');
        std::vector<bool> parts;
        EXPECT_EQ(decode_bounded(bytes, [&](emule_stream& in) { read_part_status(in, parts); }), r.good) << r.count;
        // A refused count must leave the vector empty, not partly filled.
        EXPECT_EQ(parts.size(), r.good ? r.count : 0u);
    }
    // A count whose bitmap is not there fails before the vector is sized.
    std::vector<bool> parts;
    EXPECT_FALSE(decode_bounded(u16_le(28255), [&](emule_stream& in) { read_part_status(in, parts); }));
    EXPECT_TRUE(parts.empty());

    emule_stream out;
    write_part_status(out, std::vector<bool>(28256, true));
    EXPECT_TRUE(out.failed());
}

std::vector<source_list_entry> two_sources() {
    source_list_entry high;
    high.client_id = 0x0403020A;  // 10.2.3.4 in network order
    high.tcp_port = 4662;
    high.server_ip = 0x0100007F;
    high.server_port = 4661;
    for (int i = 0; i < 16; ++i) high.user_hash.data()[i] = static_cast<std::uint8_t>(i + 1);
    high.crypt_options = 3;
    // The id is below 0x1000000, which makes it a low id and no address. The fields not set here
    // must go out as zeros.
    source_list_entry low;
    low.client_id = 0x123456;
    low.tcp_port = 1;
    return {high, low};
}

// The wire forms of each version, written by hand from the entry layout.
TEST(emule_list_codec, source_list_wire_form_by_version) {
    const std::string hash = from_hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10");
    const std::string zero(16, '\0');
    // The hash is present from version 2 and the crypt byte from version 4. From version 3 the
    // high id goes out with its bytes reversed.
    struct row {
        std::uint32_t version;
        std::string high_id;
        bool hash;
        bool crypt;
    };
    const row rows[] = {
        {1, from_hex("0A 02 03 04"), false, false},
        {2, from_hex("0A 02 03 04"), true, false},
        {3, from_hex("04 03 02 0A"), true, false},
        {4, from_hex("04 03 02 0A"), true, true},
    };
    for (const row& r : rows) {
        std::string expected = from_hex("02 00") + r.high_id + from_hex("36 12 7F 00 00 01 35 12");
        if (r.hash) expected += hash;
        if (r.crypt) expected += '\x03';
        // The low id is written as 56 34 12 00 whatever the version: only high ids are swapped.
        expected += from_hex("56 34 12 00 01 00 00 00 00 00 00 00");
        if (r.hash) expected += zero;
        // Adding a single char appends a zero byte, where an empty C string would append nothing.
        if (r.crypt) expected += '\0';

        emule_stream out;
        write_source_list(out, r.version, two_sources());
        EXPECT_EQ(to_hex(stream_bytes(out)), to_hex(expected)) << "version " << r.version;

        std::vector<source_list_entry> back;
        expect_prefixes_bounded(expected, [&](emule_stream& in) { read_source_list(in, r.version, back); });
        ASSERT_EQ(back.size(), 2u);
        EXPECT_EQ(back[0].client_id, 0x0403020Au) << "version " << r.version;
        EXPECT_EQ(back[0].tcp_port, 4662);
        EXPECT_EQ(back[0].server_ip, 0x0100007Fu);
        // What a version does not carry comes back as the entry's default.
        EXPECT_EQ(back[0].user_hash, r.hash ? two_sources()[0].user_hash : kademlia_uint128());
        EXPECT_EQ(back[0].crypt_options, r.crypt ? 3 : 0);
        EXPECT_EQ(back[1].client_id, 0x123456u);
    }
}

// The entry size follows from the bytes after the count alone.
TEST(emule_list_codec, source_list_entry_size_from_remainder) {
    struct row {
        std::size_t count;
        std::size_t remainder;
        bool good;
    };
    const row rows[] = {
        {2, 58, true},
        {2, 57, false},
        {2, 56, true},
        {2, 24, true},
        {3, 40, false},
        {3, 36, true},
        {0, 0, true},
        {0, 1, false},
        {1023, 1023 * 12, true},
        {1024, 1024 * 12, false},
        {1024, 1024 * 29, false},
    };
    for (const row& r : rows) {
        std::vector<source_list_entry> sources;
        const std::string bytes = u16_le(r.count) + std::string(r.remainder, '\x01');
        EXPECT_EQ(decode_bounded(bytes, [&](emule_stream& in) { read_source_list(in, 4, sources); }), r.good)
            << r.count << " entries, " << r.remainder << " bytes";
        if (r.good) {
            EXPECT_EQ(sources.size(), r.count);
        }
    }

    emule_stream out;
    write_source_list(out, 4, std::vector<source_list_entry>(1024));
    EXPECT_TRUE(out.failed());
}

// A high id is swapped back above version 2, or for 29-byte entries of
// any version.
TEST(emule_list_codec, source_list_swap_rules_on_read) {
    // Read low byte first, the id bytes give 0x0A020304, and swapping them gives 0x0403020A.
    const std::string entry = from_hex("04 03 02 0A 00 00 00 00 00 00 00 00");
    struct row {
        std::uint32_t version;
        std::string extra;
        std::uint32_t id;
    };
    // 17 extra bytes make a 29-byte entry, which is swapped even at version 2. With 16 extra bytes
    // the entry has 28 and the version decides again.
    const row rows[] = {
        {2, "", 0x0A020304u},
        {3, "", 0x0403020Au},
        {2, std::string(17, '\0'), 0x0403020Au},
        {1, std::string(16, '\0'), 0x0A020304u},
    };
    for (const row& r : rows) {
        std::vector<source_list_entry> sources;
        ASSERT_TRUE(decode_bounded(from_hex("01 00") + entry + r.extra,
                                   [&](emule_stream& in) { read_source_list(in, r.version, sources); }));
        EXPECT_EQ(sources[0].client_id, r.id) << "version " << r.version << ", " << r.extra.size();
    }
}

}  // namespace
