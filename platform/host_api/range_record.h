// range_record: one byte range of a file as it crosses the host boundary.
//
// A range array is a 32-bit count and a pointer to that many records, sorted
// by start, disjoint and merged (no two records overlap or touch). An empty
// array is count 0 with a null pointer; a receiver treats count 0 as empty
// whatever the pointer. The sender's storage is valid only for the duration
// of the call that hands it over: a receiver that keeps the ranges copies
// them before it returns.
#pragma once

#include <cstddef>
#include <cstdint>

struct range_record {
    std::uint64_t start;
    std::uint64_t length;
};
static_assert(sizeof(range_record) == 16);
static_assert(offsetof(range_record, start) == 0);
static_assert(offsetof(range_record, length) == 8);

// True when (count, first) is a well-formed range array: count 0, or a
// non-null pointer to records whose lengths are not 0, whose ends (start +
// length) stay below 2^64, and each of which starts after the end of the one
// before it. A receiver that cannot trust its sender checks an array with
// this before it uses it.
inline bool is_well_formed_range_array(std::uint32_t count, const range_record* first) {
    if (count == 0) return true;
    if (first == nullptr) return false;
    std::uint64_t previous_end = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const range_record& r = first[i];
        if (r.length == 0) return false;
        if (r.start > UINT64_MAX - r.length) return false;
        if (i > 0 && r.start <= previous_end) return false;
        previous_end = r.start + r.length;
    }
    return true;
}
