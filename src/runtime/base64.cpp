/*
 * Converts between bytes and base64 text through a 24-bit group: three bytes are packed into it
 * and cut into four 6-bit values, and decoding reverses this. value_of must stay the exact inverse
 * of the alphabet table. Neither direction keeps state between calls.
 */
#include "runtime/base64.h"

#include <cstdint>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char fill = '=';

// The 6-bit value of an alphabet character, or -1.
int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string text;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group <<= 8;
            // Absent bytes still shift in as zeros, which keeps the first byte in the top bits.
            if (k < n) group |= static_cast<std::uint8_t>(bytes[i + k]);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            // n bytes need n + 1 characters: the single byte 0x4D gives "TQ" and two fills.
            text.push_back(k <= n ? alphabet[(group >> (18 - 6 * k)) & 0x3F] : fill);
        }
    }
    return text;
}

bool base64_decode(std::string_view text, std::string& out) {
    if (text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == fill) ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == fill) ++padding;
    if (padding == 1 && text.back() != fill) return false;  // "x=y" form: a fill before a character

    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // In an earlier group a fill reaches value_of, gives -1 and fails the decode.
        const std::size_t chars = last ? 4 - padding : 4;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int v = 0;
            if (k < chars) {
                v = value_of(text[i + k]);
                if (v < 0) return false;
            }
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        const std::size_t n = chars - 1;  // 4 characters give 3 bytes, 3 give 2, 2 give 1
        for (std::size_t k = 0; k < n; ++k) bytes.push_back(static_cast<char>((group >> (16 - 8 * k)) & 0xFF));
    }
    // Assigned only after every group has passed, so a failure leaves out untouched.
    out = std::move(bytes);
    return true;
}
