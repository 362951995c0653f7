// Keywords of Kad searches. Texts are UTF-8 end to end (the local code page
// is UTF-8): a word is lower-cased with Unicode's rules (ICU, root locale),
// so a non-ASCII keyword hashes as other Kad clients hash it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/kademlia_uint128.h"

// The search words of a text: cut at every one of " ()[]{}<>,._-!?:;\/",
// each piece of more than 2 characters lower-cased and kept, in order.
std::vector<std::string> split_search_words(std::string_view text);

// The text lower-cased by Unicode's rules, as UTF-8 (bytes that are not
// UTF-8 are replaced by U+FFFD).
std::string kad_lower_case(std::string_view text);

// The keyword id of a search text: MD4 of its first search word in UTF-8;
// all zero when the text has no search word.
kademlia_uint128 get_kad_keyword_hash(std::string_view text);
