#include "runtime/setting.h"

#include "runtime/setting_keys.h"

setting::setting(ISettingStore* store) : store_holder(store) {
    const setting_key& key = key_of(setting_id::show_peer_id);
    _show_peer_id = read_bool(key.section, key.key, key.number != 0);
}

setting::~setting() = default;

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

bool setting::is_show_peer_id() { return instance() != nullptr && instance()->_show_peer_id; }

// An empty optional leaves the kept id as it is. The lock covers both the replacement and the copy
// that is returned, so a caller never sees a half-replaced id.
std::vector<std::uint8_t> setting::keep_kad_hash(std::optional<std::vector<std::uint8_t>> decoded) {
    std::lock_guard<std::mutex> guard(_cache_mutex);
    if (decoded) _kad_hash = std::move(*decoded);
    return _kad_hash;
}
