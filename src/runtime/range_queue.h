// A normalised set of byte ranges, and the block utilities that cut ranges
// along fixed block sizes.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/range.h"

// After every operation the stored ranges are sorted by start, every one is
// non-empty, no two overlap or touch (the end of one is strictly below the
// start of the next), and every one is either open-ended or has
// start + length within 64 bits (a longer length is cut at all ones).
class range_queue {
public:
    range_queue() = default;
    range_queue(const range_queue&) = default;
    range_queue(range_queue&&) noexcept = default;
    // An empty range gives an empty queue.
    explicit range_queue(const range& r);
    // Sorted, then merged: a range that overlaps or touches the previous one
    // extends it. Empty ranges are dropped.
    explicit range_queue(const std::vector<range>& ranges);
    virtual ~range_queue() = default;

    range_queue& operator=(const range_queue&) = default;
    range_queue& operator=(range_queue&&) noexcept = default;

    const std::vector<range>& ranges() const { return _ranges; }
    bool empty() const { return _ranges.empty(); }

    void clear() { _ranges.clear(); }
    // The content becomes r alone.
    void assign(const range& r);

    // Adds the bytes of r, merging what it overlaps or touches.
    void add_range(const range& r);
    void add_ranges(const std::vector<range>& ranges);
    // Takes the bytes of r out, splitting a stored range when r lies inside it.
    void remove_range(const range& r);

    // The sum of all lengths; all ones when an open-ended range is held.
    std::uint64_t total_length() const;

    friend bool operator==(const range_queue& a, const range_queue& b) { return a._ranges == b._ranges; }

    // Every byte of the argument lies inside this queue (true for an empty
    // argument).
    bool is_contain(const range& r) const;
    bool is_contain(const range_queue& other) const;
    // Some byte of the argument lies inside this queue.
    bool is_intersect(const range& r) const;
    bool is_intersect(const range_queue& other) const;
    // The overlap of r with the first stored range that overlaps it; false
    // (and out (0, 0)) when none does.
    bool get_first_intersection(const range& r, range& out) const;

    // This becomes the union; the second form writes it into out.
    void unite(const range_queue& other);
    void unite(const range_queue& other, range_queue& out) const;
    // This becomes this minus other; the second form writes it into out.
    void subtract(const range_queue& other);
    void subtract_to(const range_queue& other, range_queue& out) const;
    // This becomes its overlap with the argument; the _to forms write it into
    // out and get_intersection into a plain vector.
    void intersect(const range& r);
    void intersect(const range_queue& other);
    void intersect_to(const range& r, range_queue& out) const;
    void intersect_to(const range_queue& other, range_queue& out) const;
    void get_intersection(const range_queue& other, std::vector<range>& out) const;

    // Move every range up or down by delta, lengths unchanged. Bytes that
    // would leave the 64-bit offsets (above all ones, below 0) are cut off;
    // an open-ended range stays open-ended.
    void add_offset(std::uint64_t delta);
    void sub_offset(std::uint64_t delta);

private:
    std::vector<range> _ranges;
};

// Block utilities. b is the block size (a block size of 0 gives empty
// results) and limit the file size.

// Block i: [i * b, min(i * b + b, limit)); an empty range at limit for a
// block at or past the limit.
range get_block_range(std::uint64_t index, std::uint64_t limit, std::uint64_t b);

// The indexes of the blocks that r touches below limit, in order; none for
// an empty range or one that starts at or past limit. out is cleared first.
void get_block_indexes(const range& r, std::uint64_t limit, std::uint64_t b, std::vector<std::uint64_t>& out);
// The same indexes as a span, first to last (both included), without a list;
// false when there is none.
bool get_block_index_span(const range& r, std::uint64_t limit, std::uint64_t b, std::uint64_t& first,
                          std::uint64_t& last);

// The whole blocks that r touches below limit, the last cut at limit, in
// order (the pieces touch, so they are a list rather than a queue); none for
// an empty range or one that starts at or past limit. out is cleared first.
void split_range_by_block(const range& r, std::uint64_t limit, std::uint64_t b, std::vector<range>& out);

// r cut from its own start into pieces of one AICH block, the last shorter.
// out is cleared first.
void split_range_by_aich_block(const range& r, std::vector<range>& out);

// The bytes of q that form whole blocks: each range of q narrowed to the
// block boundaries inside it, where a range that reaches limit keeps the
// shorter last block up to limit. out is cleared first.
void get_complete_blocks(const range_queue& q, std::uint64_t limit, std::uint64_t b, range_queue& out);
