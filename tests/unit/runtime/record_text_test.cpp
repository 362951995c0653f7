#include "runtime/record_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The field after the copy, as (text up to the NUL, every byte after it 0).
struct copied {
    std::string text;
    bool zero_filled;
};

copied copy_into(std::size_t size, const std::string& text) {
    std::string field(size + 1, '\xAA');  // one guard byte past the field
    copy_record_text(field.data(), size, text);
    EXPECT_EQ(field[size], '\xAA') << "wrote past the field";
    const std::size_t nul = field.find('\0');
    EXPECT_NE(nul, std::string::npos);
    if (nul == std::string::npos || nul >= size) return {field.substr(0, size), false};
    bool zero = true;
    for (std::size_t i = nul; i < size; ++i) zero = zero && field[i] == '\0';
    return {field.substr(0, nul), zero};
}

}  // namespace

// One routine fills every text field of the records (peer nicks and mod
// texts from hellos, addresses, paths, file names): cut to fit with its NUL,
// never inside a UTF-8 character, and the rest zeroed.
TEST(record_text, cuts_to_fit_before_a_split_character_and_zeroes_the_rest) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const struct {
        const char* name;
        std::size_t size;
        std::string text;
        std::string expected;
    } cases[] = {
        {"short text, rest zeroed", 16, "remote", "remote"},
        {"exact fit with the NUL", 7, "remote", "remote"},
        {"one byte too long", 6, "remote", "remot"},
        {"empty text", 4, "", ""},
        {"field of one byte holds the NUL only", 1, "remote", ""},
        {"UTF-8 cut before the character that would split", 6, "ab" + euro + euro, "ab" + euro},
        {"UTF-8 cut where nothing whole fits", 3, euro + "x", ""},
        {"UTF-8 that fits whole is kept", 7, "ab" + euro + "c", "ab" + euro + "c"},
        {"invalid UTF-8 is cut at the byte", 4, "\xE2\x82\xFF\xFF\xFF", "\xE2\x82\xFF"},
        {"GBK bytes are cut at the byte", 4, "\xB5\xCD\xB5\xCD", "\xB5\xCD\xB5"},
    };
    for (const auto& c : cases) {
        const copied out = copy_into(c.size, c.text);
        EXPECT_EQ(out.text, c.expected) << c.name;
        EXPECT_TRUE(out.zero_filled) << c.name;
    }
}

TEST(record_text, a_null_or_empty_field_is_left_alone) {
    copy_record_text(nullptr, 10, "remote");
    char field[2] = {'x', 'y'};
    copy_record_text(field, 0, "remote");
    EXPECT_EQ(field[0], 'x');
    EXPECT_EQ(field[1], 'y');
}
