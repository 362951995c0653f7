// Code-page conversion: the stand-ins for MultiByteToWideChar and
// WideCharToMultiByte, over iconv.
//
// "Wide characters" are UTF-16 code units, as on Windows. Code pages keep
// their Windows numbers; on Linux the system ANSI code page (0) is UTF-8
// (65001). Each call opens its own iconv descriptor, so the functions are
// safe to call from any thread.
//
// Unlike their Windows models the functions never guess: a byte sequence
// that is not valid in the source code page fails the call with
// error_no_unicode_translation, and a character that the target code page
// lacks is written as the caller's default character (or fails the call
// when the caller gives none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kp_codepage {

// Code-page numbers with a meaning of their own.
inline constexpr std::uint32_t ansi = 0;         // CP_ACP: the system ANSI code page
inline constexpr std::uint32_t thread_ansi = 3;  // CP_THREAD_ACP: the same here
inline constexpr std::uint32_t utf8 = 65001;     // CP_UTF8

// Win32 error codes (their Windows values) that the conversions report.
inline constexpr std::uint32_t error_success = 0;
inline constexpr std::uint32_t error_invalid_parameter = 87;
inline constexpr std::uint32_t error_insufficient_buffer = 122;
inline constexpr std::uint32_t error_no_unicode_translation = 1113;

// The outcome of a conversion: a Win32 error code, 0 on success.
struct result {
    std::uint32_t error = error_success;
    explicit operator bool() const { return error == error_success; }
};

// What a conversion does when its output would exceed the caller's limit.
enum class on_overflow {
    fail,  // fail with error_insufficient_buffer and leave the output unchanged, as on Windows
    cut,   // stop after the last whole character that fits and succeed
};

// The system ANSI code page (GetACP): 65001.
std::uint32_t ansi_code_page();

// The iconv name of a Windows code page (0 and 3 give the ANSI code page's),
// or nullptr when the code page is not supported.
const char* iconv_name(std::uint32_t code_page);

// Converts `text` in `code_page` to UTF-16 into `out` (replacing its
// contents), producing at most `max_wide` code units. A surrogate pair is one
// character and is never split. When `consumed` is given it receives the
// number of bytes of `text` that were converted (all of them unless the
// output was cut). On failure `out` is left unchanged. An empty text gives
// an empty output.
result multibyte_to_wide(std::uint32_t code_page, std::string_view text, std::u16string& out, std::size_t max_wide,
                         on_overflow overflow = on_overflow::fail, std::size_t* consumed = nullptr);

// Converts UTF-16 `text` to `code_page` into `out` (replacing its contents),
// producing at most `max_bytes` bytes. A character the code page cannot
// represent, or a lone surrogate, becomes `default_char` (for example "_");
// with a null `default_char` it fails the call with
// error_no_unicode_translation. When `used_default` is given it tells whether
// the default character was written. On failure `out` is left unchanged.
result wide_to_multibyte(std::uint32_t code_page, std::u16string_view text, std::string& out, std::size_t max_bytes,
                         const char* default_char, on_overflow overflow = on_overflow::fail,
                         bool* used_default = nullptr);

}  // namespace kp_codepage
