#include "host/services/range_list.h"

#include <algorithm>
#include <iterator>

namespace kp_host_io {
namespace {

// The highest exclusive end a record may have. The byte at offset 2^64 - 1 can't be held, since
// its end would not fit in 64 bits.
constexpr std::uint64_t last_offset = UINT64_MAX;

std::uint64_t end_of(const range_record& r) { return r.start + r.length; }

// The length of [start, start + length) once cut at 2^64 - 1.
std::uint64_t cut_length(std::uint64_t start, std::uint64_t length) { return std::min(length, last_offset - start); }

// Sorts records by start and merges those that overlap or touch.
std::vector<range_record> normalised(std::vector<range_record> records) {
    // Expects records already clipped, because end_of would wrap on one that runs past the limit.
    std::sort(records.begin(), records.end(),
              [](const range_record& a, const range_record& b) { return a.start < b.start; });
    std::vector<range_record> out;
    out.reserve(records.size());
    for (const range_record& r : records) {
        // The <= also joins records that only touch: [0, 10) and [10, 20) become [0, 20). The
        // larger end is kept because a record can lie inside the one before it, as [10, 20) does
        // in [0, 100).
        if (!out.empty() && r.start <= end_of(out.back())) {
            const std::uint64_t end = std::max(end_of(out.back()), end_of(r));
            out.back().length = end - out.back().start;
        } else {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<range_record> clipped(const range_record* first, std::size_t count) {
    std::vector<range_record> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t length = cut_length(first[i].start, first[i].length);
        // Tested after the cut, so a record that the cut leaves empty is dropped too.
        if (length > 0) out.push_back(range_record{first[i].start, length});
    }
    return out;
}

}  // namespace

range_list::range_list(std::initializer_list<range_record> records)
    : _records(normalised(clipped(records.begin(), records.size()))) {}

range_list range_list::from_records(std::uint32_t count, const range_record* first) {
    range_list out;
    // A null pointer with a count above 0 gives an empty list and is not read.
    if (count > 0 && first != nullptr) out._records = normalised(clipped(first, count));
    return out;
}

void range_list::add(std::uint64_t start, std::uint64_t length) {
    length = cut_length(start, length);
    if (length == 0) return;
    const std::uint64_t end = start + length;
    // Every record from `first` to `last` overlaps or touches the new range.
    auto first = std::partition_point(_records.begin(), _records.end(),
                                      [&](const range_record& r) { return end_of(r) < start; });
    auto last = std::partition_point(first, _records.end(), [&](const range_record& r) { return r.start <= end; });
    if (first == last) {
        _records.insert(first, range_record{start, length});
        return;
    }
    const std::uint64_t merged_start = std::min(start, first->start);
    const std::uint64_t merged_end = std::max(end, end_of(*(last - 1)));
    *first = range_record{merged_start, merged_end - merged_start};
    _records.erase(first + 1, last);
}

void range_list::add(const range_list& other) {
    if (other.empty()) return;
    if (other._records.size() <= 2) {
        for (const range_record& r : other._records) add(r.start, r.length);
        return;
    }
    std::vector<range_record> both;
    both.reserve(_records.size() + other._records.size());
    std::merge(_records.begin(), _records.end(), other._records.begin(), other._records.end(), std::back_inserter(both),
               [](const range_record& a, const range_record& b) { return a.start < b.start; });
    _records = normalised(std::move(both));
}

void range_list::remove(std::uint64_t start, std::uint64_t length) {
    length = cut_length(start, length);
    if (length == 0) return;
    const std::uint64_t end = start + length;
    // Every record from `first` to `last` shares a byte with the range.
    auto first = std::partition_point(_records.begin(), _records.end(),
                                      [&](const range_record& r) { return end_of(r) <= start; });
    auto last = std::partition_point(first, _records.end(), [&](const range_record& r) { return r.start < end; });
    if (first == last) return;
    range_record pieces[2];
    std::size_t kept = 0;
    if (first->start < start) pieces[kept++] = range_record{first->start, start - first->start};
    const std::uint64_t last_end = end_of(*(last - 1));
    if (last_end > end) pieces[kept++] = range_record{end, last_end - end};
    const auto at = _records.erase(first, last);
    _records.insert(at, pieces, pieces + kept);
}

void range_list::remove(const range_list& other) {
    if (other.empty() || empty()) return;
    if (other._records.size() <= 2) {
        for (const range_record& r : other._records) remove(r.start, r.length);
        return;
    }
    std::vector<range_record> out;
    out.reserve(_records.size() + other._records.size());
    std::size_t j = 0;
    for (const range_record& r : _records) {
        // `start` is the first byte of this record not yet decided; it moves past each hole, and
        // the bytes skipped on the way are kept. Take [0, 10) and [20, 30) less [5, 25), [28, 29)
        // and [40, 50). The first record leaves [0, 5). The second begins inside the same hole, so
        // it leaves [25, 28) and [29, 30).
        std::uint64_t start = r.start;
        const std::uint64_t end = end_of(r);
        while (j < other._records.size() && end_of(other._records[j]) <= start) ++j;
        std::size_t k = j;
        while (start < end && k < other._records.size() && other._records[k].start < end) {
            const range_record& hole = other._records[k];
            if (hole.start > start) out.push_back(range_record{start, hole.start - start});
            start = std::max(start, end_of(hole));
            if (end_of(hole) > end) break;  // the hole goes on into the next record
            ++k;
        }
        if (start < end) out.push_back(range_record{start, end - start});
        // Holes before k end within this record, so they can't reach a later one. A hole that runs
        // past the record's end is left at k and looked at again.
        j = k;
    }
    _records = std::move(out);
}

void range_list::cut_at(std::uint64_t end) {
    // An end of 2^64 - 1 has nothing above it to remove; an end of 0 empties the list.
    if (end < last_offset) remove(end, last_offset - end);
}

range_list range_list::intersection(const range_list& other) const {
    range_list out;
    // A few ranges against many (a pipe's assignment against the needed
    // bytes): each of the few finds its place among the many by a binary
    // search instead of a walk over all of them.
    const range_list& few = _records.size() <= other._records.size() ? *this : other;
    const range_list& many = &few == this ? other : *this;
    if (few._records.size() * 16 < many._records.size()) {
        for (const range_record& r : few._records) {
            const range_list part = many.slice(r.start, end_of(r));
            out._records.insert(out._records.end(), part._records.begin(), part._records.end());
        }
        return out;
    }
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < _records.size() && j < other._records.size()) {
        const range_record& a = _records[i];
        const range_record& b = other._records[j];
        const std::uint64_t start = std::max(a.start, b.start);
        const std::uint64_t end = std::min(end_of(a), end_of(b));
        if (start < end) out._records.push_back(range_record{start, end - start});
        if (end_of(a) < end_of(b)) {
            ++i;
        } else {
            ++j;
        }
    }
    return out;
}

range_list range_list::slice(std::uint64_t start, std::uint64_t end) const {
    range_list out;
    if (start >= end) return out;
    // Finds the first record reaching past `start`; only the outermost records can need trimming.
    // The slice [5, 25) of [0, 10) and [20, 30) is [5, 10) and [20, 25).
    auto it = std::partition_point(_records.begin(), _records.end(),
                                   [&](const range_record& r) { return end_of(r) <= start; });
    for (; it != _records.end() && it->start < end; ++it) {
        const std::uint64_t s = std::max(it->start, start);
        const std::uint64_t e = std::min(end_of(*it), end);
        out._records.push_back(range_record{s, e - s});
    }
    return out;
}

std::uint64_t range_list::total() const {
    std::uint64_t sum = 0;
    // Can't overflow: the records are disjoint and lie below 2^64 - 1.
    for (const range_record& r : _records) sum += r.length;
    return sum;
}

bool range_list::contains(std::uint64_t start, std::uint64_t length) const {
    if (length == 0) return true;
    // A range past the limit is answered here, so start + length below can't wrap.
    if (length > last_offset - start) return false;
    auto it = std::partition_point(_records.begin(), _records.end(),
                                   [&](const range_record& r) { return end_of(r) <= start; });
    // One record is enough to check, because touching records are merged and a covered range can't
    // be split over two.
    return it != _records.end() && it->start <= start && end_of(*it) >= start + length;
}

bool range_list::overlaps(std::uint64_t start, std::uint64_t length) const {
    length = cut_length(start, length);
    if (length == 0) return false;
    auto it = std::partition_point(_records.begin(), _records.end(),
                                   [&](const range_record& r) { return end_of(r) <= start; });
    return it != _records.end() && it->start < start + length;
}

bool operator==(const range_list& a, const range_list& b) {
    return std::equal(
        a._records.begin(), a._records.end(), b._records.begin(), b._records.end(),
        [](const range_record& x, const range_record& y) { return x.start == y.start && x.length == y.length; });
}

}  // namespace kp_host_io
