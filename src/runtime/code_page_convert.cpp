/*
 * Converts strings between code pages in two steps, first to UTF-16 and then to the target.
 * Results are built in local strings, so a failed step can fall back to the original text. Each
 * call is independent and keeps no state here.
 */
#include "runtime/code_page_convert.h"

#include "platform/win32/codepage.h"
#include "plugin/charset_analyser.h"

using kp_codepage::on_overflow;

std::string to_utf8(std::string_view text) {
    std::uint32_t code_page = charset_analyser::instance().detect_code_page(text);
    if (code_page == 0) code_page = kp_codepage::ansi_code_page();
    // Returns before any conversion, so UTF-8 text longer than the limit is not cut.
    if (code_page == kp_codepage::utf8) return std::string(text);

    std::u16string wide;
    if (!kp_codepage::multibyte_to_wide(code_page, text, wide, max_convert_chars, on_overflow::cut) || wide.empty()) {
        return std::string(text);
    }
    std::string utf8;
    if (!kp_codepage::wide_to_multibyte(kp_codepage::utf8, wide, utf8, max_convert_chars, "_", on_overflow::cut) ||
        utf8.empty()) {
        return std::string(text);
    }
    return utf8;
}

void utf8_to_ansi(std::string& text) {
    std::u16string wide;
    if (!kp_codepage::multibyte_to_wide(kp_codepage::utf8, text, wide, max_convert_chars, on_overflow::cut) ||
        wide.empty()) {
        return;
    }
    std::string ansi;
    if (!kp_codepage::wide_to_multibyte(kp_codepage::ansi, wide, ansi, max_convert_chars, "_", on_overflow::cut)) {
        return;
    }
    text = std::move(ansi);
}

bool has_multibyte_char(std::string_view text) {
    std::u16string wide;
    std::size_t consumed = 0;
    if (!kp_codepage::multibyte_to_wide(kp_codepage::ansi, text, wide, max_convert_chars, on_overflow::cut,
                                        &consumed)) {
        return false;
    }
    // Compares with the bytes consumed, not text.size(): 2000 ASCII bytes stop at 1024 of each and
    // give false.
    return wide.size() < consumed;
}
