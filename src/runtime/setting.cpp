/*
 * Owns the one process-wide settings holder and routes the static reads and writes to it. create
 * and destroy set and clear the pointer that the static functions test: without a holder, reads
 * return the caller's default and writes do nothing. The pointer itself has no lock, so create and
 * destroy must not run while other threads use these functions.
 */
#include "runtime/setting.h"

#include "runtime/setting_keys.h"

namespace {
// Written only by the plug-in's initialise and uninitialise, before the
// kernel starts and after it stops.
setting* g_setting = nullptr;
}  // namespace

setting::setting(ISettingStore* store) : store_holder<ISettingStore>(store) {
    const setting_key& key = key_of(setting_id::show_peer_id);
    // Calls the member read_bool, not the static get_bool: g_setting is still null while the
    // constructor runs, so get_bool would return only the default.
    _show_peer_id = read_bool(key.section, key.key, key.number != 0);
}

setting::~setting() = default;

void setting::create(ISettingStore* store) {
    // A second call leaves the existing holder and its store in place.
    if (g_setting == nullptr) g_setting = new setting(store);
}

void setting::destroy() {
    delete g_setting;
    // Clearing the pointer sends later reads back to their defaults and lets create make a new
    // holder.
    g_setting = nullptr;
}

setting* setting::instance() { return g_setting; }

std::string setting::get_string(std::string_view section, std::string_view key, std::string_view default_value) {
    return g_setting == nullptr ? std::string(default_value) : g_setting->read_string(section, key, default_value);
}

std::int32_t setting::get_int(std::string_view section, std::string_view key, std::int32_t default_value) {
    return g_setting == nullptr ? default_value : g_setting->read_int(section, key, default_value);
}

bool setting::get_bool(std::string_view section, std::string_view key, bool default_value) {
    return g_setting == nullptr ? default_value : g_setting->read_bool(section, key, default_value);
}

void setting::set_int(std::string_view section, std::string_view key, std::int32_t value) {
    if (g_setting != nullptr) g_setting->write_int(section, key, value);
}

void setting::set_bool(std::string_view section, std::string_view key, bool value) {
    if (g_setting != nullptr) g_setting->write_bool(section, key, value);
}

void setting::set_string(std::string_view section, std::string_view key, std::string_view value) {
    if (g_setting != nullptr) g_setting->write_string(section, key, value);
}

namespace {
std::string read_string_key(setting_id id) {
    const setting_key& key = key_of(id);
    return setting::get_string(key.section, key.key, key.text);
}
std::int32_t read_int_key(setting_id id) {
    const setting_key& key = key_of(id);
    return setting::get_int(key.section, key.key, static_cast<std::int32_t>(key.number));
}
}  // namespace

std::string setting::get_morvane_version() { return read_string_key(setting_id::morvane_version); }
std::int32_t setting::get_product_flag() { return read_int_key(setting_id::product_flag); }
std::int32_t setting::get_product_release_id() { return read_int_key(setting_id::product_release_id); }
std::string setting::get_partner_id() { return read_string_key(setting_id::partner_id); }

bool setting::is_show_peer_id() { return g_setting != nullptr && g_setting->_show_peer_id; }

// An empty optional leaves the kept id as it is. The lock covers both the replacement and the copy
// that is returned, so a caller never sees a half-replaced id.
std::vector<std::uint8_t> setting::keep_kad_hash(std::optional<std::vector<std::uint8_t>> decoded) {
    std::lock_guard<std::mutex> guard(_cache_mutex);
    if (decoded) _kad_hash = std::move(*decoded);
    return _kad_hash;
}
