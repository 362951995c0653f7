// Small text utilities: splitting, case, numbers and IPv4 addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The characters at which keywords are split: space, brackets, punctuation,
// backslash and slash.
inline constexpr std::string_view keyword_separators = " ()[]{}<>,._-!?:;\\/";

// The position of `pattern` in `text`, both compared with A-Z taken as a-z;
// std::string::npos when absent.
std::size_t find_no_case(std::string_view text, std::string_view pattern);

// Splits `text` at every `separator` into `pieces` (cleared first). Two
// separators in a row, or one at the start, give an empty piece; a
// separator at the end gives none; an empty text gives no pieces.
void split_string(std::string_view text, char separator, std::vector<std::string>& pieces);

// split_string for text that may hold double-byte characters: a separator
// whose preceding byte is 0x80 or above is taken as the second byte of such
// a character and does not split, unless it is the text's last byte. Empty
// pieces and the end of the text are handled as by split_string. The ed2k
// link parser splits its parts this way.
void split_string_dbcs(std::string_view text, char separator, std::vector<std::string>& pieces);

// Replaces every `needle` in `text`, left to right; the search goes on behind
// each inserted replacement, so a replacement that holds the needle is not
// replaced again. An empty needle changes nothing.
void replace_all(std::string& text, std::string_view needle, std::string_view replacement);

// Change A-Z to a-z (to_lower_ascii) or a-z to A-Z (to_upper_ascii); every
// other byte stays.
char to_upper_ascii(char c);
char to_lower_ascii(char c);
void to_upper_ascii(std::string& text);
void to_lower_ascii(std::string& text);

// Decimal text of a number.
std::string int_to_decimal(std::int32_t value);
std::string uint_to_decimal(std::uint32_t value);

// Dotted text ("192.168.1.2") of an IPv4 address in network byte order.
std::string ipv4_to_text(std::uint32_t address);

// The number at the start of `text` after leading white space, with an
// optional sign, as C's atol reads it; 0 when there is none. Values beyond
// the 32-bit range give its nearest end.
std::int32_t text_to_long(std::string_view text);

// True when both addresses (network byte order) lie in the same private
// block, 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16, and neither is the
// block's network or broadcast address.
bool is_same_private_network(std::uint32_t a, std::uint32_t b);
