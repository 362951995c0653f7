/*
 * Replaces the global operator new and delete with malloc and free, and tallies requests in
 * per-thread variables that a live counter switches on. The counter object holds no state, so
 * constructing another on the same thread restarts the tally.
 */
#include "tests/unit/emule/emule_data_manager/allocation_counter.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {
thread_local bool counting = false;
thread_local std::size_t largest_request = 0;
thread_local std::size_t requested = 0;
}  // namespace

allocation_counter::allocation_counter() {
    largest_request = 0;
    requested = 0;
    counting = true;
}

allocation_counter::~allocation_counter() { counting = false; }

std::size_t allocation_counter::largest() const { return largest_request; }
std::size_t allocation_counter::total() const { return requested; }

void* operator new(std::size_t size) {
    if (counting) {
        largest_request = std::max(largest_request, size);
        requested += size;
    }
    // malloc(0) may return null, which the next line would take for exhausted memory.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
