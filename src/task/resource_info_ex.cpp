/*
 * Keeps the resources in a vector that only grows, so an index from add_resource stays valid for
 * the table's life. add_bytes updates the running totals together with the entry, which spares the
 * total getters a walk through the table.
 */
#include "task/resource_info_ex.h"

// The mutex is not owned and must outlive the table.
resource_info_ex::resource_info_ex(mutex* lock) : _lock(lock) {}

int resource_info_ex::add_resource(const std::string& url) {
    guard hold(_lock);
    resource_info_entry entry;
    entry.url = url;
    _entries.push_back(std::move(entry));
    _count = static_cast<int>(_entries.size());
    return _count - 1;
}

int resource_info_ex::find_by_url(const std::string& url) const {
    guard hold(_lock);
    for (std::size_t i = 0; i < _entries.size(); ++i) {
        if (_entries[i].url == url) return static_cast<int>(i);
    }
    return -1;
}

void resource_info_ex::set_state(int index, std::uint32_t state) {
    guard hold(_lock);
    if (valid(index)) _entries[static_cast<std::size_t>(index)].state = state;
}

void resource_info_ex::add_bytes(int index, std::uint64_t first, std::uint64_t second) {
    guard hold(_lock);
    if (!valid(index)) return;
    resource_info_entry& entry = _entries[static_cast<std::size_t>(index)];
    entry.first_bytes += first;
    entry.second_bytes += second;
    _total_1 += first;
    _total_3 += second;
    // Only the first letter is tested, and an empty url is ruled out before it is read.
    if (!entry.url.empty() && entry.url[0] == 'b') {
        _total_4 += second;
        _total_2 += first;
    }
}

// Returns a copy because another thread may append once the lock is released, and the vector could
// then move its entries.
resource_info_entry resource_info_ex::get_entry(int index) const {
    guard hold(_lock);
    if (valid(index)) return _entries[static_cast<std::size_t>(index)];
    resource_info_entry unknown;
    unknown.url = "unknown";
    return unknown;
}

void resource_info_ex::get_byte_totals(std::uint64_t& first, std::uint64_t& second) const {
    guard hold(_lock);
    first = _total_1;
    second = _total_3;
}

void resource_info_ex::get_b_totals(std::uint64_t& first, std::uint64_t& second) const {
    guard hold(_lock);
    first = _total_2;
    second = _total_4;
}

int resource_info_ex::count() const {
    guard hold(_lock);
    return _count;
}
