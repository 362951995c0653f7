// range_list: a set of byte offsets of one file as a sorted vector of
// ranges. The range dispatcher plans its assignments with it; the file I/O
// system keeps with it, per file, which bytes are readable at once, which are
// being loaded and which each queued write still covers. It answers what the
// dispatcher asks many times per round (the bytes inside a window, the
// overlap of two sets, the difference) in time linear in the ranges involved,
// and hands its records across the host boundary as a range array without a
// copy.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "platform/host_api/range_record.h"

namespace kp_host_io {

class range_list {
public:
    range_list() = default;
    // The bytes of the given records, in any order, overlapping or touching;
    // empty records are dropped and a record that would end past 2^64 - 1 is
    // cut there.
    range_list(std::initializer_list<range_record> records);
    static range_list from_records(std::uint32_t count, const range_record* first);

    void add(std::uint64_t start, std::uint64_t length);
    void add(const range_list& other);
    void remove(std::uint64_t start, std::uint64_t length);
    void remove(const range_list& other);
    // Keeps only the bytes below `end`.
    void cut_at(std::uint64_t end);
    void clear() { _records.clear(); }

    // The bytes in both sets.
    range_list intersection(const range_list& other) const;
    // The bytes of this set inside [start, end).
    range_list slice(std::uint64_t start, std::uint64_t end) const;

    bool empty() const { return _records.empty(); }
    std::uint64_t total() const;
    // True when every byte of [start, start + length) is in the set (true
    // for length 0).
    bool contains(std::uint64_t start, std::uint64_t length) const;
    // True when some byte of [start, start + length) is in the set.
    bool overlaps(std::uint64_t start, std::uint64_t length) const;

    // Sorted by start, none empty, no two overlapping or touching, each
    // ending at most at 2^64 - 1: a well-formed range array.
    const std::vector<range_record>& records() const { return _records; }
    std::uint32_t count() const { return static_cast<std::uint32_t>(_records.size()); }
    // The array's pointer: null for an empty set.
    const range_record* data() const { return _records.empty() ? nullptr : _records.data(); }

    friend bool operator==(const range_list& a, const range_list& b);

private:
    std::vector<range_record> _records;
};

}  // namespace kp_host_io
