#include "runtime/hex_codec.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(hex_codec, encodes_upper_case) {
    const std::uint8_t hash[16] = {0x31, 0xD6, 0xCF, 0xE0, 0xD1, 0x6A, 0xE9, 0x31,
                                   0xB7, 0x3C, 0x59, 0xD7, 0xE0, 0xC0, 0x89, 0xC0};
    EXPECT_EQ(hash_to_hex(hash), "31D6CFE0D16AE931B73C59D7E0C089C0");
    // The explicit length of 4 is needed because the first byte is zero and would otherwise end
    // the text.
    EXPECT_EQ(bytes_to_hex(std::string_view("\x00\x0f\xab\xff", 4)), "000FABFF");
    EXPECT_EQ(bytes_to_hex(hash, 0), "");
    EXPECT_EQ(byte_to_hex(0x0A), "0A");
}

TEST(hex_codec, decodes_even_runs_of_digits_only) {
    struct sample {
        const char* text;
        bool ok;
        std::string bytes;
    };
    const sample samples[] = {
        {"0a", true, "\x0A"}, {"0A", true, "\x0A"}, {"fF00", true, std::string("\xFF\x00", 2)},
        {"", true, ""},       {"0g", false, ""},    {"g0", false, ""},
        {"0a1", false, ""},  // odd length
        {"1", false, ""},     {"0a 1", false, ""},  {"-1", false, ""},
    };
    for (const auto& s : samples) {
        std::string out = "kept";
        EXPECT_EQ(hex_to_bytes(s.text, out), s.ok) << s.text;
        EXPECT_EQ(out, s.ok ? s.bytes : "kept") << s.text;
    }
}

TEST(hex_codec, buffer_decoding_checks_capacity_and_writes_nothing_on_failure) {
    std::uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_TRUE(hex_to_buffer(buffer, 2, "0102"));
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 2);
    // Capacity was 2, so the third byte must still hold its filler.
    EXPECT_EQ(buffer[2], 0xEE);

    const std::uint8_t untouched[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    std::memcpy(buffer, untouched, 4);
    EXPECT_FALSE(hex_to_buffer(buffer, 1, "0102"));      // two bytes into one
    EXPECT_FALSE(hex_to_buffer(buffer, 4, "01020"));     // odd: would need a third, half-filled byte
    EXPECT_FALSE(hex_to_buffer(buffer, 1, "010"));       // odd: half the length fits, the text does not
    EXPECT_FALSE(hex_to_buffer(buffer, 4, "0102zz04"));  // no partial write before the bad digit
    EXPECT_EQ(std::memcmp(buffer, untouched, 4), 0);
    // Empty text needs no room, so a capacity of 0 is enough.
    EXPECT_TRUE(hex_to_buffer(buffer, 0, ""));
}

TEST(hex_codec, digits) {
    EXPECT_TRUE(is_hex_digit('0') && is_hex_digit('9') && is_hex_digit('a') && is_hex_digit('F'));
    // "/" and ":" are the neighbours of "0" and "9" in ASCII. The byte 0xC1 is "A" with the high
    // bit set and is negative where char is signed.
    EXPECT_FALSE(is_hex_digit('g') || is_hex_digit('G') || is_hex_digit('/') || is_hex_digit(':') ||
                 is_hex_digit('\xC1'));
    EXPECT_EQ(hex_digit_value('b'), 11);
    EXPECT_EQ(hex_digit_value('B'), 11);
    EXPECT_EQ(hex_digit_value('x'), -1);
}

}  // namespace
