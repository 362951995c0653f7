// The typed operations over one of the host's two key-value stores
// (ISettingStore or IStatDataStore, which have the same slots). `setting`
// and `stat_data` are holders built on it.
//
// A call that fails, and every call on a holder whose store the host did not
// offer, gives the default; set operations ignore the store's result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kp_common/com_utility/counted_string.h"
#include "kp_common/com_utility/string_setter.h"

template <typename Store>
class store_holder {
public:
    // Takes a reference on `store`, which may be null.
    explicit store_holder(Store* store) : _store_ptr(store) {
        if (_store_ptr != nullptr) _store_ptr->AddRef();
    }
    virtual ~store_holder() {
        if (_store_ptr != nullptr) _store_ptr->Release();
    }

    store_holder(const store_holder&) = delete;
    store_holder& operator=(const store_holder&) = delete;

    Store* store() const { return _store_ptr; }

    // The stored value when the call succeeds and the value is not empty,
    // else `default_value`.
    std::string read_string(std::string_view section, std::string_view key, std::string_view default_value) const {
        if (_store_ptr == nullptr) return std::string(default_value);
        const counted_string s(section), k(key);
        std::string value;
        CStringSetter setter(&value);
        const HRESULT hr = _store_ptr->get_string(s.length, s.characters, k.length, k.characters, &setter);
        if (FAILED(hr) || value.empty()) return std::string(default_value);
        return value;
    }

    // The low 32 bits of the stored 64-bit value when the call succeeds,
    // else `default_value`.
    std::int32_t read_int(std::string_view section, std::string_view key, std::int32_t default_value) const {
        std::int64_t value = 0;
        if (!read_int64(section, key, value)) return default_value;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }

    // The stored 64-bit value, when the call succeeds.
    bool read_int64(std::string_view section, std::string_view key, std::int64_t& value) const {
        if (_store_ptr == nullptr) return false;
        const counted_string s(section), k(key);
        std::int64_t stored = 0;
        if (FAILED(_store_ptr->get_int(s.length, s.characters, k.length, k.characters, &stored))) return false;
        value = stored;
        return true;
    }

    // `default_value` when the call fails, else true exactly when the stored
    // value is 1.
    bool read_bool(std::string_view section, std::string_view key, bool default_value) const {
        if (_store_ptr == nullptr) return default_value;
        const counted_string s(section), k(key);
        std::int32_t value = 0;
        if (FAILED(_store_ptr->get_bool(s.length, s.characters, k.length, k.characters, &value))) return default_value;
        return value == 1;
    }

    // The value is sign-extended to the store's 64 bits.
    void write_int(std::string_view section, std::string_view key, std::int32_t value) const {
        if (_store_ptr == nullptr) return;
        const counted_string s(section), k(key);
        _store_ptr->set_int(s.length, s.characters, k.length, k.characters, static_cast<std::int64_t>(value));
    }

    void write_bool(std::string_view section, std::string_view key, bool value) const {
        if (_store_ptr == nullptr) return;
        const counted_string s(section), k(key);
        _store_ptr->set_bool(s.length, s.characters, k.length, k.characters, value ? 1 : 0);
    }

    void write_string(std::string_view section, std::string_view key, std::string_view value) const {
        if (_store_ptr == nullptr) return;
        const counted_string s(section), k(key), v(value);
        _store_ptr->set_string(s.length, s.characters, k.length, k.characters, v.length, v.characters);
    }

protected:
    Store* _store_ptr;
};
