// One contiguous stretch of bytes of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// A range covers the bytes [start, end()). A length with all 64 bits set
// means open-ended: the range runs to the end of the file. The layout (u64
// start, u64 length) is the record that range arrays hand to the host.
struct range {
    // The length of an open-ended range.
    static constexpr std::uint64_t open_length = ~std::uint64_t{0};

    std::uint64_t start = 0;
    std::uint64_t length = 0;

    constexpr range() = default;
    constexpr range(std::uint64_t start_offset, std::uint64_t byte_count) : start(start_offset), length(byte_count) {}

    // start + length, saturating at all ones: an open-ended range, and any
    // range whose sum would pass 2^64, ends at all ones instead of wrapping.
    constexpr std::uint64_t end() const { return length > open_length - start ? open_length : start + length; }

    constexpr void set_length(std::uint64_t byte_count) { length = byte_count; }

    constexpr bool is_open_ended() const { return length == open_length; }
    constexpr bool empty() const { return end() == start; }

    // True when other lies inside this range.
    constexpr bool is_contain(const range& other) const { return other.start >= start && other.end() <= end(); }

    friend constexpr bool operator==(const range& a, const range& b) {
        return a.start == b.start && a.length == b.length;
    }
    // By start, then by length.
    friend constexpr bool operator<(const range& a, const range& b) {
        return a.start != b.start ? a.start < b.start : a.length < b.length;
    }
};

static_assert(sizeof(range) == 16);
static_assert(std::is_standard_layout_v<range> && std::is_trivially_copyable_v<range>);
static_assert(offsetof(range, start) == 0 && offsetof(range, length) == 8);

// The range from start to the end of tail: open-ended when tail is, else
// ending where tail ends. Empty when start is at or past that end.
constexpr range range_to_end_of(std::uint64_t start, const range& tail) {
    const std::uint64_t end = tail.end();
    if (start >= end) return range(start, 0);
    return range(start, tail.is_open_ended() ? range::open_length : end - start);
}

// The overlap of a and b, or (0, 0) when they share no byte. Where both end
// at all ones the overlap is open-ended only when both are.
range intersect_ranges(const range& a, const range& b);

// The same, reporting whether there is an overlap; out is (0, 0) when not.
bool intersect_ranges(const range& a, const range& b, range& out);
