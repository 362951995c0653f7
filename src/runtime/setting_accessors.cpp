#include "runtime/setting_accessors.h"

#include <cstdlib>
#include <limits>
#include <utility>

#include "plugin/module_utility.h"
#include "runtime/base64.h"
#include "runtime/setting.h"
#include "runtime/setting_keys.h"
#include "runtime/stat_data.h"

namespace {

constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();

// Typed reads and writes of one table key; the key's declared type must
// match the accessor's.
template <setting_id Id>
std::string read_string() {
    // The key is a compile-time constant, so a wrong type fails the build and only the branch for
    // the key's own store is compiled in.
    constexpr const setting_key& key = key_of(Id);
    static_assert(key.type == setting_type::string || key.type == setting_type::base64);
    if constexpr (key.store == setting_store_kind::settings)
        return setting::get_string(key.section, key.key, key.text);
    else
        return stat_data::get_string(key.section, key.key, key.text);
}

// The default is the table's number unless the caller passes a computed one, as get_eval_min_bytes
// does. Port keys are also read as 32-bit integers here.
template <setting_id Id>
std::int32_t read_int(std::int32_t default_value = static_cast<std::int32_t>(key_of(Id).number)) {
    constexpr const setting_key& key = key_of(Id);
    static_assert(key.type == setting_type::int32 || key.type == setting_type::uint16);
    if constexpr (key.store == setting_store_kind::settings)
        return setting::get_int(key.section, key.key, default_value);
    else
        return stat_data::get_int(key.section, key.key, default_value);
}

// Keeps the low 16 bits of the stored integer: a stored 65537 would come out as port 1.
template <setting_id Id>
std::uint16_t read_port() {
    static_assert(key_of(Id).type == setting_type::uint16);
    return static_cast<std::uint16_t>(read_int<Id>());
}

template <setting_id Id>
bool read_bool() {
    constexpr const setting_key& key = key_of(Id);
    static_assert(key.type == setting_type::boolean);
    if constexpr (key.store == setting_store_kind::settings)
        return setting::get_bool(key.section, key.key, key.number != 0);
    else
        return stat_data::get_bool(key.section, key.key, key.number != 0);
}

// Chooses the store by the same table entry as read_int, so a value written under an id is read
// back from the same place.
template <setting_id Id>
void write_int(std::int32_t value) {
    constexpr const setting_key& key = key_of(Id);
    static_assert(key.type == setting_type::int32 || key.type == setting_type::uint16);
    if constexpr (key.store == setting_store_kind::settings)
        setting::set_int(key.section, key.key, value);
    else
        stat_data::set_int(key.section, key.key, value);
}

template <setting_id Id>
void write_string(std::string_view value) {
    constexpr const setting_key& key = key_of(Id);
    static_assert(key.type == setting_type::string || key.type == setting_type::base64);
    if constexpr (key.store == setting_store_kind::settings)
        setting::set_string(key.section, key.key, value);
    else
        stat_data::set_string(key.section, key.key, value);
}

// Adds no separator, so the result lies inside the folder only if the folder text ends in '/'.
std::string in_module_folder(const std::string& name) { return get_module_folder() + name; }

// The settings value when it is not 0, else the statistics value.
template <setting_id S, setting_id T>
std::int32_t setting_else_stat() {
    // A settings value of 0 can't override the statistics value, because 0 stands for unset here.
    const std::int32_t value = read_int<S>();
    return value != 0 ? value : read_int<T>();
}

// The settings value unless it is -1, else the statistics value.
template <setting_id S, setting_id T>
std::int32_t version_part() {
    // The mark for unset is -1 here, so 0 counts as a real version part.
    const std::int32_t value = read_int<S>();
    return value != -1 ? value : read_int<T>();
}

// A settings value other than 0 is taken as the rate itself. The statistics store holds a factor
// instead, which rate_from_factor turns into a rate.
template <setting_id S, setting_id T>
std::int32_t upload_rate() {
    const std::int32_t value = read_int<S>();
    if (value != 0) return value;
    constexpr const setting_key& factor_key = key_of(T);
    static_assert(factor_key.store == setting_store_kind::statistics && factor_key.type == setting_type::int32);
    std::int64_t factor = 0;
    const bool stored = stat_data::get_int64(factor_key.section, factor_key.key, factor);
    // Passing nullopt for a missing factor keeps it apart from a stored 0: the first takes the
    // table's default, the second gives a rate of 0.
    return rate_from_factor(stored ? std::optional<std::int64_t>(factor) : std::nullopt,
                            static_cast<std::int32_t>(factor_key.number));
}

// C atoi over a bounded text, without its undefined overflow: leading
// blanks, an optional sign, decimal digits; a value beyond 64 bits is cut
// to the 64-bit range.
long long decimal_prefix(std::string_view text) {
    // strtoll needs a terminating null, which a view into a longer text doesn't have.
    const std::string copy(text);
    return std::strtoll(copy.c_str(), nullptr, 10);
}

// Views the bytes without copying them, so the result is valid only as long as they are.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// Returned as configured, without the module folder in front, unlike the four file names that
// follow.
std::string get_server_file() { return read_string<setting_id::server_file>(); }
std::string get_credit_file() { return in_module_folder(read_string<setting_id::credit_file>()); }
std::string get_secure_ident_file() { return in_module_folder(read_string<setting_id::secure_ident_file>()); }
std::string get_kad_node_file() { return in_module_folder(read_string<setting_id::kad_node_file>()); }
std::string get_kad_boot_strap() { return in_module_folder(read_string<setting_id::kad_boot_strap>()); }
std::string get_upload_list_file_name() { return read_string<setting_id::upload_list_file_name>(); }

// The base is the module folder's parent only when the folder's own name has
// seven characters: the last 8 characters are that name and its '/', and a
// '/' precedes them. Cutting 8 characters alone would also climb two levels
// for a folder such as "/usr/lib/", whose last 8 characters span two names.
std::string compute_cfg_file_path(std::string_view module_folder, std::string_view value) {
    if (module_folder.size() <= 8) return {};
    const std::string_view rest = module_folder.substr(0, module_folder.size() - 8);
    const std::string_view name = module_folder.substr(module_folder.size() - 8, 7);
    const bool seven_character_name =
        module_folder.back() == '/' && name.find('/') == std::string_view::npos && !rest.empty() && rest.back() == '/';
    const std::string_view base = seven_character_name ? rest : module_folder;
    return std::string(base) + std::string(value);
}

std::string get_cfg_file_path() {
    const auto compute = [] {
        return compute_cfg_file_path(get_module_folder(), read_string<setting_id::cfg_file_path>());
    };
    setting* holder = setting::instance();
    return holder == nullptr ? compute() : holder->cached_cfg_file_path(compute);
}

std::string get_hub_host() { return read_string<setting_id::hub_host>(); }
std::uint16_t get_hub_port() { return read_port<setting_id::hub_port>(); }
std::string get_tracker_host() { return read_string<setting_id::tracker_host>(); }
std::uint16_t get_tracker_query_port() { return read_port<setting_id::tracker_query_port>(); }
std::string get_nat_server_host() { return read_string<setting_id::nat_server_host>(); }
std::uint16_t get_nat_server_port() { return read_port<setting_id::nat_server_port>(); }

// A stored port of 1 asks for a random one. The choice lies between 16000 and 26239 and is written
// back, so that later calls read the same port instead of drawing again.
std::uint16_t get_kad_port() {
    const std::uint16_t port = read_port<setting_id::kad_port>();
    if (port != 1) return port;
    const auto chosen = static_cast<std::uint16_t>(std::rand() % 10240 + 16000);
    set_kad_port(chosen);
    return chosen;
}

void set_kad_port(std::uint16_t port) { write_int<setting_id::kad_port>(port); }

// A nickname the user set wins. If it's empty or the default, the one kept under nick_name_stat is
// used, and only without that is a new one made up.
std::string get_nick_name() {
    std::string nick = read_string<setting_id::nick_name>();
    if (nick.empty() || nick == default_nick_name) {
        std::string stored = read_string<setting_id::nick_name_stat>();
        if (!stored.empty()) return stored;
        nick = "[CHN]";
        const int count = std::rand() % 8 + 1;
        // Adds one to eight characters from 'A' to 'y'. In ASCII that span also holds the six
        // signs between 'Z' and 'a', so the name isn't letters only.
        for (int i = 0; i < count; ++i) nick.push_back(static_cast<char>('A' + std::rand() % 57));
    }
    // Also reached with a nickname the user set, so that name is what a later call finds if the
    // setting becomes empty again.
    write_string<setting_id::nick_name_stat>(nick);
    return nick;
}

// The settings value when not empty. Else the statistics value when it has
// the form "[lo,hi]text" (the "]" past position 2) and lo <= build <= hi,
// compared as unsigned 16-bit numbers: then the text. "NULL" means no mod
// version; an empty value becomes the default "qv build61".
std::optional<std::string> compute_mod_version(std::string_view setting_value, std::string_view stat_value,
                                               std::uint16_t build_number) {
    std::string value(setting_value);
    if (value.empty() && !stat_value.empty() && stat_value.front() == '[') {
        const std::size_t close = stat_value.find(']');
        // A "]" at position 3 is the earliest that leaves room for a comma and one digit between
        // the brackets.
        if (close != std::string_view::npos && close > 2) {
            const std::string_view range = stat_value.substr(1, close - 1);
            const std::size_t comma = range.find(',');
            if (comma != std::string_view::npos) {
                // The cast wraps, so a bound of 65536 becomes 0; a bound without digits is 0 as
                // well.
                const auto lo = static_cast<std::uint16_t>(decimal_prefix(range.substr(0, comma)));
                const auto hi = static_cast<std::uint16_t>(decimal_prefix(range.substr(comma + 1)));
                // For build 61, "[50,70]abc" gives "abc", while "[62,70]abc" leaves value empty
                // and so ends in the default.
                if (lo <= build_number && build_number <= hi) value = std::string(stat_value.substr(close + 1));
            }
        }
    }
    // Tested after the statistics text has been taken over, so "NULL" behind a matching range also
    // means no mod version.
    if (value == "NULL") return std::nullopt;
    if (value.empty()) return std::string(default_mod_version);
    return value;
}

std::optional<std::string> get_mod_version() {
    const std::string from_settings = read_string<setting_id::mod_version>();
    // The statistics value is read only when it can matter: compute_mod_version ignores it if the
    // settings value isn't empty.
    const std::string from_stats = from_settings.empty() ? read_string<setting_id::mod_version_stat>() : std::string();
    return compute_mod_version(from_settings, from_stats, get_build_number());
}

std::int32_t get_version_mjr() { return version_part<setting_id::version_mjr, setting_id::version_mjr_stat>(); }
std::int32_t get_version_min() { return version_part<setting_id::version_min, setting_id::version_min_stat>(); }
std::int32_t get_version_upd() { return version_part<setting_id::version_upd, setting_id::version_upd_stat>(); }

std::optional<user_hash_bytes> get_user_hash() {
    std::string bytes;
    // Text that doesn't decode, or decodes to anything but 16 bytes, counts as no hash.
    if (!base64_decode(read_string<setting_id::user_hash>(), bytes) || bytes.size() != 16) return std::nullopt;
    user_hash_bytes hash{};
    for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(bytes[i]);
    return hash;
}

void set_user_hash(std::span<const std::uint8_t> hash) {
    // A hash of another size is ignored without notice and the stored one stays.
    if (hash.size() != 16) return;
    write_string<setting_id::user_hash>(base64_encode(as_text(hash)));
}

// Reads the setting on each call, but falls back to the last id that decoded when the text is now
// empty or broken. That memory lives in the holder, so without one a failed decode gives an empty
// vector.
std::vector<std::uint8_t> get_kad_hash() {
    const std::string text = read_string<setting_id::kad_hash>();
    std::optional<std::vector<std::uint8_t>> decoded;
    std::string bytes;
    if (!text.empty() && base64_decode(text, bytes)) decoded.emplace(bytes.begin(), bytes.end());
    setting* holder = setting::instance();
    if (holder == nullptr) return decoded.value_or(std::vector<std::uint8_t>());
    return holder->keep_kad_hash(std::move(decoded));
}

void set_kad_hash(std::span<const std::uint8_t> hash) {
    if (hash.size() != 16) return;
    write_string<setting_id::kad_hash>(base64_encode(as_text(hash)));
}

// The rate is the factor squared times 1000, capped at the 32-bit maximum: 10 gives 100000, 1465
// gives 2146225000, and 1466 is already capped. A missing or negative factor takes the default,
// and a negative default counts as 0.
std::int32_t rate_from_factor(std::optional<std::int64_t> factor, std::int32_t default_factor) {
    std::int64_t v = factor && *factor >= 0 ? *factor : default_factor;
    if (v < 0) v = 0;
    // 46341 * 46341 * 1000 is past INT32_MAX already; below that the product
    // fits 64 bits.
    if (v > 46340) return int32_max;
    const std::int64_t rate = v * v * 1000;
    return rate > int32_max ? int32_max : static_cast<std::int32_t>(rate);
}

// The three upload rates share one rule and differ only in their pair of keys: the rate in the
// settings and the factor in the statistics.
std::int32_t get_upload_datarate() { return upload_rate<setting_id::upload_datarate, setting_id::emule_udr>(); }
std::int32_t get_subtask_upload_datarate() {
    return upload_rate<setting_id::subtask_upload_datarate, setting_id::emule_sudr>();
}
std::int32_t get_partner_upload_datarate() {
    return upload_rate<setting_id::partner_upload_datarate, setting_id::emule_pudr>();
}

std::int32_t get_dispatch_max_pipes() {
    return setting_else_stat<setting_id::dispatch_max_pipes, setting_id::dispatch_max_pipes_stat>();
}
std::int32_t get_elink_eval_period() {
    return setting_else_stat<setting_id::elink_eval_period, setting_id::elink_eval_period_stat>();
}

std::int32_t get_eval_min_bytes() {
    const std::int32_t value = read_int<setting_id::eval_min_bytes>();
    if (value != 0) return value;
    const auto period = static_cast<std::uint32_t>(get_elink_eval_period());
    const std::uint64_t computed = static_cast<std::uint64_t>(period / 1000) << 13;
    const auto default_value =
        computed > static_cast<std::uint64_t>(int32_max) ? int32_max : static_cast<std::int32_t>(computed);
    return read_int<setting_id::eval_min_bytes_stat>(default_value);
}

std::int32_t get_ich_queue_len() { return read_int<setting_id::ich_queue_len>(); }
std::int32_t get_nat_keep_alive() { return read_int<setting_id::nat_keep_alive>(); }
std::string get_bei_info() { return read_string<setting_id::bei_info>(); }
std::string get_pei_info() { return read_string<setting_id::pei_info>(); }
std::int32_t get_small_file() { return read_int<setting_id::small_file>(); }
std::int32_t get_hold_ranking() { return read_int<setting_id::hold_ranking>(); }
std::int32_t get_connect_period() { return read_int<setting_id::connect_period>(); }
std::int32_t get_search_period() { return read_int<setting_id::search_period>(); }
std::int32_t get_emule_primn() { return read_int<setting_id::emule_primn>(); }
std::int32_t get_emule_pricbsmn() { return read_int<setting_id::emule_pricbsmn>(); }
std::int32_t get_sub_task_timeout() { return read_int<setting_id::sub_task_timeout>(); }
std::int32_t get_choking_speed_limit() { return read_int<setting_id::choking_speed_limit>(); }
std::int32_t get_upload_priority_emule() { return read_int<setting_id::upload_priority_emule>(); }
std::int32_t get_tracker_accept_upload_files_num() { return read_int<setting_id::tracker_accept_upload_files_num>(); }
std::int32_t get_secure_ident() { return read_int<setting_id::secure_ident>(); }
void set_secure_ident(std::int32_t value) { write_int<setting_id::secure_ident>(value); }
std::int32_t get_crypt_option() { return read_int<setting_id::crypt_option>(); }
std::int32_t get_hello_timeout() { return read_int<setting_id::hello_timeout>(); }

bool is_tbsp_enable() { return read_bool<setting_id::tbsp_enable>(); }
bool is_ed2k_enable() { return read_bool<setting_id::ed2k_enable>(); }
bool is_kad_enable() { return read_bool<setting_id::kad_enable>(); }
bool is_p2sp_enable() { return read_bool<setting_id::p2sp_enable>(); }
bool is_tracker_enable() { return read_bool<setting_id::tracker_enable>(); }
bool is_bt_speedup_enable() { return read_bool<setting_id::bt_speedup_enable>(); }
bool is_p2sp_speedup_enable() { return read_bool<setting_id::p2sp_speedup_enable>(); }
bool is_source_exchange_enable() { return read_bool<setting_id::source_exchange_enable>(); }
bool is_compress_enable() { return read_bool<setting_id::compress_enable>(); }
bool is_aich_enable() { return read_bool<setting_id::aich_enable>(); }
bool is_upload_limit() { return read_bool<setting_id::upload_limit>(); }
bool is_udp_source() { return read_bool<setting_id::udp_source>(); }
bool is_server_named_lan_addresses() { return read_bool<setting_id::server_named_lan_addresses>(); }
bool is_nat_traverse() { return read_bool<setting_id::nat_traverse>(); }
bool is_morvane_handshake() { return read_bool<setting_id::morvane_handshake>(); }
bool is_obfuscation_enable() { return read_bool<setting_id::obfuscation_enable>(); }
bool is_sub_emule_task_enable() { return read_bool<setting_id::sub_emule_task_enable>(); }
bool is_tb_server_enable() { return read_bool<setting_id::tb_server_enable>(); }
bool is_tb_enable() { return read_bool<setting_id::tb_enable>(); }
bool is_statistic_emule_switch() { return read_bool<setting_id::statistic_emule_switch>(); }
bool is_tlink_eval_enable() { return read_bool<setting_id::tlink_eval_enable>(); }
bool is_show_peer_id() { return setting::is_show_peer_id(); }
