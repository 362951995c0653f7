/*
 * Steps through multi-byte text and converts it, in two ways. utf_8_decoder works on the raw bytes
 * with its own UTF-8 rules, while common_char_iterator converts the text to UTF-16 once and walks
 * the wide units. The two meet in wide_to_ansi_buffer, the last step of both to_ansi methods. A
 * failed conversion becomes a std::runtime_error that carries the error code. Only next and reset
 * move the position, so is_valid, count and to_ansi can be called in the middle of a walk.
 */
#include "runtime/character_iterator.h"

#include <cstring>
#include <stdexcept>

#include "platform/win32/codepage.h"
#include "runtime/code_page_convert.h"

namespace {

// The most bytes one character takes in any code page.
constexpr std::size_t max_char_bytes = 10;

constexpr const char* to_wide_error = "MultiByteToWideChar call error, code:";
constexpr const char* from_wide_error = "WideCharToMultiByte call error, code:";

[[noreturn]] void throw_conversion_error(const char* what, const kp_codepage::result& r) {
    throw std::runtime_error(std::string(what) + std::to_string(r.error));
}

// Counts one bits from the top: 0xE2 (1110 0010) gives 3, an ASCII byte 0, a stray continuation
// byte 1 and 0xFF 8.
std::size_t leading_ones(std::uint8_t byte) {
    std::size_t n = 0;
    while (n < 8 && (byte & (0x80u >> n)) != 0) ++n;
    return n;
}

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The number of code units of the wide character at `at`.
std::size_t wide_length(std::u16string_view wide, std::size_t at) {
    // A surrogate without its partner counts as one unit, so a walk still moves on and stays
    // inside the text.
    if (at + 1 < wide.size() && is_high_surrogate(wide[at]) && is_low_surrogate(wide[at + 1])) return 2;
    return 1;
}

// Converts wide text to the ANSI code page into the `size` bytes at `buffer`.
std::size_t wide_to_ansi_buffer(std::u16string_view wide, char* buffer, std::size_t size) {
    if (size == 0) throw std::logic_error("destination buffer error");
    std::string bytes;
    // The limit `size` keeps the memcpy below inside the caller's buffer: a longer result fails
    // here and throws instead of being cut.
    const auto r = kp_codepage::wide_to_multibyte(kp_codepage::ansi, wide, bytes, size, "_");
    if (!r) throw_conversion_error(from_wide_error, r);
    std::memcpy(buffer, bytes.data(), bytes.size());
    return bytes.size();
}

}  // namespace

// utf_8_decoder

utf_8_decoder::utf_8_decoder(std::string_view text) : _text(text) {}

bool utf_8_decoder::is_valid() {
    const auto* p = reinterpret_cast<const std::uint8_t*>(_text.data());
    const std::size_t size = _text.size();
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t lead = p[i];
        // Bytes after a zero byte are not examined; count and to_ansi stop at the same place.
        if (lead == 0) return true;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The length of the sequence and the range its second byte must lie
        // in, which excludes over-long forms, surrogates and values above
        // U+10FFFF.
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // For example, E0 80 80 fails because 80 is below A0, and ED A0 80 (the surrogate
            // U+D800) fails because A0 is above 9F.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // Must come before p[i + 1] is read. Since i < size here, the subtraction cannot wrap.
        if (length > size - i) return false;
        if (p[i + 1] < low || p[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if (!is_continuation(p[i + k])) return false;
        }
        i += length;
    }
    return true;
}

void utf_8_decoder::reset() {
    _position = 0;
    _characters = 0;
}

std::size_t utf_8_decoder::next() {
    if (_position >= _text.size()) return 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(_text.data()) + _position;
    const std::size_t left = _text.size() - _position;
    if (p[0] == 0) {
        ++_position;
        return 1;
    }
    std::size_t length = leading_ones(p[0]);
    if (length == 0) length = 1;
    // Counted before the sequence is checked, so a cut-off or malformed one also adds a character;
    // the zero byte handled above does not.
    ++_characters;
    if (length > left) {
        _position = _text.size();
        return left;
    }
    // Only the lead byte is skipped on a mismatch. In E2 41 42 the lead promises three bytes, but
    // 41 is no continuation, so the step is 1 and "A" is read next as its own character.
    for (std::size_t k = 1; k < length; ++k) {
        if (!is_continuation(p[k])) {
            ++_position;
            return 1;
        }
    }
    _position += length;
    return length;
}

bool utf_8_decoder::at_end() { return _position >= _text.size(); }

std::size_t utf_8_decoder::count() {
    if (!is_valid()) throw std::runtime_error("not utf-8");
    std::size_t characters = 0;
    for (std::size_t i = 0; i < _text.size() && _text[i] != '\0'; ++i) {
        // In valid text each character has exactly one byte that is not a continuation: 61 E2 82
        // AC gives 2.
        if (!is_continuation(static_cast<std::uint8_t>(_text[i]))) ++characters;
    }
    return characters;
}

std::size_t utf_8_decoder::to_ansi(char* buffer, std::size_t size) {
    if (size == 0) throw std::logic_error("destination buffer error");
    if (!is_valid()) return 0;
    // Without a zero byte, find returns npos and substr keeps the whole text.
    const std::string_view text = _text.substr(0, _text.find('\0'));
    std::u16string wide;
    const auto r =
        kp_codepage::multibyte_to_wide(kp_codepage::utf8, text, wide, max_convert_chars, kp_codepage::on_overflow::cut);
    if (!r) throw_conversion_error(to_wide_error, r);
    return wide_to_ansi_buffer(wide, buffer, size);
}

// common_char_iterator

common_char_iterator::common_char_iterator(std::string_view text, std::uint32_t code_page) : _code_page(code_page) {
    const auto r =
        kp_codepage::multibyte_to_wide(code_page, text, _wide, max_convert_chars, kp_codepage::on_overflow::cut);
    if (!r) throw_conversion_error(to_wide_error, r);
}

// Text that does not convert makes the constructor throw, so an existing iterator holds converted
// text.
bool common_char_iterator::is_valid() { return true; }

void common_char_iterator::reset() { _position = 0; }

std::size_t common_char_iterator::next() {
    if (_position >= _wide.size()) return 0;
    const std::size_t units = wide_length(_wide, _position);
    std::string bytes;
    const auto r = kp_codepage::wide_to_multibyte(_code_page, std::u16string_view(_wide).substr(_position, units),
                                                  bytes, max_char_bytes, nullptr);
    if (!r) throw_conversion_error(from_wide_error, r);
    // Moved only after the conversion succeeded, so a throw leaves the walk at the same character.
    _position += units;
    return bytes.size();
}

bool common_char_iterator::at_end() { return _position >= _wide.size(); }

std::size_t common_char_iterator::count() {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < _wide.size(); i += wide_length(_wide, i)) ++characters;
    return characters;
}

std::size_t common_char_iterator::to_ansi(char* buffer, std::size_t size) {
    return wide_to_ansi_buffer(_wide, buffer, size);
}
