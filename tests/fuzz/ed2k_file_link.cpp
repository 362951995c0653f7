// Fuzz target for the ed2k file link parser (links from the user, the host
// and the upload list file). Besides not crashing, every link that parses
// names 1 to 2^38 bytes, and writing it and parsing the text again gives
// back the same name, size, hash, AICH root, part hashes and sources (and
// the url source, when it holds no byte of 0x80 or above that would keep
// the next '|' from splitting).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "task/ed2k_file_link.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool is_ascii(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ed2k_file_link link;
    if (!link.parse(text)) return 0;
    check(link.get_file_size() >= 1 && link.get_file_size() <= ed2k_file_link::max_file_size);

    std::uint32_t flags =
        ed2k_file_link::with_aich_hash | ed2k_file_link::with_part_hashes | ed2k_file_link::with_sources;
    if (is_ascii(link.get_url_source())) flags |= ed2k_file_link::with_url_source;
    std::string written;
    check(link.to_string(written, flags));
    ed2k_file_link again;
    check(again.parse(written));
    check(again.get_file_name() == link.get_file_name());
    check(again.get_file_size() == link.get_file_size());
    check(again.get_file_hash() == link.get_file_hash());
    check(again.get_aich_hash() == link.get_aich_hash());
    check(again.get_part_hashes() == link.get_part_hashes());
    check(again.get_sources() == link.get_sources());
    if (flags & ed2k_file_link::with_url_source) check(again.get_url_source() == link.get_url_source());
    return 0;
}
