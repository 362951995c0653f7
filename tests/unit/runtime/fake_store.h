// An in-memory stand-in for the host's settings and statistics stores, for
// tests of the kernel's typed access and accessors. Values are typed as the
// host keeps them: a 64-bit number (set by set_int or set_bool) or a text.
// A get of a key that holds no value of its kind fails with E_FAIL.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/host_api/setting_store.h"
#include "platform/host_api/string_setter.h"
#include "runtime/setting.h"
#include "runtime/stat_data.h"

template <typename Interface>
class fake_store : public Interface {
public:
    using name = std::pair<std::string, std::string>;

    struct value {
        std::optional<std::int64_t> number;
        std::optional<std::string> text;
    };

    // Test side: put, look and count.
    void put_number(const std::string& section, const std::string& key, std::int64_t number) {
        _values[{section, key}].number = number;
    }
    void put_text(const std::string& section, const std::string& key, const std::string& text) {
        _values[{section, key}].text = text;
    }
    std::optional<std::int64_t> number(const std::string& section, const std::string& key) const {
        const auto found = _values.find({section, key});
        return found == _values.end() ? std::nullopt : found->second.number;
    }
    std::optional<std::string> text(const std::string& section, const std::string& key) const {
        const auto found = _values.find({section, key});
        return found == _values.end() ? std::nullopt : found->second.text;
    }
    // The number of set calls of any kind on (section, key).
    int writes(const std::string& section, const std::string& key) const {
        const auto found = _writes.find({section, key});
        return found == _writes.end() ? 0 : found->second;
    }
    // Every call fails from now on (gets give E_FAIL, sets store nothing).
    void fail_everything() { _failing = true; }
    ULONG references() const { return _references; }

    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++_references; }
    ULONG Release() override { return --_references; }

    HRESULT set_int(std::uint32_t sl, const char* s, std::uint32_t kl, const char* k, std::int64_t v) override {
        return put(sl, s, kl, k, [&](value& slot) { slot.number = v; });
    }
    HRESULT get_int(std::uint32_t sl, const char* s, std::uint32_t kl, const char* k, std::int64_t* v) override {
        const value* slot = find(sl, s, kl, k);
        if (slot == nullptr || !slot->number) return E_FAIL;
        *v = *slot->number;
        return S_OK;
    }
    HRESULT set_bool(std::uint32_t sl, const char* s, std::uint32_t kl, const char* k, std::int32_t v) override {
        return put(sl, s, kl, k, [&](value& slot) { slot.number = v; });
    }
    HRESULT get_bool(std::uint32_t sl, const char* s, std::uint32_t kl, const char* k, std::int32_t* v) override {
        const value* slot = find(sl, s, kl, k);
        if (slot == nullptr || !slot->number) return E_FAIL;
        *v = static_cast<std::int32_t>(*slot->number);
        return S_OK;
    }
    HRESULT set_string(std::uint32_t sl, const char* s, std::uint32_t kl, const char* k, std::uint32_t vl,
                       const char* v) override {
        std::string text(v, vl);
        return put(sl, s, kl, k, [&](value& slot) { slot.text = std::move(text); });
    }
    HRESULT get_string(std::uint32_t sl, const char* s, std::uint32_t kl, const char* k,
                       IStringSetter* setter) override {
        const value* slot = find(sl, s, kl, k);
        if (slot == nullptr || !slot->text) return E_FAIL;
        return setter->assign(static_cast<std::uint32_t>(slot->text->size()), slot->text->data());
    }

private:
    template <typename Change>
    HRESULT put(std::uint32_t sl, const char* s, std::uint32_t kl, const char* k, Change&& change) {
        if (_failing) return E_FAIL;
        const name n{std::string(s, sl), std::string(k, kl)};
        ++_writes[n];
        change(_values[n]);
        return S_OK;
    }
    const value* find(std::uint32_t sl, const char* s, std::uint32_t kl, const char* k) const {
        if (_failing) return nullptr;
        const auto found = _values.find({std::string(s, sl), std::string(k, kl)});
        return found == _values.end() ? nullptr : &found->second;
    }

    std::map<name, value> _values;
    std::map<name, int> _writes;
    bool _failing = false;
    ULONG _references = 1;
};

using fake_setting_store = fake_store<ISettingStore>;
using fake_stat_store = fake_store<IStatDataStore>;

// Installs the process-wide `setting` and `stat_data` holders over two fake
// stores for the life of the object.
class installed_stores {
public:
    installed_stores(fake_setting_store& settings, fake_stat_store& stats) {
        stat_data::create_if_absent(&stats);
        setting::create_if_absent(&settings);
    }
    ~installed_stores() {
        setting::destroy();
        stat_data::destroy();
    }
    installed_stores(const installed_stores&) = delete;
    installed_stores& operator=(const installed_stores&) = delete;
};
