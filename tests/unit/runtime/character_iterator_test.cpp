#include "runtime/character_iterator.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

// The step lengths of a whole walk, bounded so that a stalled walk fails
// the test instead of hanging it.
std::vector<std::size_t> walk(character_iterator& it, std::size_t max_steps = 64) {
    std::vector<std::size_t> steps;
    while (!it.at_end() && steps.size() < max_steps) {
        const std::size_t length = it.next();
        // A zero step is not recorded, so without this break a walk that stalls before its end
        // would never reach max_steps.
        if (length == 0) break;
        steps.push_back(length);
    }
    return steps;
}

TEST(utf_8_decoder, walks_malformed_text_to_its_end) {
    struct sample {
        std::string text;
        std::vector<std::size_t> steps;
    };
    const sample samples[] = {
        {"abc", {1, 1, 1}},
        {"a\xE4\xB8\xAD", {1, 3}},
        {"\xF0\x9D\x84\x9E", {4}},
        {"\x80\xBF", {1, 1}},  // stray continuation bytes
        {"\xE4\xB8", {2}},     // cut short by the end: the bytes left
        {"\xE4"
         "AB",
         {1, 1, 1}},  // wrong continuation: one byte
        {"\xC3\xC3\xA9", {1, 2}},
        {std::string("a\0b", 3), {1, 1, 1}},  // a zero byte is a step too
        {std::string("\0\0", 2), {1, 1}},
        {"\xFF\xFF", {2}},
        {"\xFF\x80\x80\x80\x80\x80\x80\x80z", {8, 1}},
        {"", {}},
    };
    for (const auto& s : samples) {
        utf_8_decoder decoder(s.text);
        EXPECT_EQ(walk(decoder), s.steps) << s.text;
        EXPECT_TRUE(decoder.at_end());
        EXPECT_EQ(decoder.position(), s.text.size());
        EXPECT_EQ(decoder.next(), 0u);
    }
}

TEST(utf_8_decoder, is_valid_means_well_formed) {
    const std::string valid[] = {"",
                                 "abc",
                                 "\xC3\xA9\xE4\xB8\xAD\xF0\x9D\x84\x9E",
                                 "\xF4\x8F\xBF\xBF",
                                 "\xEF\xBF\xBF",
                                 std::string("ok\0\xFF", 4)};
    for (const auto& text : valid) EXPECT_TRUE(utf_8_decoder(text).is_valid()) << text;
    const std::string invalid[] = {
        "\x80",              // stray continuation byte
        "a\xBF",             //
        "\xC0\x80",          // over-long forms
        "\xC1\xBF",          //
        "\xE0\x9F\xBF",      //
        "\xF0\x8F\xBF\xBF",  //
        "\xED\xA0\x80",      // surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF5\x80\x80\x80",  //
        "\xF8\x88\x80\x80\x80",
        "\xFF",      //
        "\xE4\xB8",  // cut short
        "\xE4"
        "AB",  // continuation missing
    };
    for (const auto& text : invalid) EXPECT_FALSE(utf_8_decoder(text).is_valid()) << text;
}

TEST(utf_8_decoder, counts_characters_before_a_zero_byte) {
    EXPECT_EQ(utf_8_decoder("\xC3\xA9\xE4\xB8\xAD\xF0\x9D\x84\x9E"
                            "a")
                  .count(),
              4u);
    EXPECT_EQ(utf_8_decoder(std::string("ab\0cd", 5)).count(), 2u);
    EXPECT_EQ(utf_8_decoder("").count(), 0u);
    try {
        utf_8_decoder("\xC0\x80").count();
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "not utf-8");
    }
}

TEST(utf_8_decoder, reset_starts_the_walk_again) {
    utf_8_decoder decoder("a\xC3\xA9");
    EXPECT_EQ(walk(decoder), (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(decoder.characters(), 2u);
    decoder.reset();
    EXPECT_FALSE(decoder.at_end());
    EXPECT_EQ(decoder.position(), 0u);
    EXPECT_EQ(walk(decoder), (std::vector<std::size_t>{1, 2}));
}

TEST(utf_8_decoder, to_ansi) {
    char buffer[16];
    const std::string bytes("\xC3\xA9t\xC3\xA9\0tail", 9);
    utf_8_decoder text(bytes);
    ASSERT_EQ(text.to_ansi(buffer, sizeof buffer), 5u);  // the ANSI code page is UTF-8
    EXPECT_EQ(std::string(buffer, 5), "\xC3\xA9t\xC3\xA9");

    // Malformed text yields 0 and does not throw, unlike count.
    EXPECT_EQ(utf_8_decoder("\xC0\x80").to_ansi(buffer, sizeof buffer), 0u);
    EXPECT_THROW(text.to_ansi(buffer, 0), std::logic_error);
    try {
        // The text needs 5 bytes, so a buffer of 4 makes the call throw and not return a shortened
        // result.
        text.to_ansi(buffer, 4);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "WideCharToMultiByte call error, code:122");
    }
}

TEST(common_char_iterator, walks_double_byte_text) {
    // "a中𝄞" in GB18030 and "中文a" in GBK.
    common_char_iterator gb18030("\x61\xD6\xD0\x94\x32\xBE\x34", 54936);
    EXPECT_TRUE(gb18030.is_valid());
    EXPECT_EQ(gb18030.count(), 3u);
    EXPECT_EQ(walk(gb18030), (std::vector<std::size_t>{1, 2, 4}));

    common_char_iterator gbk(
        "\xD6\xD0\xCE\xC4"
        "a",
        936);
    EXPECT_EQ(walk(gbk), (std::vector<std::size_t>{2, 2, 1}));
    EXPECT_EQ(gbk.next(), 0u);
    gbk.reset();
    EXPECT_EQ(gbk.next(), 2u);

    char buffer[16];
    ASSERT_EQ(gbk.to_ansi(buffer, sizeof buffer), 7u);
    EXPECT_EQ(std::string(buffer, 7),
              "\xE4\xB8\xAD\xE6\x96\x87"
              "a");
    EXPECT_THROW(gbk.to_ansi(buffer, 0), std::logic_error);
}

TEST(common_char_iterator, rejects_text_outside_its_code_page_and_keeps_1024_characters) {
    try {
        // 0x81 opens a double-byte character in this code page, and its second byte is absent.
        common_char_iterator bad("ab\x81", 936);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "MultiByteToWideChar call error, code:1113");
    }
    EXPECT_THROW(common_char_iterator("abc", 12345), std::runtime_error);

    common_char_iterator long_text(std::string(2000, 'x'), 1252);
    EXPECT_EQ(long_text.count(), 1024u);
    // The limit is raised from the default of 64 so that the 1024 kept characters end the walk,
    // not the step bound.
    EXPECT_EQ(walk(long_text, 5000).size(), 1024u);
}

}  // namespace
