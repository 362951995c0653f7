// The host's two typed key-value stores: the settings store (ISettingStore)
// and the persistent statistics store (IStatDataStore), which also keeps the
// kernel's generated identities and values pushed by the maker's servers.
// Both have the same six operations in the same slots; a value is named by
// (section, key). Defaults live in the kernel, not in the stores.
//
// Argument forms, chosen once for both stores:
// - section, key and string values pass as two arguments, a 32-bit length and
//   a pointer to that many bytes with no terminator (the layout of the
//   kernel's counted_string passed by value). A zero length may come with a
//   pointer to an empty text; the store never reads past `length` bytes.
// - integers are signed 64-bit; booleans are 32-bit integers (set passes 0 or
//   1; get hands back the stored number, which the kernel reads as true only
//   when it is 1).
// - string results come back through the caller's IStringSetter: the store
//   calls its assign once with the stored value, at most once per call, before
//   the call returns, and never keeps the pointer.
// - every operation returns a 32-bit HRESULT: 0 or more when it succeeded, a
//   negative value when the key is absent or the call failed. After a failed
//   get the kernel uses its default and looks at neither the out value nor
//   the string setter's target.
// - every operation may be called from any thread.
#pragma once

#include <cstdint>

#include "platform/com/com.h"

struct IStringSetter;

inline constexpr IID IID_ISettingStore = "{30A29138-545F-4CFA-BC75-94352DA5A566}"_guid;
inline constexpr IID IID_IStatDataStore = "{2C0AB158-B601-46DD-B00A-CE3A3040EB67}"_guid;

struct ISettingStore : IUnknown {
    // Slot 3.
    virtual HRESULT set_int(std::uint32_t section_length, const char* section, std::uint32_t key_length,
                            const char* key, std::int64_t value) = 0;
    // Slot 4.
    virtual HRESULT get_int(std::uint32_t section_length, const char* section, std::uint32_t key_length,
                            const char* key, std::int64_t* value) = 0;
    // Slot 5.
    virtual HRESULT set_bool(std::uint32_t section_length, const char* section, std::uint32_t key_length,
                             const char* key, std::int32_t value) = 0;
    // Slot 6.
    virtual HRESULT get_bool(std::uint32_t section_length, const char* section, std::uint32_t key_length,
                             const char* key, std::int32_t* value) = 0;
    // Slot 7.
    virtual HRESULT set_string(std::uint32_t section_length, const char* section, std::uint32_t key_length,
                               const char* key, std::uint32_t value_length, const char* value) = 0;
    // Slot 8.
    virtual HRESULT get_string(std::uint32_t section_length, const char* section, std::uint32_t key_length,
                               const char* key, IStringSetter* value) = 0;
};

struct IStatDataStore : IUnknown {
    // Slot 3.
    virtual HRESULT set_int(std::uint32_t section_length, const char* section, std::uint32_t key_length,
                            const char* key, std::int64_t value) = 0;
    // Slot 4.
    virtual HRESULT get_int(std::uint32_t section_length, const char* section, std::uint32_t key_length,
                            const char* key, std::int64_t* value) = 0;
    // Slot 5.
    virtual HRESULT set_bool(std::uint32_t section_length, const char* section, std::uint32_t key_length,
                             const char* key, std::int32_t value) = 0;
    // Slot 6.
    virtual HRESULT get_bool(std::uint32_t section_length, const char* section, std::uint32_t key_length,
                             const char* key, std::int32_t* value) = 0;
    // Slot 7.
    virtual HRESULT set_string(std::uint32_t section_length, const char* section, std::uint32_t key_length,
                               const char* key, std::uint32_t value_length, const char* value) = 0;
    // Slot 8.
    virtual HRESULT get_string(std::uint32_t section_length, const char* section, std::uint32_t key_length,
                               const char* key, IStringSetter* value) = 0;
};
