// Percent coding of text in URLs and links: "%" followed by two hexadecimal
// digits stands for a byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Replaces every "%" followed by two hexadecimal digits (either case) by the
// byte they give; every other byte, a "%" without two digits too, is copied.
std::string percent_decode(std::string_view text);

// Percent-encodes `text`, walking it character by character in `code_page`
// (0 is the ANSI code page). Every byte of a character of two or more bytes
// is escaped. A character of one byte is escaped when it is below 32, 127,
// or one of space, '"', '#', '<', '>', '[', '\\', ']', '^', '`', '{', '|', '}'
// and '~'; a "%" is copied when two hexadecimal digits follow it (an escape
// already there) and escaped otherwise; any other byte is copied. Escapes
// use upper-case digits. When the text does not walk in the code page, it
// is returned unchanged.
std::string url_encode(std::string_view text, std::uint32_t code_page);

// url_encode in the code page the host's detector finds for `text` (the
// ANSI code page when it finds none). Used for the file names of ed2k links.
std::string url_encode_detected(std::string_view text);

// url_encode in UTF-8 of to_utf8(text).
std::string url_encode_utf8(std::string_view text);
