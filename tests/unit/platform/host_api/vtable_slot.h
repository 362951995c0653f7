// vtable_slot: the slot number of a virtual member function, read from its
// pointer-to-member representation (Itanium C++ ABI, as g++ and clang use on
// x86-64: a virtual member is 1 + its byte offset in the vtable). The host
// ABI tests use it to check that every operation sits in its slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#if !defined(__x86_64__) || !defined(__GNUC__)
#error "vtable_slot reads the Itanium C++ ABI member-pointer layout of x86-64"
#endif

namespace vtable_slot_detail {

template <typename MemberPointer>
std::size_t slot_of(MemberPointer method) {
    struct member_pointer {
        std::uintptr_t ptr;
        std::ptrdiff_t adj;
    };
    static_assert(sizeof(method) == sizeof(member_pointer));
    member_pointer raw;
    std::memcpy(&raw, &method, sizeof raw);
    if ((raw.ptr & 1) == 0 || raw.adj != 0) return SIZE_MAX;
    return (raw.ptr - 1) / sizeof(void*);
}

}  // namespace vtable_slot_detail

// Slot number of `method`, or SIZE_MAX when it is not a virtual function of
// the primary vtable.
template <typename Class, typename Result, typename... Args>
std::size_t vtable_slot(Result (Class::*method)(Args...)) {
    return vtable_slot_detail::slot_of(method);
}

template <typename Class, typename Result, typename... Args>
std::size_t vtable_slot(Result (Class::*method)(Args...) const) {
    return vtable_slot_detail::slot_of(method);
}

// Calls slot `slot` of `object` through its vtable as the other side of the
// boundary does: a plain function taking the object pointer, returning a
// 32-bit result. Only for operations without arguments.
template <typename Interface>
std::int32_t call_slot(Interface* object, std::size_t slot) {
    using function = std::int32_t (*)(Interface*);
    void** vtable = *reinterpret_cast<void***>(object);
    return reinterpret_cast<function>(vtable[slot])(object);
}
