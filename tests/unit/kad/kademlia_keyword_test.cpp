/*
 * Checks how text is cut into search words and that the Kad keyword id comes from the first word
 * that survives the cut.
 */
#include "kad/kademlia_keyword.h"

#include <gtest/gtest.h>

namespace {

std::string hex_of(const kademlia_uint128& id) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        out.push_back(digits[id.data()[i] >> 4]);
        out.push_back(digits[id.data()[i] & 15]);
    }
    return out;
}

}  // namespace

TEST(kademlia_keyword, words_are_cut_lower_cased_and_short_ones_dropped) {
    EXPECT_EQ(split_search_words("ab Cde"), (std::vector<std::string>{"cde"}));
    // Each punctuation mark here separates words; the single letters between them are then dropped
    // as too short.
    EXPECT_EQ(split_search_words("The.Big-File_(2024)[x]{yy}<a>!b?c:d;e\\f/g,hij"),
              (std::vector<std::string>{"the", "big", "file", "2024", "hij"}));
    EXPECT_EQ(split_search_words("ÄÖÜ straße ΣΟΦΙΑ"), (std::vector<std::string>{"äöü", "straße", "σοφια"}));
    EXPECT_TRUE(split_search_words("a bc .. ÄÖ").empty()) << "two characters, four bytes";
}

// MD4 digests from rhash: printf 'abc' | rhash --md4 -, and the same for
// the UTF-8 bytes of "äöü" (lower case of "ÄÖÜ").
TEST(kademlia_keyword, keyword_id_is_md4_of_the_first_word_in_utf8) {
    // "ab" is too short to count, so the digest is that of "abc"; "def" plays no part.
    EXPECT_EQ(hex_of(get_kad_keyword_hash("ab ABC def")), "a448017aaf21d8525fc10ae87aa6729d");
    EXPECT_EQ(hex_of(get_kad_keyword_hash("ÄÖÜ live")), "73f2ec47a4971ba129da6bdf40c625e9");
    // With no usable word the id is zero, not the MD4 of empty input.
    EXPECT_TRUE(get_kad_keyword_hash("a b").is_zero());
}
