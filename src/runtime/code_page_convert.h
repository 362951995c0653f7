// Text between code pages: UTF-8, the system ANSI code page, and the code
// page the host's detector finds for a byte string. Each conversion works on
// at most 1024 wide characters and writes at most 1024 bytes; longer text
// is cut after the last whole character that fits. A conversion that fails
// leaves the text as it was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The most wide characters, and the most output bytes, of one conversion.
inline constexpr std::size_t max_convert_chars = 1024;

// `text` in UTF-8: converted from its detected code page (the ANSI code page
// when nothing is detected) through wide characters. UTF-8 text is returned
// unchanged, and so is the text when a step fails or yields nothing.
std::string to_utf8(std::string_view text);

// Converts UTF-8 `text` in place to the ANSI code page, with "_" for the
// characters that code page lacks. Text that is not UTF-8 is left
// unchanged.
void utf8_to_ansi(std::string& text);

// True when some character of `text` in the ANSI code page takes more than
// one byte: the first 1024 wide characters of the text take fewer wide
// characters than bytes. False for text that is not valid in the ANSI code
// page.
bool has_multibyte_char(std::string_view text);
