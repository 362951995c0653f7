/*
 * Stateless text and IPv4 helpers that work byte by byte. Case changes touch ASCII letters only,
 * whatever the locale, and find_no_case builds on them. The address functions take network byte
 * order and pass it through host_order first, so that shifts and masks work on plain numbers.
 */
#include "runtime/string_utility.h"

#include <cstring>
#include <limits>

namespace {

// The address's four bytes in network order as a host-order number.
std::uint32_t host_order(std::uint32_t network_order) {
    std::uint8_t b[4];
    // Reading the bytes from memory gives the same number on either endianness: 192, 168, 1, 2
    // becomes 0xC0A80102.
    std::memcpy(b, &network_order, 4);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

struct private_block {
    std::uint32_t network;
    std::uint32_t mask;
};

constexpr private_block private_blocks[] = {
    {0x0A000000u, 0xFF000000u},  // 10.0.0.0/8
    {0xAC100000u, 0xFFF00000u},  // 172.16.0.0/12
    {0xC0A80000u, 0xFFFF0000u},  // 192.168.0.0/16
};

// True when `address` (host order) is a host address of `block`.
bool is_host_of(const private_block& block, std::uint32_t address) {
    if ((address & block.mask) != block.network) return false;
    const std::uint32_t host = address & ~block.mask;
    return host != 0 && host != ~block.mask;
}

}  // namespace

std::size_t find_no_case(std::string_view text, std::string_view pattern) {
    std::string lower_text(text);
    std::string lower_pattern(pattern);
    to_lower_ascii(lower_text);
    to_lower_ascii(lower_pattern);
    // Lowering maps each byte to one byte, so the position found in the copy also holds in the
    // caller's text.
    return lower_text.find(lower_pattern);
}

void split_string(std::string_view text, char separator, std::vector<std::string>& pieces) {
    pieces.clear();
    std::size_t start = 0;
    // For "a,,b," start goes 0, 2, 3, 5 and the pieces are "a", "" and "b"; at 5, the text's size,
    // the loop ends without an empty last piece.
    while (start < text.size()) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            break;
        }
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

void split_string_dbcs(std::string_view text, char separator, std::vector<std::string>& pieces) {
    pieces.clear();
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != separator) continue;
        const bool last = i + 1 == text.size();
        // With separator '|' (0x7C), the bytes 0x81 0x7C 0x41 stay one piece, while a text of just
        // 0x81 0x7C gives the piece 0x81.
        if (i > 0 && static_cast<unsigned char>(text[i - 1]) >= 0x80 && !last) continue;
        pieces.emplace_back(text.substr(start, i - start));
        start = i + 1;
    }
    if (start < text.size()) pieces.emplace_back(text.substr(start));
}

void replace_all(std::string& text, std::string_view needle, std::string_view replacement) {
    // An empty needle matches at every position, so the loop below would never end.
    if (needle.empty()) return;
    std::size_t at = text.find(needle);
    while (at != std::string::npos) {
        text.replace(at, needle.size(), replacement);
        at = text.find(needle, at + replacement.size());
    }
}

char to_upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char to_lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void to_upper_ascii(std::string& text) {
    for (char& c : text) c = to_upper_ascii(c);
}

void to_lower_ascii(std::string& text) {
    for (char& c : text) c = to_lower_ascii(c);
}

std::string int_to_decimal(std::int32_t value) { return std::to_string(value); }

std::string uint_to_decimal(std::uint32_t value) { return std::to_string(value); }

std::string ipv4_to_text(std::uint32_t address) {
    const std::uint32_t h = host_order(address);
    return std::to_string(h >> 24) + '.' + std::to_string((h >> 16) & 0xFF) + '.' + std::to_string((h >> 8) & 0xFF) +
           '.' + std::to_string(h & 0xFF);
}

std::int32_t text_to_long(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulated as a magnitude, held at one past the 32-bit range.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        // Clamping after each digit keeps the next multiplication by ten far inside 64 bits,
        // however many digits follow.
        if (magnitude > limit) magnitude = limit;
    }
    // The limit is 2147483648, one more than the largest positive result, so that "-2147483648"
    // comes out exactly; the same digits without the minus give 2147483647.
    if (negative) return static_cast<std::int32_t>(-magnitude);
    return static_cast<std::int32_t>(magnitude >= limit ? limit - 1 : magnitude);
}

bool is_same_private_network(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t ha = host_order(a);
    const std::uint32_t hb = host_order(b);
    for (const auto& block : private_blocks) {
        if (is_host_of(block, ha) && is_host_of(block, hb)) return true;
    }
    return false;
}
