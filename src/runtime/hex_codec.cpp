/*
 * Converts bytes to hexadecimal text and back. The encoders all build on append_byte. Both
 * decoders check the whole text with is_hex_text before pair_value reads any of it, which is how a
 * failed call leaves the output untouched.
 */
#include "runtime/hex_codec.h"

namespace {

constexpr char digits[] = "0123456789ABCDEF";

// The high half goes first: 0xAF gives index 10, then 15, so "AF".
void append_byte(std::string& text, std::uint8_t byte) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
}

// True when `text` is an even number of hexadecimal digits.
bool is_hex_text(std::string_view text) {
    if (text.size() % 2 != 0) return false;
    for (const char c : text) {
        if (!is_hex_digit(c)) return false;
    }
    return true;
}

// Needs text that has passed is_hex_text, since a digit value of -1 would spoil the result. "4F"
// gives 4 * 16 + 15 = 79.
std::uint8_t pair_value(std::string_view text, std::size_t pair) {
    return static_cast<std::uint8_t>((hex_digit_value(text[2 * pair]) << 4) | hex_digit_value(text[2 * pair + 1]));
}

}  // namespace

// The caller must supply 16 readable bytes, as no length is passed to check.
std::string hash_to_hex(const std::uint8_t* hash) { return bytes_to_hex(hash, 16); }

std::string bytes_to_hex(const void* bytes, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) append_byte(text, p[i]);
    return text;
}

std::string bytes_to_hex(std::string_view bytes) { return bytes_to_hex(bytes.data(), bytes.size()); }

std::string byte_to_hex(std::uint8_t byte) {
    std::string text;
    append_byte(text, byte);
    return text;
}

bool hex_to_bytes(std::string_view text, std::string& out) {
    if (!is_hex_text(text)) return false;
    // Decoding into a separate string keeps `text` readable even when it is a view of `out`.
    std::string bytes(text.size() / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(pair_value(text, i));
    out = std::move(bytes);
    return true;
}

bool hex_to_buffer(std::uint8_t* out, std::size_t capacity, std::string_view text) {
    // Half the text length is the byte count, so 32 digits need a capacity of 16.
    if (!is_hex_text(text) || text.size() / 2 > capacity) return false;
    for (std::size_t i = 0; i < text.size() / 2; ++i) out[i] = pair_value(text, i);
    return true;
}

bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
