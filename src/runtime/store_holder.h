// The typed operations over one of the host's two key-value stores
// (ISettingStore or IStatDataStore, which have the same slots), on a
// process-wide service_holder of the store. `setting` and `stat_data` are
// built on it.
//
// A call that fails, and every call on a holder whose store the host did not
// offer, gives the default; set operations ignore the store's result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kp_common/com_utility/counted_string.h"
#include "kp_common/com_utility/string_setter.h"
#include "plugin/service_holder.h"

template <typename Holder, typename Store>
class store_holder : public service_holder<Holder, Store> {
public:
    // Takes a reference on `store`, which may be null.
    explicit store_holder(Store* store) : service_holder<Holder, Store>(store) {}

    // The typed operations on the process-wide holder, with their defaults
    // while there is none.
    static std::string get_string(std::string_view section, std::string_view key, std::string_view default_value) {
        const Holder* holder = Holder::instance();
        return holder == nullptr ? std::string(default_value) : holder->read_string(section, key, default_value);
    }
    static std::int32_t get_int(std::string_view section, std::string_view key, std::int32_t default_value) {
        const Holder* holder = Holder::instance();
        return holder == nullptr ? default_value : holder->read_int(section, key, default_value);
    }
    // The whole stored 64-bit value, for values that are range-checked
    // before use; false when the call fails or there is no store.
    static bool get_int64(std::string_view section, std::string_view key, std::int64_t& value) {
        const Holder* holder = Holder::instance();
        return holder != nullptr && holder->read_int64(section, key, value);
    }
    static bool get_bool(std::string_view section, std::string_view key, bool default_value) {
        const Holder* holder = Holder::instance();
        return holder == nullptr ? default_value : holder->read_bool(section, key, default_value);
    }
    static void set_int(std::string_view section, std::string_view key, std::int32_t value) {
        if (const Holder* holder = Holder::instance()) holder->write_int(section, key, value);
    }
    static void set_bool(std::string_view section, std::string_view key, bool value) {
        if (const Holder* holder = Holder::instance()) holder->write_bool(section, key, value);
    }
    static void set_string(std::string_view section, std::string_view key, std::string_view value) {
        if (const Holder* holder = Holder::instance()) holder->write_string(section, key, value);
    }

    // The stored value when the call succeeds and the value is not empty,
    // else `default_value`.
    std::string read_string(std::string_view section, std::string_view key, std::string_view default_value) const {
        if (this->get() == nullptr) return std::string(default_value);
        const counted_string s(section), k(key);
        std::string value;
        CStringSetter setter(&value);
        const HRESULT hr = this->get()->get_string(s.length, s.characters, k.length, k.characters, &setter);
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
        if (this->get() == nullptr) return false;
        const counted_string s(section), k(key);
        std::int64_t stored = 0;
        if (FAILED(this->get()->get_int(s.length, s.characters, k.length, k.characters, &stored))) return false;
        value = stored;
        return true;
    }

    // `default_value` when the call fails, else true exactly when the stored
    // value is 1.
    bool read_bool(std::string_view section, std::string_view key, bool default_value) const {
        if (this->get() == nullptr) return default_value;
        const counted_string s(section), k(key);
        std::int32_t value = 0;
        if (FAILED(this->get()->get_bool(s.length, s.characters, k.length, k.characters, &value))) return default_value;
        return value == 1;
    }

    // The value is sign-extended to the store's 64 bits.
    void write_int(std::string_view section, std::string_view key, std::int32_t value) const {
        if (this->get() == nullptr) return;
        const counted_string s(section), k(key);
        this->get()->set_int(s.length, s.characters, k.length, k.characters, static_cast<std::int64_t>(value));
    }

    void write_bool(std::string_view section, std::string_view key, bool value) const {
        if (this->get() == nullptr) return;
        const counted_string s(section), k(key);
        this->get()->set_bool(s.length, s.characters, k.length, k.characters, value ? 1 : 0);
    }

    void write_string(std::string_view section, std::string_view key, std::string_view value) const {
        if (this->get() == nullptr) return;
        const counted_string s(section), k(key), v(value);
        this->get()->set_string(s.length, s.characters, k.length, k.characters, v.length, v.characters);
    }
};
