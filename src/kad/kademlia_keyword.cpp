/*
 * Derives a keyword id from search text: the text is split at separators, short words are dropped,
 * the rest are lower-cased, and the MD4 digest of the first one left becomes the id.
 */
#include "kad/kademlia_keyword.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "platform/hash/hash.h"

namespace {

// All ASCII, so the bytewise search cannot cut a multi-byte UTF-8 character in two.
constexpr std::string_view separators = " ()[]{}<>,._-!?:;\\/";
constexpr std::size_t min_word_characters = 3;

// Characters of UTF-8 text: the bytes that do not continue a sequence.
std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string kad_lower_case(std::string_view text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result, and so the hash, independent of the host's language
    // settings.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

// Keeps text order and duplicates: "ab, Linux iso" gives "linux" and "iso". Empty pieces between
// adjacent separators fail the length test.
std::vector<std::string> split_search_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
        if (characters(text.substr(start, end - start)) >= min_word_characters)
            words.push_back(kad_lower_case(text.substr(start, end - start)));
        start = end + 1;
    }
    return words;
}

kademlia_uint128 get_kad_keyword_hash(std::string_view text) {
    const std::vector<std::string> words = split_search_words(text);
    // Text without a long enough word yields a default id, with no hash taken.
    if (words.empty()) return kademlia_uint128();
    std::uint8_t digest[md4_digest_size];
    md4(words.front().data(), words.front().size(), digest);
    return kademlia_uint128(digest);
}
