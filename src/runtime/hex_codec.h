// Hexadecimal text of bytes: two digits per byte, upper case on output,
// either case on input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The 16 bytes of a hash as 32 digits (the stem of file names such as a
// download's configuration file).
std::string hash_to_hex(const std::uint8_t* hash);

// Two digits per byte.
std::string bytes_to_hex(const void* bytes, std::size_t length);
std::string bytes_to_hex(std::string_view bytes);

// The two digits of one byte.
std::string byte_to_hex(std::uint8_t byte);

// Decodes pairs of digits into `out` (replacing its contents). False, with
// `out` unchanged, when the text has an odd length or holds a character
// that is no hexadecimal digit.
bool hex_to_bytes(std::string_view text, std::string& out);

// Decodes pairs of digits into the `capacity` bytes at `out`. False, with
// nothing written, when the text has an odd length, holds a character that
// is no hexadecimal digit, or gives more bytes than `capacity`.
bool hex_to_buffer(std::uint8_t* out, std::size_t capacity, std::string_view text);

// 0-9, A-F and a-f.
bool is_hex_digit(char c);

// The value of a hexadecimal digit, or -1 for any other character.
int hex_digit_value(char c);
