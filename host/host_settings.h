// The configuration keys of the host, each declared once: section, key,
// store, type, the values the host takes, default and one line of meaning.
// The services read their keys, defaults and ranges from here, and
// docs/settings.md lists the table (a unit test checks the two agree).
//
// The host also keeps the list of the kernel's keys (section, key, store and
// type; their defaults and meanings belong to the kernel), so that
// `kp_host --set` can refuse a key that nothing reads, or a value of the
// wrong type, before the module is loaded. The host does not include the
// kernel's headers, so this list is a copy; a unit test checks it against
// the kernel's table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

enum class host_setting_store : std::uint8_t {
    settings,    // the settings store (ISettingStore); --set writes here
    statistics,  // the statistics store (IStatDataStore)
};

enum class host_setting_type : std::uint8_t {
    string,   // text, kept exactly as given
    int32,    // a decimal integer that fits in 32 bits
    uint16,   // a decimal integer from 0 to 65535 (ports)
    boolean,  // true or false (1 or 0)
    base64,   // bytes kept as Base64 text
};

enum class host_setting_id : std::uint8_t {
    listen_port,
    upload_slots,
    max_upload_rate,
    peer_id,
    max_connections,
    max_connections_per_address,
    count
};

struct host_setting_key {
    host_setting_id id;
    std::string_view section;
    std::string_view key;
    host_setting_store store;
    host_setting_type type;
    // The values an integer key takes; a stored value outside them counts as
    // unset, and --set refuses it.
    std::int64_t minimum;
    std::int64_t maximum;
    // The default of an integer key.
    std::int64_t number;
    // The default of a string key.
    std::string_view text;
    std::string_view meaning;
};

// A key of the kernel's table, as far as the host needs to know it.
struct kernel_setting_name {
    std::string_view section;
    std::string_view key;
    host_setting_store store;
    host_setting_type type;
};

namespace host_setting_table_detail {

inline constexpr host_setting_store S = host_setting_store::settings;
inline constexpr host_setting_store T = host_setting_store::statistics;
using enum host_setting_type;
using enum host_setting_id;

inline constexpr host_setting_key keys[] = {
    {listen_port, "host", "listen_port", S, uint16, 0, 65535, 4662, "",
     "TCP port the transfer layer listens on for peer connections; 0 (given with --set): any free port for that run, "
     "the stored port kept"},
    {upload_slots, "host", "upload_slots", S, int32, 1, 1000, 4, "",
     "pipes the choke service unchokes at once; unset: 4 while host.max_upload_rate is above 0 and emule.upload_limit "
     "is on, else one per hardware thread from 4 to 16"},
    {max_upload_rate, "host", "max_upload_rate", S, int32, 0, 2147483647, 0, "",
     "upload budget over all sockets in bytes/s; 0: none"},
    {peer_id, "host", "peer_id", T, string, 0, 0, 0, "",
     "the host's peer id, 32 hex digits; made at the first start (or when the stored one is not that) and kept"},
    {max_connections, "host", "max_connections", S, int32, 1, 1000000, 1000, "",
     "incoming peer connections open at once (never more than the process's file limit less 256)"},
    {max_connections_per_address, "host", "max_connections_per_address", S, int32, 1, 1000000, 32, "",
     "incoming peer connections open at once from one remote address"},
};

// The kernel's keys, in the order of its table.
inline constexpr kernel_setting_name kernel_names[] = {
    {"env", "morvane_version", S, string},
    {"env", "product_flag", S, int32},
    {"env", "product_release_id", S, int32},
    {"env", "partner_id", S, string},
    {"env", "statistic_emule_switch", S, boolean},
    {"debug", "show_peer_id", S, boolean},
    {"emule", "server_file", S, string},
    {"emule", "credit_file", S, string},
    {"emule", "secure_ident_file", S, string},
    {"emule", "kad_node_file", S, string},
    {"emule", "kad_boot_strap", S, string},
    {"emule", "cfg_file_path", S, string},
    {"emule", "hub_host", S, string},
    {"emule", "hub_port", S, uint16},
    {"emule", "tracker_host", S, string},
    {"emule", "tracker_query_port", S, uint16},
    {"emule", "kad_port", S, uint16},
    {"emule", "nick_name", S, string},
    {"emule", "nick_name", T, string},
    {"emule", "mod_version", S, string},
    {"emule", "mod_version", T, string},
    {"emule", "version_mjr", S, int32},
    {"emule", "version_mjr", T, int32},
    {"emule", "version_min", S, int32},
    {"emule", "version_min", T, int32},
    {"emule", "version_upd", S, int32},
    {"emule", "version_upd", T, int32},
    {"emule", "ich_queue_len", S, int32},
    {"emule", "nat_server_host", T, string},
    {"emule", "nat_server_port", T, uint16},
    {"emule", "user_hash", T, base64},
    {"emule", "kad_hash", S, base64},
    {"emule", "nat_keep_alive", S, int32},
    {"emule", "bei_info", T, string},
    {"emule", "pei_info", T, string},
    {"emule", "small_file", S, int32},
    {"emule", "hold_ranking", S, int32},
    {"emule", "connect_period", S, int32},
    {"emule", "search_period", S, int32},
    {"emule", "upload_datarate", S, int32},
    {"emule", "emule_udr", T, int32},
    {"emule", "subtask_upload_datarate", S, int32},
    {"emule", "emule_sudr", T, int32},
    {"emule", "partner_upload_datarate", S, int32},
    {"emule", "emule_pudr", T, int32},
    {"emule", "emule_primn", T, int32},
    {"emule", "emule_pricbsmn", T, int32},
    {"emule", "sub_task_timetout", S, int32},
    {"emule", "dispatch_max_pipes", S, int32},
    {"emule", "dispatch_max_pipes", T, int32},
    {"emule", "elink_eval_period", S, int32},
    {"emule", "elink_eval_period", T, int32},
    {"emule", "eval_min_bytes", S, int32},
    {"emule", "eval_min_bytes", T, int32},
    {"emule", "upload_list_file_name", S, string},
    {"emule", "choking_speed_limit", T, int32},
    {"upload_config", "priority_emule", T, int32},
    {"emule", "tracker_accept_upload_files_num", T, int32},
    {"emule", "tbsp_enable", T, boolean},
    {"emule", "ed2k_enable", S, boolean},
    {"emule", "kad_enable", S, boolean},
    {"emule", "p2sp_enable", S, boolean},
    {"emule", "tracker_enable", S, boolean},
    {"emule", "bt_speedup_enable", S, boolean},
    {"emule", "p2sp_speedup_enable", S, boolean},
    {"emule", "source_exchange_enable", S, boolean},
    {"emule", "compress_enable", S, boolean},
    {"emule", "aich_enable", S, boolean},
    {"emule", "upload_limit", S, boolean},
    {"emule", "udp_source", S, boolean},
    {"emule", "server_named_lan_addresses", S, boolean},
    {"emule", "nat_traverse", S, boolean},
    {"emule", "morvane_handshake", S, boolean},
    {"emule", "obfuscation_enbale", S, boolean},
    {"emule", "secure_ident", S, int32},
    {"emule", "crypt_option", S, int32},
    {"emule", "hello_timeout", S, int32},
    {"emule", "sub_emule_task_enable", S, boolean},
    {"emule", "tb_server_enable", T, boolean},
    {"emule", "tb_enable", T, boolean},
    {"emule", "tlink_eval_enable", T, boolean},
    {"socket_buffer", "time_step_count", S, int32},
    {"p2p", "retry_times", S, int32},
    {"p2p", "wait_seconds", S, int32},
    {"p2p", "step_count", S, int32},
};

}  // namespace host_setting_table_detail

inline constexpr const auto& host_setting_keys = host_setting_table_detail::keys;
inline constexpr const auto& kernel_setting_names = host_setting_table_detail::kernel_names;

static_assert(std::size(host_setting_keys) == static_cast<std::size_t>(host_setting_id::count),
              "one table entry per host_setting_id");

constexpr bool host_setting_keys_in_id_order() {
    for (std::size_t i = 0; i < std::size(host_setting_keys); ++i)
        if (static_cast<std::size_t>(host_setting_keys[i].id) != i) return false;
    return true;
}
static_assert(host_setting_keys_in_id_order(), "host_setting_keys lists its entries in host_setting_id order");

constexpr const host_setting_key& host_key_of(host_setting_id id) {
    return host_setting_keys[static_cast<std::size_t>(id)];
}

// What a key of either table takes, for a check of a value given for it.
struct setting_rule {
    host_setting_type type;
    std::int64_t minimum;  // integer types
    std::int64_t maximum;
};

// The values a type takes when its key names no narrower range.
constexpr setting_rule rule_of_type(host_setting_type type) {
    switch (type) {
    case host_setting_type::int32:
        return {type, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    case host_setting_type::uint16:
        return {type, 0, 65535};
    default:
        return {type, 0, 0};
    }
}

// The rule of (section, key) in `store`, from the host's table or the
// kernel's list; none when neither has it there.
constexpr std::optional<setting_rule> find_setting(std::string_view section, std::string_view key,
                                                   host_setting_store store) {
    for (const host_setting_key& entry : host_setting_keys)
        if (entry.store == store && entry.section == section && entry.key == key)
            return setting_rule{entry.type, entry.minimum, entry.maximum};
    for (const kernel_setting_name& entry : kernel_setting_names)
        if (entry.store == store && entry.section == section && entry.key == key) return rule_of_type(entry.type);
    return std::nullopt;
}

// True when a key of either table, in either store, has `section` (and
// `key`, when given).
constexpr bool setting_known(std::string_view section, std::optional<std::string_view> key = std::nullopt) {
    for (const host_setting_key& entry : host_setting_keys)
        if (entry.section == section && (!key || entry.key == *key)) return true;
    for (const kernel_setting_name& entry : kernel_setting_names)
        if (entry.section == section && (!key || entry.key == *key)) return true;
    return false;
}

// Text forms used by docs/settings.md.
constexpr std::string_view host_setting_store_name(host_setting_store store) {
    return store == host_setting_store::settings ? "settings" : "statistics";
}

constexpr std::string_view host_setting_type_name(host_setting_type type) {
    switch (type) {
    case host_setting_type::string:
        return "string";
    case host_setting_type::int32:
        return "int32";
    case host_setting_type::uint16:
        return "uint16";
    case host_setting_type::boolean:
        return "bool";
    case host_setting_type::base64:
        return "base64";
    }
    return "?";
}

// "0 to 65535" for an integer key, "any text" for another.
inline std::string host_setting_values_text(const host_setting_key& key) {
    if (key.type != host_setting_type::int32 && key.type != host_setting_type::uint16) return "any text";
    return std::to_string(key.minimum) + " to " + std::to_string(key.maximum);
}

// "4662" for an integer key, "\"text\"" or "empty" for a string key.
inline std::string host_setting_default_text(const host_setting_key& key) {
    if (key.type == host_setting_type::int32 || key.type == host_setting_type::uint16)
        return std::to_string(key.number);
    if (key.type == host_setting_type::boolean) return key.number != 0 ? "true" : "false";
    return key.text.empty() ? std::string("empty") : "\"" + std::string(key.text) + "\"";
}
