// GUID: 16 bytes in the Windows memory layout, compared with memcmp.
//
// Interface ids are written as braced text and parsed at compile time:
//   inline constexpr IID IID_IFoo = "{ECB1468E-DF17-4BAA-9105-84FC292F4B61}"_guid;
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes on every side of the boundary");

using IID = GUID;
using CLSID = GUID;

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

namespace guid_detail {

constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[pos]; false when any is not a digit.
constexpr bool read_hex(std::string_view text, std::size_t pos, std::size_t digits, std::uint64_t& out) {
    out = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int v = hex_value(text[pos + i]);
        if (v < 0) return false;
        out = (out << 4) | static_cast<std::uint64_t>(v);
    }
    return true;
}

}  // namespace guid_detail

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (either case). Nothing else
// is accepted: no missing braces, no extra characters.
constexpr std::optional<GUID> parse_guid(std::string_view text) {
    using guid_detail::read_hex;
    if (text.size() != 38 || text[0] != '{' || text[37] != '}') return std::nullopt;
    if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return std::nullopt;
    GUID g{};
    std::uint64_t v = 0;
    if (!read_hex(text, 1, 8, v)) return std::nullopt;
    g.Data1 = static_cast<std::uint32_t>(v);
    if (!read_hex(text, 10, 4, v)) return std::nullopt;
    g.Data2 = static_cast<std::uint16_t>(v);
    if (!read_hex(text, 15, 4, v)) return std::nullopt;
    g.Data3 = static_cast<std::uint16_t>(v);
    constexpr std::size_t byte_pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (std::size_t i = 0; i < 8; ++i) {
        if (!read_hex(text, byte_pos[i], 2, v)) return std::nullopt;
        g.Data4[i] = static_cast<std::uint8_t>(v);
    }
    return g;
}

// Compile-time literal; a malformed literal fails to compile.
consteval GUID operator""_guid(const char* text, std::size_t length) {
    const auto parsed = parse_guid(std::string_view(text, length));
    if (!parsed) throw "malformed GUID literal";
    return *parsed;
}

// Braced upper-case text form, the inverse of parse_guid.
std::string guid_to_string(const GUID& g);
