// counted_string: the (length, characters) form in which a string crosses the
// host boundary. The characters need no terminator; an empty string passes a
// pointer to an empty literal, never null, so the other side may always read
// through the pointer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct counted_string {
    std::uint32_t length = 0;
    const char* characters = "";

    counted_string() = default;
    counted_string(std::uint32_t count, const char* text) : length(count), characters(text) {
        if (characters == nullptr || length == 0) {
            length = 0;
            characters = "";
        }
    }
    // Refers to the text of `text`, which must outlive the call it is used in.
    // A text longer than the 32-bit length can say is cut at that length.
    counted_string(std::string_view text)  // NOLINT: implicit by design
        : counted_string(text.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(text.size()), text.data()) {
    }
    counted_string(const std::string& text) : counted_string(std::string_view(text)) {}  // NOLINT
    counted_string(const char* text)
        : counted_string(text == nullptr ? std::string_view() : std::string_view(text)) {}  // NOLINT

    std::string_view view() const { return std::string_view(characters, length); }
};
