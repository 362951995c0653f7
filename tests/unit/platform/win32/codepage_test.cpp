#include "platform/win32/codepage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace {

using kp_codepage::multibyte_to_wide;
using kp_codepage::on_overflow;
using kp_codepage::wide_to_multibyte;

constexpr std::size_t no_limit = 1 << 20;

// Code page -> wide -> UTF-8, and wide -> code page again.
void expect_round_trip(std::uint32_t code_page, const std::string& bytes, const std::string& utf8) {
    std::u16string wide;
    ASSERT_TRUE(multibyte_to_wide(code_page, bytes, wide, no_limit)) << code_page;
    std::string text;
    ASSERT_TRUE(wide_to_multibyte(kp_codepage::utf8, wide, text, no_limit, nullptr));
    EXPECT_EQ(text, utf8) << code_page;
    std::string back;
    ASSERT_TRUE(wide_to_multibyte(code_page, wide, back, no_limit, nullptr));
    EXPECT_EQ(back, bytes) << code_page;
}

// The expected values are Python's: text.encode(codec) and text.encode("utf-8").
TEST(codepage, converts_names_as_python_does) {
    struct sample {
        std::uint32_t code_page;
        const char* bytes;
        const char* utf8;
    };
    const sample samples[] = {
        // "中文文件名.txt" in gbk
        {936, "\xD6\xD0\xCE\xC4\xCE\xC4\xBC\xFE\xC3\xFB\x2E\x74\x78\x74",
         "\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE4\xBB\xB6\xE5\x90\x8D\x2E\x74\x78\x74"},
        // "中文檔案 說明" in cp950
        {950, "\xA4\xA4\xA4\xE5\xC0\xC9\xAE\xD7\x20\xBB\xA1\xA9\xFA",
         "\xE4\xB8\xAD\xE6\x96\x87\xE6\xAA\x94\xE6\xA1\x88\x20\xE8\xAA\xAA\xE6\x98\x8E"},
        // "café – naïve €5" in cp1252
        {1252, "\x63\x61\x66\xE9\x20\x96\x20\x6E\x61\xEF\x76\x65\x20\x80\x35",
         "\x63\x61\x66\xC3\xA9\x20\xE2\x80\x93\x20\x6E\x61\xC3\xAF\x76\x65\x20\xE2\x82\xAC\x35"},
        // "日本語ファイル" in cp932
        {932, "\x93\xFA\x96\x7B\x8C\xEA\x83\x74\x83\x40\x83\x43\x83\x8B",
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB"},
        // "한국어 파일" in cp949
        {949, "\xC7\xD1\xB1\xB9\xBE\xEE\x20\xC6\xC4\xC0\xCF",
         "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4\x20\xED\x8C\x8C\xEC\x9D\xBC"},
        // "a中𝄞" in gb18030: a character outside the BMP, a surrogate pair wide
        {54936, "\x61\xD6\xD0\x94\x32\xBE\x34", "\x61\xE4\xB8\xAD\xF0\x9D\x84\x9E"},
    };
    for (const auto& s : samples) expect_round_trip(s.code_page, s.bytes, s.utf8);
}

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Every double-byte character of GBK and Big5 (950) and every byte of 1252,
// converted by Python's codecs at test time.
TEST(codepage, whole_tables_agree_with_python) {
    const std::string command = "python3 " KP_TEST_SOURCE_DIR "/tests/unit/platform/win32/codepage_tables.py";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) GTEST_SKIP() << "no python3";
    std::string output;
    char chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
    if (pclose(pipe) != 0) GTEST_SKIP() << "python3 failed";

    std::istringstream lines(output);
    std::uint32_t code_page = 0;
    std::string bytes_hex;
    std::string utf8_hex;
    int tables = 0;
    while (lines >> code_page >> bytes_hex >> utf8_hex) {
        expect_round_trip(code_page, from_hex(bytes_hex), from_hex(utf8_hex));
        ++tables;
    }
    EXPECT_EQ(tables, 3);
}

TEST(codepage, ansi_code_page_is_utf8) {
    EXPECT_EQ(kp_codepage::ansi_code_page(), 65001u);
    std::u16string wide;
    ASSERT_TRUE(multibyte_to_wide(kp_codepage::ansi, "\xC3\xA9t\xC3\xA9", wide, no_limit));
    EXPECT_EQ(wide, u"\u00E9t\u00E9");
    EXPECT_STREQ(kp_codepage::iconv_name(0), "UTF-8");
    EXPECT_STREQ(kp_codepage::iconv_name(936), "CP936");
    EXPECT_EQ(kp_codepage::iconv_name(12345), nullptr);
}

TEST(codepage, rejects_bad_input_with_win32_codes) {
    struct bad {
        std::uint32_t code_page;
        const char* bytes;
        std::uint32_t error;
    };
    const bad cases[] = {
        {936, "ab\x81", 1113},              // a lead byte with no trail byte
        {936, "\xFF", 1113},                // no GBK byte
        {65001, "\xC0\x80", 1113},          // over-long NUL
        {65001, "\xED\xA0\x80", 1113},      // an encoded surrogate
        {65001, "\xF4\x90\x80\x80", 1113},  // above U+10FFFF
        {65001, "\x80", 1113},              // a stray continuation byte
        {12345, "abc", 87},                 // no such code page
    };
    for (const auto& c : cases) {
        std::u16string wide = u"kept";
        const auto r = multibyte_to_wide(c.code_page, c.bytes, wide, no_limit);
        EXPECT_FALSE(r) << c.code_page << " " << c.bytes;
        EXPECT_EQ(r.error, c.error) << c.code_page;
        EXPECT_EQ(wide, u"kept");
    }
    std::string out = "kept";
    EXPECT_EQ(wide_to_multibyte(12345, u"abc", out, no_limit, "_").error, 87u);
    EXPECT_EQ(out, "kept");
}

TEST(codepage, empty_text_converts_to_nothing) {
    std::u16string wide = u"x";
    EXPECT_TRUE(multibyte_to_wide(936, "", wide, 0));
    EXPECT_TRUE(wide.empty());
    std::string bytes = "x";
    EXPECT_TRUE(wide_to_multibyte(936, u"", bytes, 0, nullptr));
    EXPECT_TRUE(bytes.empty());
}

TEST(codepage, overflow_fails_or_cuts_at_a_whole_character) {
    // "a中𝄞b" in UTF-8: 1 + 3 + 4 + 1 bytes, 1 + 1 + 2 + 1 wide units.
    const std::string text =
        "a\xE4\xB8\xAD\xF0\x9D\x84\x9E"
        "b";
    std::u16string wide = u"kept";
    const auto r = multibyte_to_wide(65001, text, wide, 4);
    EXPECT_EQ(r.error, 122u);
    EXPECT_EQ(wide, u"kept");

    std::size_t consumed = 0;
    ASSERT_TRUE(multibyte_to_wide(65001, text, wide, 3, on_overflow::cut, &consumed));
    EXPECT_EQ(wide, u"a\u4E2D");  // the surrogate pair does not fit whole and is not split
    EXPECT_EQ(consumed, 4u);
    ASSERT_TRUE(multibyte_to_wide(65001, text, wide, 5, on_overflow::cut, &consumed));
    EXPECT_EQ(wide.size(), 5u);
    EXPECT_EQ(consumed, text.size());

    // A double-byte character is not split either.
    std::string gbk = "kept";
    EXPECT_EQ(wide_to_multibyte(936, u"\u4E2D\u6587", gbk, 3, nullptr).error, 122u);
    EXPECT_EQ(gbk, "kept");
    ASSERT_TRUE(wide_to_multibyte(936, u"\u4E2D\u6587", gbk, 3, nullptr, on_overflow::cut));
    EXPECT_EQ(gbk, "\xD6\xD0");

    // Long text: the output grows past one internal chunk.
    const std::string long_text(10000, 'x');
    ASSERT_TRUE(multibyte_to_wide(1252, long_text, wide, no_limit));
    EXPECT_EQ(wide, std::u16string(10000, u'x'));
    ASSERT_TRUE(multibyte_to_wide(1252, long_text, wide, 5000, on_overflow::cut, &consumed));
    EXPECT_EQ(wide.size(), 5000u);
    EXPECT_EQ(consumed, 5000u);
}

TEST(codepage, missing_characters_become_the_default_character) {
    std::string out;
    bool used_default = false;
    ASSERT_TRUE(wide_to_multibyte(1252, u"a\u4E2Db", out, no_limit, "_", on_overflow::fail, &used_default));
    EXPECT_EQ(out, "a_b");
    EXPECT_TRUE(used_default);

    // A surrogate pair is one character and gets one default character; a
    // lone surrogate is replaced too.
    ASSERT_TRUE(wide_to_multibyte(1252, u"\U0001D11E", out, no_limit, "_"));
    EXPECT_EQ(out, "_");
    const char16_t lone[] = {u'x', 0xD800, u'y', 0xDC00, 0};
    ASSERT_TRUE(wide_to_multibyte(65001, lone, out, no_limit, "_", on_overflow::fail, &used_default));
    EXPECT_EQ(out, "x_y_");

    ASSERT_TRUE(wide_to_multibyte(1252, u"plain", out, no_limit, "_", on_overflow::fail, &used_default));
    EXPECT_FALSE(used_default);

    // Without a default character a missing character fails the call.
    out = "kept";
    EXPECT_EQ(wide_to_multibyte(1252, u"a\u4E2D", out, no_limit, nullptr).error, 1113u);
    EXPECT_EQ(out, "kept");

    // The default character counts against the limit.
    EXPECT_EQ(wide_to_multibyte(1252, u"ab\u4E2D", out, 2, "_").error, 122u);
}

}  // namespace
