// Mini-COM: the handful of COM types the module and the host share.
//
// Interfaces are structs of pure virtual functions in slot order: IUnknown's
// three operations are slots 0 to 2, so the first operation a derived
// interface declares is slot 3. Interfaces have no virtual destructor; an
// object's lifetime is its reference count.
#pragma once

#include <cstdint>

#include "platform/com/guid.h"

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

inline constexpr IID IID_IUnknown = "{00000000-0000-0000-C000-000000000046}"_guid;
inline constexpr IID IID_IClassFactory = "{00000001-0000-0000-C000-000000000046}"_guid;

struct IUnknown {
    virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;  // slot 0
    virtual ULONG AddRef() = 0;                                      // slot 1
    virtual ULONG Release() = 0;                                     // slot 2
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;  // slot 3
    virtual HRESULT LockServer(std::int32_t lock) = 0;                                // slot 4
};
