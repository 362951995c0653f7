// Fuzz target for the text codecs that read outside bytes (link parts, peer
// names, stored identities): the hexadecimal, Base64, Base32 and percent
// decoders, the UTF-8 walk and validation, and url_encode in the code pages
// a detector names. Besides not crashing, every walk must end within one
// step per byte and cover exactly the text, decoded hexadecimal must encode
// back to the same digits, and decoded Base64 to text of the same length.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base32.h"
#include "runtime/base64.h"
#include "runtime/character_iterator.h"
#include "runtime/hex_codec.h"
#include "runtime/string_utility.h"
#include "runtime/url_codec.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void walk_utf8(std::string_view text) {
    utf_8_decoder decoder(text);
    std::size_t steps = 0;
    std::size_t covered = 0;
    while (!decoder.at_end()) {
        const std::size_t length = decoder.next();
        check(length > 0);
        covered += length;
        check(++steps <= text.size());
    }
    check(covered == text.size());
    check(decoder.next() == 0);
    try {
        const std::size_t characters = decoder.count();
        check(decoder.is_valid() && characters <= text.size());
    } catch (const std::exception&) {
        check(!decoder.is_valid());
    }
    char buffer[64];
    try {
        decoder.to_ansi(buffer, sizeof buffer);
    } catch (const std::exception&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint32_t code_pages[] = {65001, 936, 950, 1252, 932, 0};
    const std::uint32_t code_page = code_pages[data[0] % std::size(code_pages)];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    walk_utf8(text);

    std::string bytes;
    if (hex_to_bytes(text, bytes)) {
        std::string upper(text);
        to_upper_ascii(upper);
        check(bytes_to_hex(bytes) == upper);
    }
    std::uint8_t buffer[32];
    hex_to_buffer(buffer, sizeof buffer, text);

    if (base64_decode(text, bytes)) check(base64_encode(bytes).size() == text.size());
    if (base32_decode(text, bytes)) check(bytes.size() == text.size() * 5 / 8);

    percent_decode(text);
    url_encode(text, code_page);

    std::vector<std::string> pieces;
    split_string(text, '|', pieces);
    return 0;
}
