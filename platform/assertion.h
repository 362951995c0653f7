// The assertion for broken invariants.
//
// raise_assertion builds the text
//   <expression> not true, detail: <detail> file: <source file> line: <line>
// and hands it to the assertion handler, which does not return. The default
// handler writes the text and a newline to stderr and aborts the process.
// Tests install a handler that throws or records and then throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The code of the non-continuable structured exception that carries the
// assertion text on Windows. Linux has no structured exceptions: the code
// stays for the record, and the handler ends the process instead.
inline constexpr std::uint32_t assertion_exception_code = 0xE0008001u;

// Receives the assertion text. It must not return: it ends the process or
// throws. Should it return, raise_assertion aborts.
using assertion_handler = void (*)(const std::string& text);

// Installs handler (null restores the default) and returns the one it
// replaces. Safe to call from any thread.
assertion_handler set_assertion_handler(assertion_handler handler);

[[noreturn]] void raise_assertion(std::string_view expression, std::string_view detail, std::string_view source_file,
                                  int line);

// Raises the assertion when expr is false, with the expression as written,
// the detail "morvane_assert", and the source file and line.
#define morvane_assert(expr) \
    ((expr) ? static_cast<void>(0) : raise_assertion(#expr, "morvane_assert", __FILE__, __LINE__))
