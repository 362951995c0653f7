#include "runtime/code_page_convert.h"

#include <gtest/gtest.h>

#include "plugin/charset_analyser.h"
#include "tests/unit/plugin/fake_multi_language.h"

namespace {

const std::string gbk_name = "\xD6\xD0\xCE\xC4\xCE\xC4\xBC\xFE\xC3\xFB\x2E\x74\x78\x74";  // "中文文件名.txt"
const std::string utf8_name = "\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE4\xBB\xB6\xE5\x90\x8D\x2E\x74\x78\x74";

class code_page_convert : public testing::Test {
protected:
    void SetUp() override { charset_analyser::instance().set_service(&_detector); }
    void TearDown() override { charset_analyser::instance().release_service(); }
    fake_multi_language _detector;
};

TEST_F(code_page_convert, to_utf8_converts_from_the_detected_code_page) {
    _detector.answer(936, 80);
    EXPECT_EQ(to_utf8(gbk_name), utf8_name);

    // Text that is not valid in the detected code page stays as it is.
    EXPECT_EQ(to_utf8("ab\x81"), "ab\x81");

    // Nothing detected: the ANSI code page, UTF-8, needs no conversion.
    _detector.answer(936, 10);
    EXPECT_EQ(to_utf8(gbk_name), gbk_name);
    _detector.answer(65001, 99);
    EXPECT_EQ(to_utf8(utf8_name), utf8_name);
    EXPECT_EQ(to_utf8(""), "");
}

TEST_F(code_page_convert, to_utf8_cuts_long_text_at_a_whole_character) {
    _detector.answer(936, 80);
    std::string long_gbk;
    for (int i = 0; i < 2000; ++i) long_gbk += "\xD6\xD0";
    const std::string utf8 = to_utf8(long_gbk);
    std::string expected;
    for (int i = 0; i < 341; ++i) expected += "\xE4\xB8\xAD";  // 1023 of the 1024 bytes
    EXPECT_EQ(utf8, expected);
}

TEST(code_page_convert_ansi, utf8_to_ansi_in_place) {
    std::string text = utf8_name;
    utf8_to_ansi(text);
    EXPECT_EQ(text, utf8_name);

    std::string not_utf8 = gbk_name;
    utf8_to_ansi(not_utf8);
    EXPECT_EQ(not_utf8, gbk_name);

    std::string long_text(2000, 'x');
    utf8_to_ansi(long_text);
    EXPECT_EQ(long_text, std::string(1024, 'x'));
}

TEST(code_page_convert_ansi, has_multibyte_char) {
    EXPECT_FALSE(has_multibyte_char("plain.txt"));
    EXPECT_FALSE(has_multibyte_char(""));
    EXPECT_TRUE(has_multibyte_char("caf\xC3\xA9"));
    EXPECT_TRUE(has_multibyte_char("\xF0\x9D\x84\x9E"));
    // Long ASCII text has no multi-byte character, however long it is.
    EXPECT_FALSE(has_multibyte_char(std::string(3000, 'x')));
    EXPECT_TRUE(has_multibyte_char(std::string(1023, 'x') + "\xC3\xA9"));
    // Not valid in the ANSI code page.
    EXPECT_FALSE(has_multibyte_char("\xFF\xFE"));
}

}  // namespace
