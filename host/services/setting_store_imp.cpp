/*
 * Puts COM faces over a shared value_store. One class template serves both interfaces, since they
 * differ only in the interface type and the id QueryInterface answers to. Each store call first
 * turns its (length, bytes) pairs into views of the caller's memory, then passes them to the
 * store, so the views need to last just for that call. A setter then logs the store's result; a
 * call refused for its arguments returns before the store and the log.
 */
#include "host/services/setting_store_imp.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

#include "host/services/host_com_object.h"
#include "host/services/host_log.h"
#include "platform/host_api/string_setter.h"

namespace {

// A (length, bytes) argument as a view; false for a null pointer with a
// length, or a length beyond `limit`.
bool view_of(std::uint32_t length, const char* bytes, std::size_t limit, std::string_view& out) {
    if (length > limit) return false;
    if (bytes == nullptr && length != 0) return false;
    // With length 0 the pointer is ignored, null or not. When a check above fails, `out` keeps its
    // old value.
    out = length == 0 ? std::string_view() : std::string_view(bytes, length);
    return true;
}

// Printable text for the log: other bytes as \xNN, long texts cut.
std::string printable(std::string_view text) {
    // Counts input bytes, not output characters: 80 bytes that all need escaping give 320
    // characters.
    constexpr std::size_t shown = 80;
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < shown; ++i) {
        // Without the cast, a byte such as 0xE9 would turn negative where char is signed and print
        // as FFFFFFE9, cut to the wrong digits.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too (\x5C), so a literal "\x0A" in the text can't be mistaken
        // for an escaped newline.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            // Backslash, x, two digits and the terminator.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    if (text.size() > shown) out += "...";
    return out;
}

template <typename Interface>
class CValueStore final : public host_com_object<Interface> {
public:
    CValueStore(std::shared_ptr<value_store> store, const IID& iid) : _store(std::move(store)), _iid(iid) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == _iid) {
            // The base depends on the template parameter, so the inherited name is found only
            // through `this->`.
            this->AddRef();
            *out = static_cast<Interface*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT set_int(std::uint32_t section_length, const char* section, std::uint32_t key_length, const char* key,
                    std::int64_t value) override {
        std::string_view s, k;
        if (!names(section_length, section, key_length, key, s, k)) return E_INVALIDARG;
        const HRESULT hr = _store->set_int(s, k, value);
        // Logged after the store has answered, so that a failed write shows its code.
        log_write(s, k, std::to_string(value), hr);
        return hr;
    }
    HRESULT get_int(std::uint32_t section_length, const char* section, std::uint32_t key_length, const char* key,
                    std::int64_t* value) override {
        std::string_view s, k;
        if (!names(section_length, section, key_length, key, s, k)) return E_INVALIDARG;
        // Names are checked first: a bad name together with a null `value` answers E_INVALIDARG,
        // not E_POINTER.
        if (value == nullptr) return E_POINTER;
        return _store->get_int(s, k, *value);
    }
    HRESULT set_bool(std::uint32_t section_length, const char* section, std::uint32_t key_length, const char* key,
                     std::int32_t value) override {
        std::string_view s, k;
        if (!names(section_length, section, key_length, key, s, k)) return E_INVALIDARG;
        const HRESULT hr = _store->set_bool(s, k, value);
        // The store gets the number unchanged, whatever it is; the log shows a value such as 2 as
        // a number, so that it isn't taken for true.
        log_write(s, k, value == 1 ? "true" : value == 0 ? "false" : std::to_string(value), hr);
        return hr;
    }
    HRESULT get_bool(std::uint32_t section_length, const char* section, std::uint32_t key_length, const char* key,
                     std::int32_t* value) override {
        std::string_view s, k;
        if (!names(section_length, section, key_length, key, s, k)) return E_INVALIDARG;
        if (value == nullptr) return E_POINTER;
        return _store->get_bool(s, k, *value);
    }
    HRESULT set_string(std::uint32_t section_length, const char* section, std::uint32_t key_length, const char* key,
                       std::uint32_t value_length, const char* value) override {
        std::string_view s, k, v;
        if (!names(section_length, section, key_length, key, s, k)) return E_INVALIDARG;
        if (!view_of(value_length, value, store_max_value_length, v)) return E_INVALIDARG;
        const HRESULT hr = _store->set_string(s, k, v);
        log_write(s, k, "\"" + printable(v) + "\"", hr);
        return hr;
    }
    HRESULT get_string(std::uint32_t section_length, const char* section, std::uint32_t key_length, const char* key,
                       IStringSetter* value) override {
        std::string_view s, k;
        if (!names(section_length, section, key_length, key, s, k)) return E_INVALIDARG;
        if (value == nullptr) return E_POINTER;
        std::string text;
        const HRESULT hr = _store->get_string(s, k, text);
        if (FAILED(hr)) return hr;
        // `text` dies when this method returns, so the pointer is good only during assign. On
        // failure the setter isn't called at all.
        value->assign(static_cast<std::uint32_t>(text.size()), text.data());
        return S_OK;
    }

private:
    ~CValueStore() = default;

    static bool names(std::uint32_t section_length, const char* section, std::uint32_t key_length, const char* key,
                      std::string_view& s, std::string_view& k) {
        return view_of(section_length, section, store_max_name_length, s) &&
               view_of(key_length, key, store_max_name_length, k);
    }

    void log_write(std::string_view section, std::string_view key, const std::string& shown, HRESULT hr) const {
        if (!host_log::verbose()) return;
        std::string line = _store->table() + ": " + printable(section) + "." + printable(key) + " = " + shown;
        if (FAILED(hr)) {
            char code[32];
            // Needs 22 bytes: 12 up to "0x", 8 digits, the bracket and the terminator.
            std::snprintf(code, sizeof code, " (failed, 0x%08X)", static_cast<unsigned>(hr));
            line += code;
        }
        host_log::write(line);
    }

    std::shared_ptr<value_store> _store;
    // Kept per object because the template has no way to derive the id from Interface.
    IID _iid;
};

// Interface is deduced from `out`, and `iid` must be that interface's id: QueryInterface answers
// it with an Interface pointer. `*out` is cleared before the store is checked, so a refused call
// leaves null.
template <typename Interface>
HRESULT create_face(std::shared_ptr<value_store> store, const IID& iid, Interface** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!store) return E_INVALIDARG;
    *out = new CValueStore<Interface>(std::move(store), iid);
    return S_OK;
}

}  // namespace

HRESULT create_setting_store(std::shared_ptr<value_store> store, ISettingStore** out) {
    return create_face(std::move(store), IID_ISettingStore, out);
}

HRESULT create_stat_data_store(std::shared_ptr<value_store> store, IStatDataStore** out) {
    return create_face(std::move(store), IID_IStatDataStore, out);
}
