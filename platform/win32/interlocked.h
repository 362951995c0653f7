// Interlocked counters (InterlockedIncrement and its kin) over std::atomic.
// Each is a full barrier, and increment and decrement return the new value,
// as the Win32 functions do, so that "the count reached zero" is one test.
#pragma once

#include <atomic>
#include <type_traits>

template <typename T>
T interlocked_increment(std::atomic<T>& value) {
    static_assert(std::is_integral_v<T>);
    return value.fetch_add(1) + 1;
}

template <typename T>
T interlocked_decrement(std::atomic<T>& value) {
    static_assert(std::is_integral_v<T>);
    return value.fetch_sub(1) - 1;
}

// Stores replacement and returns the value it replaced.
template <typename T>
T interlocked_exchange(std::atomic<T>& value, T replacement) {
    return value.exchange(replacement);
}
