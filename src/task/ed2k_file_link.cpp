#include "task/ed2k_file_link.h"

#include <cstddef>
#include <utility>

#include "platform/win32/codepage.h"
#include "plugin/charset_analyser.h"
#include "runtime/base32.h"
#include "runtime/character_iterator.h"
#include "runtime/code_page_convert.h"
#include "runtime/hex_codec.h"
#include "runtime/string_utility.h"
#include "runtime/url_codec.h"

namespace {

// Name, size and hash follow the prefix and "file".
constexpr std::size_t min_link_parts = 5;
// A hash in a link: 16 bytes as 32 hexadecimal digits; an AICH root: 20
// bytes as 32 Base32 characters.
constexpr std::size_t hash_digits = 2 * kademlia_uint128::size;
constexpr std::size_t aich_characters = 32;

bool begins_with(std::string_view text, std::string_view word) { return find_no_case(text, word) == 0; }

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The size part: white space, an optional '+' and the decimal digits that
// follow, as a C library reads an unsigned number. False when there are no
// digits or the number passes the largest file size; digits that overflow
// never wrap into a valid size.
bool read_file_size(std::string_view text, std::uint64_t& size) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    const std::size_t first_digit = i;
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (value > ed2k_file_link::max_file_size) return false;
    }
    if (i == first_digit || value == 0) return false;
    size = value;
    return true;
}

// A port as a C library's "%i" reads it: white space, an optional sign, then
// "0x" hexadecimal, leading-0 octal or decimal digits; anything after them is
// ignored. False when no digit is there or the value lies outside 0-65535.
bool read_port(std::string_view text, std::uint16_t& port) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned base = 10;
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        is_hex_digit(text[i + 2])) {
        base = 16;
        i += 2;
    } else if (i < text.size() && text[i] == '0') {
        base = 8;
    }
    const std::size_t first_digit = i;
    std::uint32_t value = 0;
    for (; i < text.size(); ++i) {
        const int digit = hex_digit_value(text[i]);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) break;
        value = value * base + static_cast<std::uint32_t>(digit);
        if (value > 0xFFFF) return false;
    }
    if (i == first_digit) return false;
    if (negative && value != 0) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool is_unsafe_in_link(unsigned char byte) {
    if (byte < 32 || byte >= 127) return true;
    switch (byte) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~':
        return true;
    default:
        return false;
    }
}

// Every byte that is unsafe in a link escaped on its own; the rest copied.
std::string escape_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '%' || is_unsafe_in_link(byte)) {
            out.push_back('%');
            out += byte_to_hex(byte);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The name as link text: url_encode in the name's detected code page, which
// escapes every byte of a multi-byte character. Where that text would not
// parse back to the name, each byte is escaped on its own instead: when the
// name holds a '%' with two hexadecimal digits (url_encode keeps it as an
// escape, the parser decodes it), and when a byte the link cannot carry
// stays bare (a byte of 0x80 or above that is a character of its own, or a
// name that does not walk in its code page). A bare byte of 0x80 or above
// would also keep the '|' behind the name from splitting.
std::string encode_name(const std::string& name) {
    const std::string encoded = url_encode_detected(name);
    bool bare = false;
    for (const char c : encoded) bare = bare || is_unsafe_in_link(static_cast<unsigned char>(c));
    if (!bare && percent_decode(encoded) == name) return encoded;
    return escape_bytes(name);
}

}  // namespace

ed2k_file_link::ed2k_file_link() : _file_name("nil") {}

ed2k_file_link::ed2k_file_link(std::string file_name, std::uint64_t file_size, const std::uint8_t* hash)
    : _file_name(std::move(file_name)), _file_size(file_size), _file_hash(hash) {}

bool ed2k_file_link::parse(std::string_view text) {
    std::string link(text);
    if (link.find('|') == std::string::npos) replace_all(link, "%7C", "|");

    std::vector<std::string> parts;
    split_string_dbcs(link, '|', parts);
    if (parts.size() < min_link_parts) return false;
    if (!begins_with(parts[0], "ed2k://") || !begins_with(parts[1], "file")) return false;

    _file_name = percent_decode(parts[2]);
    if (charset_analyser::instance().detect_code_page(_file_name) == kp_codepage::utf8 &&
        utf_8_decoder(_file_name).is_valid()) {
        utf8_to_ansi(_file_name);
    }

    if (!read_file_size(parts[3], _file_size)) return false;

    if (parts[4].size() != hash_digits || !hex_to_buffer(_file_hash.data(), kademlia_uint128::size, parts[4])) {
        return false;
    }

    for (std::size_t i = min_link_parts; i < parts.size(); ++i) {
        if (!parse_extra_part(parts[i])) return false;
    }
    return true;
}

// One part behind the hash. Parts of no known kind (the "/" that closes a
// link, parts of other link forms) are skipped.
bool ed2k_file_link::parse_extra_part(const std::string& part) {
    if (begins_with(part, "h=")) {
        const std::string_view text = std::string_view(part).substr(2);
        std::string root;
        if (text.size() != aich_characters || !base32_decode(text, root)) return false;
        return _aich_hash.assign(root.data(), root.size());
    }
    if (begins_with(part, "p=")) {
        std::vector<std::string> pieces;
        split_string(std::string_view(part).substr(2), ':', pieces);
        for (const auto& piece : pieces) {
            kademlia_uint128 hash;
            if (piece.size() != hash_digits || !hex_to_buffer(hash.data(), kademlia_uint128::size, piece)) return false;
            _part_hashes.push_back(hash);
        }
        return true;
    }
    if (begins_with(part, "s=")) {
        _url_source = part.substr(2);
        return true;
    }
    if (begins_with(part, "sources,")) return parse_sources(part);
    return true;
}

// "sources,HOST:PORT,HOST:PORT,..."; the first piece is the word itself.
bool ed2k_file_link::parse_sources(const std::string& part) {
    std::vector<std::string> pieces;
    split_string(part, ',', pieces);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        const std::size_t colon = piece.find(':');
        if (colon == std::string::npos) return false;
        ed2k_link_source source;
        source.host = piece.substr(0, colon);
        if (!read_port(std::string_view(piece).substr(colon + 1), source.port)) return false;
        _sources.push_back(std::move(source));
    }
    return true;
}

bool ed2k_file_link::to_string(std::string& out, std::uint32_t flags) const {
    out = "ed2k://|file|";
    out += encode_name(_file_name);
    out += '|';
    out += std::to_string(_file_size);
    out += '|';
    out += hash_to_hex(_file_hash.data());
    out += '|';
    if (flags & with_aich_hash) {
        out += "h=";
        out += base32_encode(_aich_hash.data(), aich_hash::size);
        out += '|';
    }
    if (flags & with_part_hashes) {
        out += "p=";
        for (std::size_t i = 0; i < _part_hashes.size(); ++i) {
            if (i > 0) out += ':';
            out += hash_to_hex(_part_hashes[i].data());
        }
        out += '|';
    }
    if (flags & with_url_source) {
        out += "s=";
        out += _url_source;
        out += '|';
    }
    if (flags & with_sources) {
        out += "/|sources";
        for (const auto& source : _sources) {
            out += ',';
            out += source.host;
            out += ':';
            out += std::to_string(source.port);
        }
        out += '|';
    }
    out += '/';
    return true;
}
