#include "runtime/url_codec.h"

#include <exception>
#include <memory>

#include "platform/win32/codepage.h"
#include "plugin/charset_analyser.h"
#include "runtime/character_iterator.h"
#include "runtime/code_page_convert.h"
#include "runtime/hex_codec.h"

namespace {

void append_escape(std::string& out, std::uint8_t byte) {
    out.push_back('%');
    out += byte_to_hex(byte);
}

// True for the single-byte characters that are escaped (the "%" aside).
bool is_unsafe(std::uint8_t byte) {
    if (byte < 32 || byte == 127) return true;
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

// Two more characters must exist: for "%4" at 0 the bound 2 < 2 fails, so no digit past the end is
// read.
bool escape_follows(std::string_view text, std::size_t at) {
    return at + 2 < text.size() && is_hex_digit(text[at + 1]) && is_hex_digit(text[at + 2]);
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && escape_follows(text, i)) {
            // "%4A" gives the digits 4 and 10, so the byte is (4 << 4) | 10 = 74, the letter J.
            out.push_back(static_cast<char>((hex_digit_value(text[i + 1]) << 4) | hex_digit_value(text[i + 2])));
            // With the loop's own step this passes the whole escape. Decoded bytes are not looked
            // at again, so "%2541" becomes "%41", not "A".
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string url_encode(std::string_view text, std::uint32_t code_page) {
    if (code_page == kp_codepage::ansi) code_page = kp_codepage::ansi_code_page();
    try {
        std::unique_ptr<character_iterator> walk;
        if (code_page == kp_codepage::utf8) {
            walk = std::make_unique<utf_8_decoder>(text);
        } else {
            walk = std::make_unique<common_char_iterator>(text, code_page);
        }
        std::string out;
        out.reserve(text.size());
        std::size_t at = 0;
        for (;;) {
            const std::size_t length = walk->next();
            if (length == 0) break;
            // The walk's characters must lie within the text; a code page
            // whose round trip changes a character's length does not walk.
            if (length > text.size() - at) return std::string(text);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data()) + at;
            // In double-byte code pages a trail byte can equal an ASCII character such as '\\' or
            // '|', so the bytes are not judged one by one.
            if (length >= 2) {
                for (std::size_t k = 0; k < length; ++k) append_escape(out, bytes[k]);
            } else if (bytes[0] == '%') {
                // Keeps "a%20b" from being escaped twice, while "100%" becomes "100%25".
                if (escape_follows(text, at)) {
                    out.push_back('%');
                } else {
                    append_escape(out, '%');
                }
            } else if (is_unsafe(bytes[0])) {
                append_escape(out, bytes[0]);
            } else {
                out.push_back(static_cast<char>(bytes[0]));
            }
            // The length check above keeps this sum within text.size(), so the subtraction there
            // cannot wrap.
            at += length;
        }
        return out;
    } catch (const std::exception&) {
        // Whatever was encoded before the exception is dropped; the caller never gets a
        // half-encoded text.
        return std::string(text);
    }
}

std::string url_encode_detected(std::string_view text) {
    return url_encode(text, charset_analyser::instance().detect_code_page(text));
}

std::string url_encode_utf8(std::string_view text) { return url_encode(to_utf8(text), kp_codepage::utf8); }
