// byte_range_set: a set of byte offsets of one file, held as sorted,
// disjoint and merged ranges. The file I/O system keeps with it, per file,
// which bytes are readable at once, which are being loaded and which each
// queued write still covers.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/host_api/range_record.h"

namespace kp_host_io {

class byte_range_set {
public:
    // Every range is (start, length) with start + length at most 2^64 - 1;
    // a range of length 0 changes nothing and is in every set.
    void add(std::uint64_t start, std::uint64_t length);
    void add(const byte_range_set& other);
    void remove(std::uint64_t start, std::uint64_t length);
    void remove(const byte_range_set& other);
    // Keeps only the bytes inside (start, length).
    void keep_within(std::uint64_t start, std::uint64_t length);
    void clear() { _ranges.clear(); }

    bool empty() const { return _ranges.empty(); }
    // True when every byte of the range is in the set.
    bool contains(std::uint64_t start, std::uint64_t length) const;
    // True when some byte of the range is in the set.
    bool overlaps(std::uint64_t start, std::uint64_t length) const;
    bool overlaps(const byte_range_set& other) const;
    // The ranges, sorted by start, as they cross the host boundary.
    std::vector<range_record> records() const;

    bool operator==(const byte_range_set&) const = default;

private:
    // start -> end (exclusive); no two entries overlap or touch.
    std::map<std::uint64_t, std::uint64_t> _ranges;
};

}  // namespace kp_host_io
