// resource_info_ex: a task's table of host-visible resources (its peers and
// sub-task sources, by url) with their byte counters, read by host threads.
// Every operation runs under the owner's mutex (given at construction; null
// for a table used on one thread only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/mutex.h"

struct resource_info_entry {
    std::uint32_t state = 0;
    std::string url;
    // Bytes counted in the first and the second counter.
    std::uint64_t first_bytes = 0;
    std::uint64_t second_bytes = 0;
    std::uint32_t value = 0;
    std::uint32_t value_b = 0;
    std::uint32_t value_c = 0;
};

class resource_info_ex {
public:
    explicit resource_info_ex(mutex* lock);
    virtual ~resource_info_ex() = default;
    resource_info_ex(const resource_info_ex&) = delete;
    resource_info_ex& operator=(const resource_info_ex&) = delete;

    // Appends an entry (url, zeros); its index.
    int add_resource(const std::string& url);
    // The index of the first entry with an equal url; -1 when none.
    int find_by_url(const std::string& url) const;
    // Nothing for an index outside the table.
    void set_state(int index, std::uint32_t state);
    // The entry's counters grow by first and second, and so do totals 1 and
    // 3; for an entry whose url begins with "b" totals 2 and 4 too. Nothing
    // for an index outside the table.
    void add_bytes(int index, std::uint64_t first, std::uint64_t second);
    // A copy; outside the table an entry with state 0, url "unknown" and
    // zero values.
    resource_info_entry get_entry(int index) const;
    // Totals 1 and 3: every resource's first and second counters.
    void get_byte_totals(std::uint64_t& first, std::uint64_t& second) const;
    // Totals 2 and 4: those of the resources whose url begins with "b".
    void get_b_totals(std::uint64_t& first, std::uint64_t& second) const;
    int count() const;

private:
    class guard {
    public:
        explicit guard(mutex* lock) : _lock(lock) {
            if (_lock != nullptr) _lock->lock();
        }
        ~guard() {
            if (_lock != nullptr) _lock->unlock();
        }
        guard(const guard&) = delete;
        guard& operator=(const guard&) = delete;

    private:
        mutex* _lock;
    };
    bool valid(int index) const { return index >= 0 && static_cast<std::size_t>(index) < _entries.size(); }

    mutex* _lock;
    int _count = 0;
    std::vector<resource_info_entry> _entries;
    std::uint64_t _total_1 = 0;
    std::uint64_t _total_2 = 0;
    std::uint64_t _total_3 = 0;
    std::uint64_t _total_4 = 0;
};
