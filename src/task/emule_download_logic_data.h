// The data side of a download logic that stands apart from peers: the check
// a received block passes before anything counts it, and the book of
// corrupt ranges that the range dispatcher reads.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/range.h"
#include "runtime/range_queue.h"

// Why a received block is refused.
enum class data_block_verdict {
    accepted,
    // No bytes.
    empty,
    // start + length passes 2^64.
    overflowing_end,
    // The block ends past the file's size (or the size is not known).
    past_end,
    // The block is not inside what the peer's pipe requested.
    not_requested,
};

// A block [start, start + length) from a peer is taken only when it lies
// inside the file and inside the ranges its pipe requested and has not
// received yet. Anything else is dropped before it is written or counted.
data_block_verdict check_data_block(std::uint64_t start, std::uint64_t length, std::uint64_t file_size,
                                    const range_queue& requested);
// The first checks of check_data_block alone: the block is not empty and
// lies inside the file (accepted, empty, overflowing_end or past_end).
data_block_verdict check_block_in_file(std::uint64_t start, std::uint64_t length, std::uint64_t file_size);

// The ranges found corrupt, each with the resource ids blamed for it, and
// the order in which the ranges were first reported.
class corrupt_range_book {
public:
    // Records `r`; when exactly one id is given it is blamed for the range.
    // True when the range is new to the book.
    bool add(const range& r, const std::vector<std::string>& resource_ids);
    // Every recorded range that `verified` contains leaves the book.
    void remove_covered(const range& verified);
    // True unless the range has a record that blames `resource_id`.
    bool is_resource_clear(const range& r, const std::string& resource_id) const;
    // The recorded ranges in the order they were first reported.
    const std::vector<range>& ranges() const { return _order; }
    void clear();

private:
    std::map<range, std::set<std::string>> _records;
    std::vector<range> _order;
};
