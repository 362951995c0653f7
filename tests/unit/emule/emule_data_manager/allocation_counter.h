// Counts the allocations of the test program (allocation_counter_support.cpp
// replaces the global operator new): while a counter is alive on a thread,
// that thread's requests are measured.
#pragma once

#include <cstddef>

class allocation_counter {
public:
    allocation_counter();
    ~allocation_counter();
    allocation_counter(const allocation_counter&) = delete;
    allocation_counter& operator=(const allocation_counter&) = delete;

    // The largest single request and the sum of all requests so far.
    std::size_t largest() const;
    std::size_t total() const;
};
