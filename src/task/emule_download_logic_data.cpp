/*
 * Checks received blocks by size and position before asking about requested ranges, and keeps
 * corrupt ranges in a map for blame and a vector for report order, changed together.
 */
#include "task/emule_download_logic_data.h"

#include <algorithm>

data_block_verdict check_block_in_file(std::uint64_t start, std::uint64_t length, std::uint64_t file_size) {
    if (length == 0) return data_block_verdict::empty;
    // Subtracting avoids a wrapped sum, which the next check relies on. In a 100-byte file, start
    // 90 with length 10 passes; length 11 is past_end.
    if (length > range::open_length - start) return data_block_verdict::overflowing_end;
    if (start + length > file_size) return data_block_verdict::past_end;
    return data_block_verdict::accepted;
}

data_block_verdict check_data_block(std::uint64_t start, std::uint64_t length, std::uint64_t file_size,
                                    const range_queue& requested) {
    const data_block_verdict in_file = check_block_in_file(start, length, file_size);
    if (in_file != data_block_verdict::accepted) return in_file;
    if (!requested.is_contain(range(start, length))) return data_block_verdict::not_requested;
    return data_block_verdict::accepted;
}

bool corrupt_range_book::add(const range& r, const std::vector<std::string>& resource_ids) {
    // A repeated range keeps its place and earlier blame: reports naming {A}, {A, B}, then {B}
    // leave A and B blamed.
    auto [at, created] = _records.try_emplace(r);
    if (created) _order.push_back(r);
    if (resource_ids.size() == 1) at->second.insert(resource_ids.front());
    return created;
}

void corrupt_range_book::remove_covered(const range& verified) {
    for (auto at = _records.begin(); at != _records.end();) {
        // A range verified only in part stays recorded whole.
        if (verified.is_contain(at->first)) {
            const range gone = at->first;
            _order.erase(std::remove(_order.begin(), _order.end(), gone), _order.end());
            // erase returns the next entry, so this branch must not advance.
            at = _records.erase(at);
        } else {
            ++at;
        }
    }
}

bool corrupt_range_book::is_resource_clear(const range& r, const std::string& resource_id) const {
    auto at = _records.find(r);
    return at == _records.end() || at->second.count(resource_id) == 0;
}

void corrupt_range_book::clear() {
    _records.clear();
    _order.clear();
}
