// Base64 (RFC 4648, the standard alphabet with "=" as fill character, no
// line breaks). Used for the identities kept in the statistics store.
#pragma once

#include <string>
#include <string_view>

// Four characters for every three bytes; a last group of one or two bytes
// ends in "==" or "=".
std::string base64_encode(std::string_view bytes);

// Decodes `text` into `out` (replacing its contents). The text is a
// sequence of whole groups of four alphabet characters, of which only the
// last may end in one or two "=". False, with `out` unchanged, for anything
// else: a length that is no multiple of four, a character outside the
// alphabet, or a "=" elsewhere.
bool base64_decode(std::string_view text, std::string& out);
