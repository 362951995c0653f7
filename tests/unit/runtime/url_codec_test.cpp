#include "runtime/url_codec.h"

#include <gtest/gtest.h>

#include "plugin/charset_analyser.h"
#include "tests/unit/plugin/fake_multi_language.h"

namespace {

TEST(url_codec, percent_decode) {
    const std::pair<std::string, std::string> samples[] = {
        {"a%20b", "a b"},
        {"%4a%4A", "JJ"},
        {"%", "%"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"100%", "100%"},
        {"%%41", "%A"},
        {"%7C%7c", "||"},
        {"%00x", std::string("\0x", 2)},
        {"%E4%B8%AD", "\xE4\xB8\xAD"},
        {"", ""},
    };
    for (const auto& [text, bytes] : samples) EXPECT_EQ(percent_decode(text), bytes) << text;
}

// Every printable ASCII character in a code page of single bytes: the
// unsafe ones are escaped, the rest copied.
TEST(url_codec, escapes_unsafe_single_bytes) {
    const std::string printable =
        " !\"#$&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";
    const std::string expected =
        "%20!%22%23$&'()*+,-./0123456789:;%3C=%3E?@ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B%5C%5D%5E_%60"
        "abcdefghijklmnopqrstuvwxyz%7B%7C%7D%7E";
    EXPECT_EQ(url_encode(printable, 1252), expected);
    EXPECT_EQ(url_encode(printable, 65001), expected);
    EXPECT_EQ(url_encode("\x01\x1F\x7F", 1252), "%01%1F%7F");
    EXPECT_EQ(url_encode(std::string("a\0b", 3), 65001), "a%00b");
}

TEST(url_codec, keeps_escapes_already_there) {
    // A space, a "%" before two non-digits, an existing escape, a "%" at the end.
    EXPECT_EQ(url_encode("a b%zz%41c%", 1252), "a%20b%25zz%41c%25");
    EXPECT_EQ(url_encode("%4", 1252), "%254");
    EXPECT_EQ(url_encode("%e4", 65001), "%e4");
}

TEST(url_codec, escapes_every_byte_of_a_multibyte_character) {
    // Python: urllib.parse.quote("中文 a/b.txt") and quote("Ünïcødé𝄞").
    EXPECT_EQ(url_encode("\xE4\xB8\xAD\xE6\x96\x87 a/b.txt", 65001), "%E4%B8%AD%E6%96%87%20a/b.txt");
    EXPECT_EQ(url_encode("\xC3\x9Cn\xC3\xAF"
                         "c\xC3\xB8"
                         "d\xC3\xA9\xF0\x9D\x84\x9E",
                         65001),
              "%C3%9Cn%C3%AFc%C3%B8d%C3%A9%F0%9D%84%9E");
    // "中文" in GBK; 0 is the ANSI code page, UTF-8.
    EXPECT_EQ(url_encode("\xD6\xD0\xCE\xC4.txt", 936), "%D6%D0%CE%C4.txt");
    EXPECT_EQ(url_encode("\xE4\xB8\xAD", 0), "%E4%B8%AD");
    // A single byte above 127 is a character of one byte in 1252 and is copied.
    EXPECT_EQ(url_encode("caf\xE9 1", 1252), "caf\xE9%201");
}

TEST(url_codec, text_that_does_not_walk_is_returned_unchanged) {
    EXPECT_EQ(url_encode("a b\xFF", 936), "a b\xFF");
    EXPECT_EQ(url_encode("a b", 12345), "a b");
    // Malformed UTF-8 still walks to its end.
    EXPECT_EQ(url_encode("\xE4\xB8", 65001), "%E4%B8");
    EXPECT_EQ(url_encode("\x80 ", 65001), "\x80%20");
}

class url_codec_detected : public testing::Test {
protected:
    void SetUp() override { charset_analyser::instance().set_service(&_detector); }
    void TearDown() override { charset_analyser::instance().release_service(); }
    fake_multi_language _detector;
};

TEST_F(url_codec_detected, encodes_in_the_detected_code_page) {
    _detector.answer(936, 80);
    EXPECT_EQ(url_encode_detected("\xD6\xD0\xCE\xC4 x"), "%D6%D0%CE%C4%20x");
    EXPECT_EQ(_detector.last_source, "\xD6\xD0\xCE\xC4 x");

    // Not sure enough: the ANSI code page.
    _detector.answer(936, 50);
    EXPECT_EQ(url_encode_detected("\xE4\xB8\xAD x"), "%E4%B8%AD%20x");
}

TEST_F(url_codec_detected, utf8_form_converts_first) {
    _detector.answer(1252, 90);
    EXPECT_EQ(url_encode_utf8("caf\xE9 1"), "caf%C3%A9%201");
    _detector.answer(65001, 90);
    EXPECT_EQ(url_encode_utf8("caf\xC3\xA9"), "caf%C3%A9");
}

}  // namespace
