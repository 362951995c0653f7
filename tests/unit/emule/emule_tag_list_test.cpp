#include "emule/emule_tag_list.h"

#include <gtest/gtest.h>

#include <string>

#include "emule/emule_stream.h"
#include "unit/emule/wire_support.h"

namespace {

// A list of `count` u8 tags with the one-byte names 1, 2, ...; the count in
// `width` bytes.
std::string u8_tags(std::size_t count, std::size_t width) {
    std::string bytes;
    for (std::size_t i = 0; i < width; ++i) bytes.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
    // Each tag takes three bytes: 89 for a u8 with a one-byte name, the loop index as the name,
    // and the value 7. The index starts at 0, so 255 tags carry the distinct names 00 to FE.
    for (std::size_t i = 0; i < count; ++i) bytes += from_hex("89") + static_cast<char>(i & 0xFF) + '\x07';
    return bytes;
}

TEST(emule_tag_list, count_limits_for_every_width) {
    struct row {
        std::uint8_t mode;
        std::size_t width;
    };
    for (const row& r :
         {row{emule_tag_list::count_u32, 4}, row{emule_tag_list::count_u16, 2}, row{emule_tag_list::count_u8, 1}}) {
        for (const std::size_t count : {0u, 1u, 255u, 256u}) {
            if (r.width == 1 && count == 256) continue;
            emule_tag_list list(r.mode);
            const bool good = decode_bounded(u8_tags(count, r.width), [&](emule_stream& in) { list.read(in); });
            EXPECT_EQ(good, count >= 1 && count <= 255) << "width " << r.width << " count " << count;
        }
    }
    // A count that promises more tags than follow.
    emule_tag_list list;
    EXPECT_FALSE(decode_bounded(from_hex("10 00 00 00 89 01 07"), [&](emule_stream& in) { list.read(in); }));
    // An unknown count width.
    emule_tag_list odd(3);
    EXPECT_FALSE(decode_bounded(u8_tags(1, 4), [&](emule_stream& in) { odd.read(in); }));
}

// Tags come out in unsigned byte order of their names, whatever order they
// were set in; a name set twice holds the later tag.
TEST(emule_tag_list, writes_in_name_order_and_replaces_by_name) {
    emule_tag_list list;
    list.set(emule_tag::make_u8(0xF9, 1));
    list.set(emule_tag::make_u8(0x01, 2));
    // The name 7A 7A sorts between 01 and 80. A signed comparison would put 80 and F9 before 01.
    // The nine-character value gives type 0x19, which is 0x10 + 9.
    list.set(emule_tag::make_string("zz", "long name"));
    list.set(emule_tag::make_u8(0x80, 3));
    list.set(emule_tag::make_u8(0x01, 4));
    list.set(emule_tag::make_string(0x02, ""));  // empty: not stored
    emule_stream out;
    list.write(out);
    ASSERT_TRUE(out.good());
    EXPECT_EQ(to_hex(stream_bytes(out)),
              "04 00 00 00 "
              "89 01 04 "
              "19 02 00 7A 7A 6C 6F 6E 67 20 6E 61 6D 65 "
              "89 80 03 "
              "89 F9 01");

    emule_tag_list back;
    emule_stream in(out.data(), out.size());
    ASSERT_TRUE(back.read(in));
    EXPECT_EQ(back.size(), 4u);
    ASSERT_NE(back.find(0x01), nullptr);
    EXPECT_EQ(back.find(0x01)->get_u8(), 4);
    EXPECT_EQ(back.find("zz")->get_string(), "long name");
    EXPECT_EQ(back.find(0x02), nullptr);
    // A fresh list for each call keeps tags from an earlier prefix out of the next one.
    expect_prefixes_fail(stream_bytes(out), [](emule_stream& s) { emule_tag_list().read(s); });
}

TEST(emule_tag_list, read_keeps_tags_before_a_bad_one) {
    emule_tag_list list;
    EXPECT_FALSE(
        decode_bounded(from_hex("03 00 00 00 89 01 07 89 02 08 86 03 00"), [&](emule_stream& in) { list.read(in); }));
    EXPECT_EQ(list.size(), 2u);
}

TEST(emule_tag_list, writer_refuses_more_than_255_tags) {
    emule_tag_list list(emule_tag_list::count_u8);
    // The names n0 to n255 are distinct, so none replaces another and the list really holds 256
    // tags. The size of 0 below shows that the refusal comes before the count is written.
    for (int i = 0; i < 256; ++i) list.set(emule_tag::make_u8(std::string("n") + std::to_string(i), 1));
    emule_stream out;
    list.write(out);
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(out.size(), 0u);
}

}  // namespace
