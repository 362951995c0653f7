#include "emule/ed2k_server_link.h"

#include <vector>

#include "runtime/string_utility.h"

namespace {

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (to_lower_ascii(text[i]) != to_lower_ascii(prefix[i])) return false;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, at most `max_digits` of them, value at most `max`.
bool parse_decimal(std::string_view text, std::size_t max_digits, std::uint32_t max, std::uint32_t& out) {
    if (text.empty() || text.size() > max_digits) return false;
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > max) return false;
    out = value;
    return true;
}

}  // namespace

bool parse_dotted_ipv4(std::string_view text, std::uint32_t& ip) {
    std::uint32_t bytes[4] = {};
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const std::size_t dot = i < 3 ? text.find('.', start) : text.size();
        if (dot == std::string_view::npos) return false;
        const std::string_view part = text.substr(start, dot - start);
        // A leading zero would read as octal elsewhere: refused.
        if (part.size() > 1 && part[0] == '0') return false;
        if (!parse_decimal(part, 3, 255, bytes[i])) return false;
        start = dot + 1;
    }
    // Network byte order: the first number is the first byte in memory.
    const std::uint32_t value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (bytes[3] << 24);
    if (value == 0 || value == 0xFFFFFFFFu) return false;
    ip = value;
    return true;
}

bool ed2k_server_link::parse(std::string_view text) {
    // split_string gives no piece for a separator at the very end; the
    // pieces that matter here all come before it.
    std::vector<std::string> pieces;
    split_string(text, '|', pieces);
    if (pieces.size() < 4) return false;
    if (!starts_with_no_case(pieces[0], "ed2k://") || !starts_with_no_case(pieces[1], "server")) return false;
    std::uint32_t address = 0;
    std::uint32_t number = 0;
    if (!parse_dotted_ipv4(pieces[2], address)) return false;
    if (!parse_decimal(pieces[3], 5, 65535, number) || number == 0) return false;
    ip = address;
    port = static_cast<std::uint16_t>(number);
    return true;
}

std::string ed2k_server_link::format(std::uint32_t ip, std::uint16_t port) {
    return "ed2k://|server|" + ipv4_to_text(ip) + "|" + std::to_string(port) + "|/";
}
