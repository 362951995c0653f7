/*
 * Edits and queries a set of byte ranges kept in an ordered map from start to exclusive end. An
 * edit finds the first entry it could affect, erases the affected entries and puts back what
 * should remain, so the map stays sorted, disjoint and merged. The queries rely on this and look
 * at no more than two neighbouring entries per range.
 */
#include "host/services/byte_range_set.h"

#include <algorithm>
#include <iterator>

namespace kp_host_io {

void byte_range_set::add(std::uint64_t start, std::uint64_t length) {
    if (length == 0) return;
    std::uint64_t end = start + length;
    // The first entry that ends at or after `start` may touch the new range.
    auto it = _ranges.upper_bound(start);
    if (it != _ranges.begin()) {
        auto before = std::prev(it);
        if (before->second >= start) it = before;
    }
    // Ranges that only touch are merged too: with [0, 10) and [20, 30) stored, adding start 10,
    // length 10 absorbs both and stores [0, 30).
    while (it != _ranges.end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        it = _ranges.erase(it);
    }
    _ranges.emplace(start, end);
}

void byte_range_set::add(const byte_range_set& other) {
    for (const auto& [start, end] : other._ranges) add(start, end - start);
}

void byte_range_set::remove(std::uint64_t start, std::uint64_t length) {
    if (length == 0) return;
    const std::uint64_t end = start + length;
    auto it = _ranges.upper_bound(start);
    if (it != _ranges.begin()) {
        auto before = std::prev(it);
        // Strictly greater, unlike in add: an entry that ends exactly at `start` shares no byte
        // with the removed range.
        if (before->second > start) it = before;
    }
    while (it != _ranges.end() && it->first < end) {
        const std::uint64_t s = it->first;
        const std::uint64_t e = it->second;
        it = _ranges.erase(it);
        // What sticks out on either side goes back: removing [5, 15) from [0, 20) leaves [0, 5)
        // and [15, 20).
        if (s < start) _ranges.emplace(s, start);
        if (e > end) {
            _ranges.emplace(end, e);
            break;
        }
    }
}

void byte_range_set::remove(const byte_range_set& other) {
    for (const auto& [start, end] : other._ranges) remove(start, end - start);
}

// A length of 0 empties the set, since the two removals then meet at `start`.
void byte_range_set::keep_within(std::uint64_t start, std::uint64_t length) {
    const std::uint64_t end = start + length;
    if (start > 0) remove(0, start);
    if (end < UINT64_MAX) remove(end, UINT64_MAX - end);
}

bool byte_range_set::contains(std::uint64_t start, std::uint64_t length) const {
    if (length == 0) return true;
    auto it = _ranges.upper_bound(start);
    if (it == _ranges.begin()) return false;
    --it;
    // One entry is enough to check, because a gap separates it from the next one.
    return start + length <= it->second;  // it starts at or before `start`
}

bool byte_range_set::overlaps(std::uint64_t start, std::uint64_t length) const {
    if (length == 0) return false;
    const std::uint64_t end = start + length;
    auto it = _ranges.upper_bound(start);
    if (it != _ranges.begin() && std::prev(it)->second > start) return true;
    return it != _ranges.end() && it->first < end;
}

bool byte_range_set::overlaps(const byte_range_set& other) const {
    for (const auto& [start, end] : other._ranges) {
        if (overlaps(start, end - start)) return true;
    }
    return false;
}

std::vector<range_record> byte_range_set::records() const {
    std::vector<range_record> out;
    out.reserve(_ranges.size());
    for (const auto& [start, end] : _ranges) out.push_back(range_record{start, end - start});
    return out;
}

}  // namespace kp_host_io
