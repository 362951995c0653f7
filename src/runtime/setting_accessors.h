// One accessor per configuration key, over the settings store (`setting`)
// and the statistics store (`stat_data`). Keys, stores and defaults come
// from runtime/setting_keys.h. Values are read afresh on every call, except
// the profile path (computed once) and show_peer_id (read when the settings
// holder is made). String accessors return their value; nothing refers into
// shared storage.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using user_hash_bytes = std::array<std::uint8_t, 16>;

// File names. server_file and upload_list_file_name are returned as stored;
// the others are the module folder followed by the stored name.
std::string get_server_file();
std::string get_credit_file();
std::string get_secure_ident_file();
std::string get_kad_node_file();
std::string get_kad_boot_strap();
std::string get_upload_list_file_name();

// The profile path: a base folder followed by cfg_file_path. The base is the
// module folder's parent when the module folder's own name has seven
// characters, else the module folder itself; a module folder of 8 characters
// or fewer gives no path (empty). Computed on the first call that gives a
// path, then kept.
std::string get_cfg_file_path();
// The rule of get_cfg_file_path for a given module folder (ending in '/')
// and stored value.
std::string compute_cfg_file_path(std::string_view module_folder, std::string_view value);

// The maker's and the partner's servers.
std::string get_hub_host();
std::uint16_t get_hub_port();
std::string get_tracker_host();
std::uint16_t get_tracker_query_port();
std::string get_nat_server_host();
std::uint16_t get_nat_server_port();

// The Kad UDP port. A stored 1 means unset: a port rand() % 10240 + 16000 is
// chosen, written back and returned.
std::uint16_t get_kad_port();
void set_kad_port(std::uint16_t port);

// The nick name: the settings store's value unless it is empty or the
// default "[CHN]yourname"; then the statistics store's value, returned as it
// is; when that is empty too, a generated "[CHN]" plus 1 to 8 characters.
// Every value that does not come from the statistics store is written there.
std::string get_nick_name();

// The mod version, or none when it is "NULL"; see setting_accessors.cpp.
std::optional<std::string> get_mod_version();
// The rule of get_mod_version for given store values and build number.
std::optional<std::string> compute_mod_version(std::string_view setting_value, std::string_view stat_value,
                                               std::uint16_t build_number);

// The announced eMule version: the settings store's value unless it is -1,
// else the statistics store's.
std::int32_t get_version_mjr();
std::int32_t get_version_min();
std::int32_t get_version_upd();

// The kernel's user hash, kept in the statistics store as Base64; none
// unless it decodes to exactly 16 bytes. set_user_hash ignores anything but
// 16 bytes.
std::optional<user_hash_bytes> get_user_hash();
void set_user_hash(std::span<const std::uint8_t> hash);

// The Kad node id, kept in the settings store as Base64. An empty or
// undecodable setting gives the last value decoded. set_kad_hash ignores
// anything but 16 bytes.
std::vector<std::uint8_t> get_kad_hash();
void set_kad_hash(std::span<const std::uint8_t> hash);

// Upload rates in bytes/s: the settings store's value when not 0, else
// v * v * 1000 with v the statistics store's factor (a negative factor counts
// as unset; the result is at most INT32_MAX).
std::int32_t get_upload_datarate();
std::int32_t get_subtask_upload_datarate();
std::int32_t get_partner_upload_datarate();
// The rule above for a stored factor (none when unset) and its default.
std::int32_t rate_from_factor(std::optional<std::int64_t> factor, std::int32_t default_factor);

// The settings store's value when not 0, else the statistics store's.
std::int32_t get_dispatch_max_pipes();
std::int32_t get_elink_eval_period();
// As above; the statistics default is (get_elink_eval_period() / 1000) << 13
// in unsigned arithmetic, at most INT32_MAX.
std::int32_t get_eval_min_bytes();

std::int32_t get_ich_queue_len();
std::int32_t get_nat_keep_alive();
std::string get_bei_info();
std::string get_pei_info();
std::int32_t get_small_file();
std::int32_t get_hold_ranking();
std::int32_t get_connect_period();
std::int32_t get_search_period();
std::int32_t get_emule_primn();
std::int32_t get_emule_pricbsmn();
std::int32_t get_sub_task_timeout();
std::int32_t get_choking_speed_limit();
std::int32_t get_upload_priority_emule();
std::int32_t get_tracker_accept_upload_files_num();
std::int32_t get_secure_ident();
void set_secure_ident(std::int32_t value);
std::int32_t get_crypt_option();
// The stored emule.hello_timeout in ms; the socket wrapper bounds it.
std::int32_t get_hello_timeout();

bool is_tbsp_enable();
bool is_ed2k_enable();
bool is_kad_enable();
bool is_p2sp_enable();
bool is_tracker_enable();
bool is_bt_speedup_enable();
bool is_p2sp_speedup_enable();
bool is_source_exchange_enable();
bool is_compress_enable();
bool is_aich_enable();
bool is_upload_limit();
bool is_udp_source();
bool is_server_named_lan_addresses();
bool is_nat_traverse();
bool is_morvane_handshake();
bool is_obfuscation_enable();
bool is_sub_emule_task_enable();
bool is_tb_server_enable();
bool is_tb_enable();
bool is_statistic_emule_switch();
bool is_tlink_eval_enable();
bool is_show_peer_id();
