/*
 * Converts bytes to base-32 text and back by shifting bits through a small accumulator. Encoding
 * adds no "=" padding, and decoding refuses it like any other character outside the alphabet, but
 * takes lower case.
 */
#include "runtime/base32.h"

#include <cstdint>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The 5-bit value of a character, or -1.
int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

}  // namespace

std::string base32_encode(const void* bytes, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::string text;
    // Rounds up: 1 byte needs (8 + 4) / 5 = 2 characters, 5 bytes need 8.
    text.reserve((length * 8 + 4) / 5);
    std::uint32_t buffer = 0;  // pending bits, at most 12
    int bits = 0;
    for (std::size_t i = 0; i < length; ++i) {
        buffer = (buffer << 8) | p[i];
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            text.push_back(alphabet[(buffer >> bits) & 0x1F]);
        }
        buffer &= (1u << bits) - 1;
    }
    // Leftover bits are filled with zeros on the right: 0xFF gives 31, then 11100 = 28, so "74".
    if (bits > 0) text.push_back(alphabet[(buffer << (5 - bits)) & 0x1F]);
    return text;
}

bool base32_decode(std::string_view text, std::string& out) {
    std::string bytes;
    bytes.reserve(text.size() * 5 / 8);
    std::uint32_t buffer = 0;  // pending bits, at most 12
    int bits = 0;
    for (const char c : text) {
        const int v = value_of(c);
        if (v < 0) return false;
        buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
            buffer &= (1u << bits) - 1;
        }
    }
    // Reached only when all characters were valid, so bad text leaves out unchanged. Fewer than 8
    // leftover bits are dropped: "74" gives back 0xFF.
    out = std::move(bytes);
    return true;
}
