// The vtable slot of an interface method, read from its member-function
// pointer. Under the Itanium C++ ABI (g++ and clang on Linux) a pointer to a
// virtual member holds 1 + the byte offset of its entry in the vtable, and
// IUnknown's three operations take slots 0 to 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

template <class C, class R, class... A>
std::size_t vtable_slot(R (C::*method)(A...)) {
    struct representation {
        std::uintptr_t ptr;
        std::ptrdiff_t adjust;
    };
    static_assert(sizeof(method) == sizeof(representation));
    representation rep;
    std::memcpy(&rep, &method, sizeof rep);
    // Not a virtual member, or one reached through a non-primary base.
    if ((rep.ptr & 1) == 0 || rep.adjust != 0) return std::numeric_limits<std::size_t>::max();
    return (rep.ptr - 1) / sizeof(void*);
}
