// reserved_stubs<Interface, N...>: `Interface` with its placeholder slots
// reserved_N answering E_NOTIMPL, so that an implementation derives from it
// and writes only the slots it serves. Each host ABI header names the stub
// base of its interface beside the slot list (IFoo_reserved_stubs).
//
// Every level only overrides a slot the interface already declares: the
// vtable keeps the interface's layout, and a slot number the interface does
// not reserve fails to compile.
#pragma once

#include "platform/com/com.h"

template <int Slot, typename Base>
struct reserved_slot_stub;

#define KP_RESERVED_SLOT_STUB(n)                              \
    template <typename Base>                                  \
    struct reserved_slot_stub<n, Base> : Base {               \
        HRESULT reserved_##n() override { return E_NOTIMPL; } \
    };
KP_RESERVED_SLOT_STUB(3)
KP_RESERVED_SLOT_STUB(4)
KP_RESERVED_SLOT_STUB(5)
KP_RESERVED_SLOT_STUB(6)
KP_RESERVED_SLOT_STUB(7)
KP_RESERVED_SLOT_STUB(8)
KP_RESERVED_SLOT_STUB(9)
KP_RESERVED_SLOT_STUB(10)
KP_RESERVED_SLOT_STUB(11)
KP_RESERVED_SLOT_STUB(12)
KP_RESERVED_SLOT_STUB(13)
KP_RESERVED_SLOT_STUB(14)
KP_RESERVED_SLOT_STUB(15)
KP_RESERVED_SLOT_STUB(16)
KP_RESERVED_SLOT_STUB(17)
KP_RESERVED_SLOT_STUB(18)
KP_RESERVED_SLOT_STUB(19)
KP_RESERVED_SLOT_STUB(20)
KP_RESERVED_SLOT_STUB(21)
KP_RESERVED_SLOT_STUB(22)
KP_RESERVED_SLOT_STUB(23)
KP_RESERVED_SLOT_STUB(24)
KP_RESERVED_SLOT_STUB(25)
KP_RESERVED_SLOT_STUB(26)
KP_RESERVED_SLOT_STUB(27)
#undef KP_RESERVED_SLOT_STUB

template <typename Interface, int... Slots>
struct reserved_stubs_chain;

template <typename Interface>
struct reserved_stubs_chain<Interface> : Interface {};

template <typename Interface, int First, int... Rest>
struct reserved_stubs_chain<Interface, First, Rest...>
    : reserved_slot_stub<First, reserved_stubs_chain<Interface, Rest...>> {};

template <typename Interface, int... Slots>
using reserved_stubs = reserved_stubs_chain<Interface, Slots...>;
