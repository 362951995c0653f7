/*
 * Writes and reads ed2k links, leaving the basic link to the kernel and handling the optional
 * parts here. write_file_link has MakeFileLink produce the text, then puts the AICH root and any
 * part hashes before its closing slash. read_file_link first needs ParseFileLink to accept the
 * text, then cuts it up itself to collect part hashes and sources.
 */
#include "host/file_link.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "host/kernel_session.h"
#include "platform/host_api/travik.h"

namespace {

// RFC 4648 Base32 without padding: 20 bytes become 32 characters.
std::string base32_text(const std::uint8_t* data, std::size_t size) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string text;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Old bits may shift out at the top: at most 4 are pending before a byte is added, so only
        // the low 12 matter. The byte 0xFF gives 31, '7', and leaves three bits, which are padded
        // below to 28, '4'.
        bits = (bits << 8) | data[i];
        count += 8;
        while (count >= 5) {
            count -= 5;
            text += alphabet[(bits >> count) & 31];
        }
    }
    if (count > 0) text += alphabet[(bits << (5 - count)) & 31];
    return text;
}

// `word` must be in lower case, as only `text` is folded.
bool starts_with_no_case(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
    return true;
}

// The pieces of `text` between the separators, as the kernel cuts a link
// (nothing after a separator at the end).
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        // Without a further separator `end` is the whole length, and the second min keeps the
        // removal within the text. "a||b" gives an empty middle piece. The pieces point into
        // `text`, which must outlive them.
        const std::size_t end = std::min(text.find(separator), text.size());
        pieces.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return pieces;
}

std::string upper_case(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string part_hashes_text(const std::vector<md4_hash>& hashes) {
    std::string text;
    for (const md4_hash& hash : hashes) {
        if (!text.empty()) text += ':';
        text += hash_text(hash.data());
    }
    return text;
}

bool write_file_link(ITravik& travik, const std::string& name, const file_hashes& hashes, std::string& link,
                     std::string& error) {
    emule_file_record record{};
    record.file_size = hashes.size;
    // The name must leave at least one zero byte of the cleared record behind it, and a zero
    // inside it would end it early.
    if (name.size() >= sizeof(record.file_name) || name.find('\0') != std::string::npos) {
        error = "the name '" + name + "' is too long for an ed2k link";
        return false;
    }
    std::memcpy(record.file_name, name.data(), name.size());
    std::memcpy(record.file_hash, hashes.file_hash.data(), sizeof(record.file_hash));
    host_text_setter text;
    const HRESULT hr = travik.MakeFileLink(record, &text);
    // The edit below relies on this ending; the length test keeps size() - 2 from wrapping.
    if (FAILED(hr) || text.text().size() < 2 || text.text().compare(text.text().size() - 2, 2, "|/") != 0) {
        error = "the kernel wrote no link for '" + name + "' (result " + std::to_string(hr) + ")";
        return false;
    }
    link = text.text();
    link.pop_back();
    // The root is written whatever its value, so `hashes` must come from a call that computes it,
    // not from hash_file_ed2k. The link "...|HASH|/" becomes "...|HASH|h=ROOT|p=A:B|/".
    link += "h=" + base32_text(hashes.aich_root.data(), hashes.aich_root.size()) + "|";
    if (!hashes.part_hashes.empty()) link += "p=" + part_hashes_text(hashes.part_hashes) + "|";
    link += '/';
    return true;
}

bool read_file_link(ITravik& travik, const std::string& text, file_link& out) {
    emule_file_record record{};
    // `out` is left untouched when the link is refused.
    if (travik.ParseFileLink(static_cast<std::uint32_t>(text.size()), text.data(), &record) != S_OK) return false;
    out = file_link{};
    out.name = record_field_text(record.file_name, sizeof(record.file_name));
    out.size = record.file_size;
    std::memcpy(out.file_hash.data(), record.file_hash, out.file_hash.size());

    // The kernel has checked the link; this reads the parts behind the
    // hash. A link without '|' has its separators written as "%7C".
    std::string separated = text;
    if (separated.find('|') == std::string::npos) {
        for (std::size_t at = separated.find("%7C"); at != std::string::npos; at = separated.find("%7C", at))
            separated.replace(at, 3, "|");
    }
    const std::vector<std::string_view> parts = split(separated, '|');
    // Past "ed2k://", "file", the name, the size and the hash.
    constexpr std::size_t first_optional_part = 5;
    for (std::size_t i = first_optional_part; i < parts.size(); ++i) {
        if (starts_with_no_case(parts[i], "p=")) {
            out.part_hashes = upper_case(parts[i].substr(2));
        } else if (starts_with_no_case(parts[i], "sources,")) {
            for (const std::string_view source : split(parts[i].substr(8), ',')) out.sources.emplace_back(source);
        }
    }
    return true;
}
