#include "platform/win32/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace kp_codepage {

namespace {

struct code_page_name {
    std::uint32_t code_page;
    const char* name;
};

// The code pages the kernel meets: the ANSI code pages of the Windows
// locales and the encodings a code-page detector names. Only stateless
// encodings are listed; a stateful one (ISO-2022, UTF-7) cannot be walked
// one character at a time.
constexpr code_page_name code_page_names[] = {
    {437, "CP437"},        {850, "CP850"},         {866, "CP866"},        {874, "CP874"},        {932, "CP932"},
    {936, "CP936"},        {949, "CP949"},         {950, "CP950"},        {1250, "CP1250"},      {1251, "CP1251"},
    {1252, "CP1252"},      {1253, "CP1253"},       {1254, "CP1254"},      {1255, "CP1255"},      {1256, "CP1256"},
    {1257, "CP1257"},      {1258, "CP1258"},       {10000, "MACINTOSH"},  {20127, "US-ASCII"},   {20866, "KOI8-R"},
    {20932, "EUC-JP"},     {21866, "KOI8-U"},      {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"}, {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"}, {28597, "ISO-8859-7"}, {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"}, {28605, "ISO-8859-15"}, {51932, "EUC-JP"},     {51949, "EUC-KR"},     {54936, "GB18030"},
    {65001, "UTF-8"},
};

constexpr const char* wide_name = "UTF-16LE";

class iconv_handle {
public:
    iconv_handle(const char* to, const char* from) : _cd(iconv_open(to, from)) {}
    ~iconv_handle() {
        if (is_open()) iconv_close(_cd);
    }
    iconv_handle(const iconv_handle&) = delete;
    iconv_handle& operator=(const iconv_handle&) = delete;

    bool is_open() const { return _cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return _cd; }

private:
    iconv_t _cd;
};

// How a conversion writes an input character the target lacks: the text to
// write and the length of the input character at a position (0: the input
// cannot be skipped and the conversion fails).
struct substitution {
    std::string_view text;
    std::size_t (*length)(const char* at, std::size_t left);
};

bool is_high_surrogate(std::uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::uint16_t read_unit(const char* at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(at[0]) | (static_cast<unsigned char>(at[1]) << 8));
}

// The length in bytes of the UTF-16LE character at `at`: a whole surrogate
// pair, else one unit (a lone surrogate included).
std::size_t wide_char_length(const char* at, std::size_t left) {
    if (left < 2) return left;
    if (left >= 4 && is_high_surrogate(read_unit(at)) && is_low_surrogate(read_unit(at + 2))) return 4;
    return 2;
}

// Runs `cd` over `in`, producing at most `max_out` bytes into `out`.
// `in_used` receives the number of input bytes converted.
result run(iconv_t cd, std::string_view in, std::size_t max_out, on_overflow overflow, const substitution* substitute,
           bool& used_substitute, std::string& out, std::size_t& in_used) {
    std::string produced;
    char chunk[4096];
    // iconv takes a non-const input pointer but does not write through it.
    char* in_ptr = const_cast<char*>(in.data());
    std::size_t in_left = in.size();
    used_substitute = false;
    bool overflowed = false;
    while (in_left > 0) {
        const std::size_t room = max_out - produced.size();
        if (room == 0) {
            overflowed = true;
            break;
        }
        const std::size_t window = std::min(sizeof chunk, room);
        char* out_ptr = chunk;
        std::size_t out_left = window;
        const std::size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
        produced.append(chunk, window - out_left);
        if (rc != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) {
            // A full chunk only means another round; a full window at the
            // caller's limit means the next character does not fit.
            if (window == room) {
                overflowed = true;
                break;
            }
            continue;
        }
        if (errno == EILSEQ || errno == EINVAL) {
            const std::size_t skip = substitute ? substitute->length(in_ptr, in_left) : 0;
            if (skip == 0) return {error_no_unicode_translation};
            if (max_out - produced.size() < substitute->text.size()) {
                overflowed = true;
                break;
            }
            produced.append(substitute->text);
            used_substitute = true;
            in_ptr += skip;
            in_left -= skip;
            continue;
        }
        return {error_invalid_parameter};
    }
    if (overflowed && overflow == on_overflow::fail) return {error_insufficient_buffer};
    in_used = in.size() - in_left;
    out = std::move(produced);
    return {};
}

}  // namespace

std::uint32_t ansi_code_page() { return utf8; }

const char* iconv_name(std::uint32_t code_page) {
    if (code_page == ansi || code_page == thread_ansi) code_page = ansi_code_page();
    for (const auto& entry : code_page_names) {
        if (entry.code_page == code_page) return entry.name;
    }
    return nullptr;
}

result multibyte_to_wide(std::uint32_t code_page, std::string_view text, std::u16string& out, std::size_t max_wide,
                         on_overflow overflow, std::size_t* consumed) {
    const char* name = iconv_name(code_page);
    if (name == nullptr) return {error_invalid_parameter};
    std::string bytes;
    std::size_t in_used = 0;
    if (!text.empty()) {
        iconv_handle cd(wide_name, name);
        if (!cd.is_open()) return {error_invalid_parameter};
        const std::size_t max_out = std::min(max_wide, std::numeric_limits<std::size_t>::max() / 2) * 2;
        bool substituted = false;
        const result r = run(cd.get(), text, max_out, overflow, nullptr, substituted, bytes, in_used);
        if (!r) return r;
    }
    std::u16string wide(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<char16_t>(read_unit(&bytes[2 * i]));
    out = std::move(wide);
    if (consumed) *consumed = in_used;
    return {};
}

result wide_to_multibyte(std::uint32_t code_page, std::u16string_view text, std::string& out, std::size_t max_bytes,
                         const char* default_char, on_overflow overflow, bool* used_default) {
    const char* name = iconv_name(code_page);
    if (name == nullptr) return {error_invalid_parameter};
    std::string produced;
    bool substituted = false;
    if (!text.empty()) {
        std::string units(text.size() * 2, '\0');
        for (std::size_t i = 0; i < text.size(); ++i) {
            units[2 * i] = static_cast<char>(text[i] & 0xFF);
            units[2 * i + 1] = static_cast<char>(text[i] >> 8);
        }
        iconv_handle cd(name, wide_name);
        if (!cd.is_open()) return {error_invalid_parameter};
        const substitution substitute{default_char ? std::string_view(default_char) : std::string_view(),
                                      &wide_char_length};
        std::size_t in_used = 0;
        const result r = run(cd.get(), units, max_bytes, overflow, default_char ? &substitute : nullptr, substituted,
                             produced, in_used);
        if (!r) return r;
    }
    out = std::move(produced);
    if (used_default) *used_default = substituted;
    return {};
}

}  // namespace kp_codepage
