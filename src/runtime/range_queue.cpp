#include "runtime/range_queue.h"

#include <algorithm>
#include <utility>

#include "runtime/block_size.h"

namespace {

constexpr std::uint64_t all_ones = range::open_length;

// r with its length cut so that start + length stays within 64 bits; an
// open-ended range stays as it is.
range normalised(const range& r) { return range_to_end_of(r.start, r); }

// True when a ends before b. Of two ranges that both end at all ones, the
// open-ended one ends later, so that a union keeps it open-ended.
bool ends_before(const range& a, const range& b) {
    return a.end() < b.end() || (a.end() == b.end() && !a.is_open_ended() && b.is_open_ended());
}

// Merges like the last pass of a merge sort: the range with the lower start comes next, from a on
// a tie, and either extends the last output range or starts a new one. {[0, 10)} and {[10, 20)}
// give {[0, 20)}, since touching counts as overlapping.
std::vector<range> union_of(const std::vector<range>& a, const std::vector<range>& b) {
    std::vector<range> out;
    out.reserve(a.size() + b.size());
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() || j < b.size()) {
        const range& next = j == b.size() || (i < a.size() && a[i].start <= b[j].start) ? a[i++] : b[j++];
        if (!out.empty() && out.back().end() >= next.start) {
            if (ends_before(out.back(), next)) out.back() = range_to_end_of(out.back().start, next);
        } else {
            out.push_back(next);
        }
    }
    return out;
}

// For each range of a, cursor is the first byte not yet decided. Gaps before the ranges of b are
// emitted and cursor jumps past each of them. With a = [0, 100), [110, 130) and b = [20, 30), [50,
// 120) the result is [0, 20), [30, 50), [120, 130).
std::vector<range> difference_of(const std::vector<range>& a, const std::vector<range>& b) {
    std::vector<range> out;
    out.reserve(a.size() + b.size());  // each range of b splits at most one of a
    std::size_t j = 0;
    for (const range& x : a) {
        std::uint64_t cursor = x.start;
        while (j < b.size() && b[j].end() <= cursor) ++j;
        bool covered = false;
        std::size_t k = j;
        for (; k < b.size() && b[k].start < x.end(); ++k) {
            if (b[k].start > cursor) out.emplace_back(cursor, b[k].start - cursor);
            if (b[k].end() >= x.end()) {
                covered = true;
                break;
            }
            cursor = b[k].end();
        }
        // Here the last range of b, if any, ended before x does, so the rest from cursor is never
        // empty. Taking x's end also keeps an open-ended x open-ended.
        if (!covered) out.push_back(range_to_end_of(cursor, x));
        // b[k] may reach into the next range of a.
        j = k;
    }
    return out;
}

// Steps past whichever range ends first, as nothing later in the other list can overlap it; equal
// ends step both. Two neighbouring overlaps are parted by a gap of a or of b, so the result is
// again normalised without a merge.
std::vector<range> intersection_of(const std::vector<range>& a, const std::vector<range>& b) {
    std::vector<range> out;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        range overlap;
        if (intersect_ranges(a[i], b[j], overlap)) out.push_back(overlap);
        const std::uint64_t end_a = a[i].end();
        const std::uint64_t end_b = b[j].end();
        if (end_a <= end_b) ++i;
        if (end_b <= end_a) ++j;
    }
    return out;
}

// The first stored range that ends after offset.
std::vector<range>::const_iterator first_ending_after(const std::vector<range>& v, std::uint64_t offset) {
    // The binary search relies on the ends rising along with the starts, which holds while the
    // ranges don't overlap.
    return std::partition_point(v.begin(), v.end(), [offset](const range& x) { return x.end() <= offset; });
}

}  // namespace

range_queue::range_queue(const range& r) { assign(r); }

range_queue::range_queue(const std::vector<range>& ranges) {
    std::vector<range> sorted;
    sorted.reserve(ranges.size());
    for (const range& r : ranges) {
        if (!r.empty()) sorted.push_back(normalised(r));
    }
    std::sort(sorted.begin(), sorted.end());
    for (const range& r : sorted) {
        if (!_ranges.empty() && _ranges.back().end() >= r.start) {
            if (ends_before(_ranges.back(), r)) _ranges.back() = range_to_end_of(_ranges.back().start, r);
        } else {
            _ranges.push_back(r);
        }
    }
}

void range_queue::assign(const range& r) {
    _ranges.clear();
    if (!r.empty()) _ranges.push_back(normalised(r));
}

void range_queue::add_range(const range& added) {
    if (added.empty()) return;
    const range r = normalised(added);
    auto first = std::lower_bound(_ranges.begin(), _ranges.end(), r);
    auto last = first;
    std::uint64_t start = r.start;
    // The range whose end the merged range takes.
    range tail = r;
    if (first != _ranges.begin()) {
        const auto before = first - 1;
        if (before->end() >= r.start) {
            if (!ends_before(*before, r)) return;  // already held
            start = before->start;
            first = before;
        }
    }
    // Every following range that starts at or before r's end is absorbed;
    // one that starts exactly at r's end touches it.
    while (last != _ranges.end() && last->start <= r.end()) {
        if (ends_before(tail, *last)) tail = *last;
        ++last;
    }
    const range merged = range_to_end_of(start, tail);
    if (first == last) {
        _ranges.insert(first, merged);
    } else {
        *first = merged;
        _ranges.erase(first + 1, last);
    }
}

// Normalises the list into a queue of its own first, then merges the two in one pass instead of
// shifting the vector for every range.
void range_queue::add_ranges(const std::vector<range>& ranges) { unite(range_queue(ranges)); }

void range_queue::remove_range(const range& removed) {
    if (removed.empty()) return;
    const range r = normalised(removed);
    auto it = std::lower_bound(_ranges.begin(), _ranges.end(), r);
    if (it != _ranges.begin()) {
        const auto before = it - 1;
        if (before->end() > r.start) {
            const range old = *before;
            before->length = r.start - before->start;
            if (old.end() > r.end()) {
                // r lies inside: what follows it stays.
                const range rest = range_to_end_of(r.end(), old);
                if (before->length == 0) {
                    *before = rest;
                } else {
                    _ranges.insert(it, rest);
                }
                return;
            }
            if (before->length == 0) it = _ranges.erase(before);
        }
    }
    auto last = it;
    while (last != _ranges.end() && last->start < r.end()) {
        if (last->end() > r.end()) {
            *last = range_to_end_of(r.end(), *last);
            break;
        }
        ++last;
    }
    _ranges.erase(it, last);
}

std::uint64_t range_queue::total_length() const {
    std::uint64_t sum = 0;
    for (const range& r : _ranges) {
        // Compares against the room left rather than adding first, so the sum can't wrap; it stays
        // at all ones instead.
        if (r.length > all_ones - sum) return all_ones;
        sum += r.length;
    }
    return sum;
}

// Looks only at the last stored range that starts at or before r. Stored ranges never touch, so
// bytes that span two of them include a gap and can't all be held.
bool range_queue::is_contain(const range& tested) const {
    if (tested.length == 0) return true;
    const range r = normalised(tested);
    const auto it = std::upper_bound(_ranges.begin(), _ranges.end(), r.start,
                                     [](std::uint64_t offset, const range& x) { return offset < x.start; });
    return it != _ranges.begin() && (it - 1)->is_contain(r);
}

// it never moves back: the ranges of other are sorted, so one that ends before r also ends before
// all later ones.
bool range_queue::is_contain(const range_queue& other) const {
    auto it = _ranges.begin();
    for (const range& r : other._ranges) {
        while (it != _ranges.end() && it->end() <= r.start) ++it;
        if (it == _ranges.end() || !it->is_contain(r)) return false;
    }
    return true;
}

bool range_queue::is_intersect(const range& r) const {
    range overlap;
    return get_first_intersection(r, overlap);
}

bool range_queue::is_intersect(const range_queue& other) const {
    const std::vector<range>& a = _ranges;
    const std::vector<range>& b = other._ranges;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        // Ends are exclusive, so an end equal to the other's start is no overlap.
        if (a[i].end() <= b[j].start) {
            ++i;
        } else if (b[j].end() <= a[i].start) {
            ++j;
        } else {
            return true;
        }
    }
    return false;
}

// Testing one range is enough: if the first one that ends after r.start doesn't overlap r, the
// later ones start even further on.
bool range_queue::get_first_intersection(const range& r, range& out) const {
    out = range();
    if (r.length == 0) return false;
    const auto it = first_ending_after(_ranges, r.start);
    return it != _ranges.end() && intersect_ranges(*it, normalised(r), out);
}

void range_queue::unite(const range_queue& other) { unite(other, *this); }

// union_of returns a new vector before the assignment, which is why unite can pass *this as out.
void range_queue::unite(const range_queue& other, range_queue& out) const {
    out._ranges = union_of(_ranges, other._ranges);
}

void range_queue::subtract(const range_queue& other) { subtract_to(other, *this); }

void range_queue::subtract_to(const range_queue& other, range_queue& out) const {
    out._ranges = difference_of(_ranges, other._ranges);
}

void range_queue::intersect(const range& r) { intersect_to(r, *this); }

void range_queue::intersect(const range_queue& other) { intersect_to(other, *this); }

void range_queue::intersect_to(const range& r, range_queue& out) const {
    std::vector<range> result;
    if (r.length != 0) {
        const range bound = normalised(r);
        // Each range visited ends after bound's start and starts before bound's end, so the
        // overlap is never empty and the order is kept.
        for (auto it = first_ending_after(_ranges, bound.start); it != _ranges.end() && it->start < bound.end(); ++it) {
            result.push_back(intersect_ranges(*it, bound));
        }
    }
    out._ranges = std::move(result);
}

void range_queue::intersect_to(const range_queue& other, range_queue& out) const {
    out._ranges = intersection_of(_ranges, other._ranges);
}

void range_queue::get_intersection(const range_queue& other, std::vector<range>& out) const {
    out = intersection_of(_ranges, other._ranges);
}

// With M for all ones and a delta of 5, [M - 10, M - 2) becomes [M - 5, M): its end would pass M,
// so 8 bytes shrink to 5. The gaps between ranges stay, so nothing needs merging.
void range_queue::add_offset(std::uint64_t delta) {
    if (delta == 0) return;
    for (std::size_t i = 0; i < _ranges.size(); ++i) {
        range& r = _ranges[i];
        if (r.start >= all_ones - delta) {
            // This range and every later one would start at or past 2^64 - 1.
            _ranges.resize(i);
            return;
        }
        if (!r.is_open_ended()) {
            // The length must be worked out before start moves, as end() depends on both.
            const std::uint64_t end = r.end();
            r.length = (end > all_ones - delta ? all_ones : end + delta) - (r.start + delta);
        }
        r.start += delta;
    }
}

// With a delta of 10, {[0, 5), [8, 20), [30, 40)} becomes {[0, 10), [20, 30)}: the first range is
// dropped, the second loses its bytes below 10 and the third just moves.
void range_queue::sub_offset(std::uint64_t delta) {
    if (delta == 0) return;
    std::size_t dropped = 0;
    for (range& r : _ranges) {
        if (r.start >= delta) {
            r.start -= delta;
        } else if (r.is_open_ended()) {
            r.start = 0;
        } else if (r.end() > delta) {
            r = range(0, r.end() - delta);
        } else {
            ++dropped;  // wholly below delta; only a prefix can be
        }
    }
    _ranges.erase(_ranges.begin(), _ranges.begin() + static_cast<std::ptrdiff_t>(dropped));
}

range get_block_range(std::uint64_t index, std::uint64_t limit, std::uint64_t b) {
    // Checking the index against the last block keeps index * b from overflowing, and the test for
    // limit 0 keeps limit - 1 from wrapping. For limit 25 and b 10, index 2 gives [20, 25) and
    // index 3 gives the empty range at 25.
    if (b == 0 || limit == 0 || index > (limit - 1) / b) return range(limit, 0);
    const std::uint64_t start = index * b;
    const std::uint64_t end = b > limit - start ? limit : start + b;
    return range(start, end - start);
}

bool get_block_index_span(const range& r, std::uint64_t limit, std::uint64_t b, std::uint64_t& first,
                          std::uint64_t& last) {
    if (b == 0) return false;
    const std::uint64_t end = std::min(r.end(), limit);
    if (end <= r.start) return false;
    first = r.start / b;
    last = (end - 1) / b;
    return true;
}

void get_block_indexes(const range& r, std::uint64_t limit, std::uint64_t b, std::vector<std::uint64_t>& out) {
    out.clear();
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (!get_block_index_span(r, limit, b, first, last)) return;
    for (std::uint64_t i = first; i <= last; ++i) out.push_back(i);
}

void split_range_by_block(const range& r, std::uint64_t limit, std::uint64_t b, std::vector<range>& out) {
    out.clear();
    if (b == 0 || r.length == 0 || r.start >= limit) return;
    const std::uint64_t end = r.end();
    // Goes back to the block boundary at or before r.start, so pieces can begin before r. [15, 25)
    // with limit 28 and b 10 gives [10, 20) and [20, 28).
    std::uint64_t piece = r.start - r.start % b;
    while (piece < end && piece < limit) {
        const std::uint64_t piece_end = b > limit - piece ? limit : piece + b;
        out.emplace_back(piece, piece_end - piece);
        piece = piece_end;
    }
}

void split_range_by_aich_block(const range& r, std::vector<range>& out) {
    out.clear();
    const std::uint64_t end = r.end();
    for (std::uint64_t piece = r.start; piece < end;) {
        // n never exceeds what is left, so piece lands exactly on end and the loop stops.
        const std::uint64_t n = std::min(aich_block_size, end - piece);
        out.emplace_back(piece, n);
        piece += n;
    }
}

// Rounds each start up and each end down to a boundary. With b 10 and limit 25, [3, 25) gives [10,
// 25), while [12, 18) gives first 20 and last 10, so nothing is added.
void get_complete_blocks(const range_queue& q, std::uint64_t limit, std::uint64_t b, range_queue& out) {
    range_queue result;
    if (b != 0) {
        for (const range& r : q.ranges()) {
            const std::uint64_t into_block = r.start % b;
            if (into_block != 0 && b - into_block > all_ones - r.start) continue;  // no boundary below 2^64
            const std::uint64_t first = into_block == 0 ? r.start : r.start + (b - into_block);
            const std::uint64_t end = r.end();
            const std::uint64_t last = end >= limit ? limit : end - end % b;
            if (first < last) result.add_range(range(first, last - first));
        }
    }
    // Filled separately and moved at the end, so out may be q itself.
    out = std::move(result);
}
