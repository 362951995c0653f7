// The configuration keys of the kernel, each declared once: section, key,
// store, type, default and one line of meaning. The accessors of
// runtime/setting_accessors.h and the per-task values of
// runtime/resource_setting.h take their keys and defaults from here (a
// component that reads a key of its own adds it here too), and
// docs/settings.md is checked against this table by a unit test.
//
// A key that is read from the settings store and then, when unset there,
// from the statistics store has two entries (the second one's id ends in
// _stat).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// An entry names exactly one store, so falling back from one store to the other takes two entries
// that share section and key. With nothing stored, dispatch_max_pipes gives 0 from settings, which
// means unset, and dispatch_max_pipes_stat then gives 1200 from statistics.
enum class setting_store_kind : std::uint8_t {
    settings,    // ISettingStore, held by `setting`
    statistics,  // IStatDataStore, held by `stat_data`
};

// Also decides which field of setting_key holds the default: text for string and base64, number
// for the others unless text states a rule.
enum class setting_type : std::uint8_t {
    string,   // text; an empty stored text counts as absent
    int32,    // the low 32 bits of the stored integer
    uint16,   // the low 16 bits of the stored integer (ports)
    // A stored 2 or -1 counts as false. setting_default_text is looser and prints any number but 0
    // as true, so table rows keep to 0 and 1.
    boolean,  // true exactly when the stored value is 1
    base64,   // bytes kept as Base64 text
};

enum class setting_id : std::uint8_t {
    morvane_version,
    product_flag,
    product_release_id,
    partner_id,
    statistic_emule_switch,
    show_peer_id,
    server_file,
    credit_file,
    secure_ident_file,
    kad_node_file,
    kad_boot_strap,
    cfg_file_path,
    hub_host,
    hub_port,
    tracker_host,
    tracker_query_port,
    kad_port,
    nick_name,
    nick_name_stat,
    mod_version,
    mod_version_stat,
    version_mjr,
    version_mjr_stat,
    version_min,
    version_min_stat,
    version_upd,
    version_upd_stat,
    ich_queue_len,
    nat_server_host,
    nat_server_port,
    user_hash,
    kad_hash,
    nat_keep_alive,
    bei_info,
    pei_info,
    small_file,
    hold_ranking,
    connect_period,
    search_period,
    upload_datarate,
    emule_udr,
    subtask_upload_datarate,
    emule_sudr,
    partner_upload_datarate,
    emule_pudr,
    emule_primn,
    emule_pricbsmn,
    sub_task_timeout,
    dispatch_max_pipes,
    dispatch_max_pipes_stat,
    elink_eval_period,
    elink_eval_period_stat,
    eval_min_bytes,
    eval_min_bytes_stat,
    upload_list_file_name,
    choking_speed_limit,
    upload_priority_emule,
    tracker_accept_upload_files_num,
    tbsp_enable,
    ed2k_enable,
    kad_enable,
    p2sp_enable,
    tracker_enable,
    bt_speedup_enable,
    p2sp_speedup_enable,
    source_exchange_enable,
    compress_enable,
    aich_enable,
    upload_limit,
    udp_source,
    server_named_lan_addresses,
    nat_traverse,
    morvane_handshake,
    obfuscation_enable,
    secure_ident,
    crypt_option,
    hello_timeout,
    sub_emule_task_enable,
    tb_server_enable,
    tb_enable,
    tlink_eval_enable,
    time_step_count,
    retry_times,
    wait_seconds,
    // The 0 in the number field is not the default; the text field states the rule, which gives 4
    // when time_step_count is at its own default.
    step_count,
    // Not a key: it must stay last, because its value is the number of ids before it, 83 here, and
    // the table size is checked against it. It has no row, so it must not be passed to key_of.
    count
};

// An aggregate filled by position, so moving a field means changing each table row. The views in
// the table refer to string literals, so copies of an entry stay valid for the whole run.
struct setting_key {
    setting_id id;
    std::string_view section;
    // Rows with the same section and key are told apart by store, as nick_name and nick_name_stat
    // are.
    std::string_view key;
    setting_store_kind store;
    setting_type type;
    // The default of an int32, uint16 or boolean key (booleans: 0 or 1).
    std::int64_t number;
    // The default of a string key; for another type, when not empty, the
    // rule that computes its default.
    std::string_view text;
    std::string_view meaning;
};

// The hosts behind the maker's hub, tracker and the partner's NAT-traversal
// rendezvous are deployment values: these defaults name no real server, so a
// kernel that is not given them contacts nothing.
inline constexpr std::string_view default_hub_host = "hub.morvane.invalid";
// The .invalid ending is reserved by the DNS standards for names that must not resolve, so a
// lookup of a default fails instead of reaching an unrelated host.
inline constexpr std::string_view default_tracker_host = "tracker.morvane.invalid";
inline constexpr std::string_view default_nat_server_host = "rendezvous.tobrin.invalid";

// The nick name a user who never chose one has.
inline constexpr std::string_view default_nick_name = "[CHN]yourname";

// The mod version announced when neither store names one.
inline constexpr std::string_view default_mod_version = "qv build61";

namespace setting_table_detail {

// Shorthand for the table rows. It stays in this namespace together with the enumerator names
// opened by the using enum lines, since words like string and count would otherwise spill into the
// global namespace.
inline constexpr setting_store_kind S = setting_store_kind::settings;
inline constexpr setting_store_kind T = setting_store_kind::statistics;
using enum setting_type;
using enum setting_id;

inline constexpr setting_key keys[] = {
    {morvane_version, "env", "morvane_version", S, string, 0, "", "host product version, sent in command headers"},
    {product_flag, "env", "product_flag", S, int32, 0, "", "host product flag, sent in command headers"},
    {product_release_id, "env", "product_release_id", S, int32, 0, "",
     "host product release id, sent in command headers"},
    {partner_id, "env", "partner_id", S, string, 0, "", "host partner id, sent in command headers"},
    {statistic_emule_switch, "env", "statistic_emule_switch", S, boolean, 0, "",
     "register the statistics object with the host's statistics collector"},
    {show_peer_id, "debug", "show_peer_id", S, boolean, 0, "",
     "debug-only peer messages; read once, when the settings holder is created"},
    {server_file, "emule", "server_file", S, string, 0, "server.met",
     "server list file name, read from the module folder"},
    {credit_file, "emule", "credit_file", S, string, 0, "credits.met", "credits file name in the module folder"},
    {secure_ident_file, "emule", "secure_ident_file", S, string, 0, "cryptkey.dat",
     "secure-identification key file name in the module folder"},
    {kad_node_file, "emule", "kad_node_file", S, string, 0, "nodes.dat", "Kad contacts file name in the module folder"},
    {kad_boot_strap, "emule", "kad_boot_strap", S, string, 0, "bootstrap.dat",
     "Kad bootstrap file name in the module folder"},
    {cfg_file_path, "emule", "cfg_file_path", S, string, 0, "Profiles/emule/",
     "folder of the kernel's profile files, relative to the module folder (or its parent when the module folder's name "
     "has seven characters); computed once"},
    {hub_host, "emule", "hub_host", S, string, 0, default_hub_host, "host name of the maker's hub server"},
    {hub_port, "emule", "hub_port", S, uint16, 80, "", "port of the maker's hub server"},
    {tracker_host, "emule", "tracker_host", S, string, 0, default_tracker_host, "host name of the tracker server"},
    {tracker_query_port, "emule", "tracker_query_port", S, uint16, 8000, "", "query port of the tracker server"},
    {kad_port, "emule", "kad_port", S, uint16, 1, "",
     "Kad UDP port; 1 means unset: a random port 16000-26239 is chosen and written back"},
    {nick_name, "emule", "nick_name", S, string, 0, default_nick_name,
     "user nick name; when unset the statistics store's value, else a generated one, which is written there"},
    {nick_name_stat, "emule", "nick_name", T, string, 0, "", "nick name last used (or generated) by the kernel"},
    {mod_version, "emule", "mod_version", S, string, 0, "",
     "mod version text announced to peers; \"NULL\" announces none"},
    {mod_version_stat, "emule", "mod_version", T, string, 0, "",
     "mod version pushed by the maker: \"[lo,hi]text\", used when lo <= build number <= hi"},
    {version_mjr, "emule", "version_mjr", S, int32, -1, "", "announced eMule major version; -1 means unset"},
    {version_mjr_stat, "emule", "version_mjr", T, int32, 0, "",
     "announced eMule major version when the settings store has none"},
    {version_min, "emule", "version_min", S, int32, -1, "", "announced eMule minor version; -1 means unset"},
    {version_min_stat, "emule", "version_min", T, int32, 48, "",
     "announced eMule minor version when the settings store has none"},
    {version_upd, "emule", "version_upd", S, int32, -1, "", "announced eMule update version; -1 means unset"},
    {version_upd_stat, "emule", "version_upd", T, int32, 0, "",
     "announced eMule update version when the settings store has none"},
    {ich_queue_len, "emule", "ich_queue_len", S, int32, 5, "", "parts in ICH recovery at once"},
    {nat_server_host, "emule", "nat_server_host", T, string, 0, default_nat_server_host,
     "host name of the NAT-traversal rendezvous server"},
    {nat_server_port, "emule", "nat_server_port", T, uint16, 2004, "", "port of the NAT-traversal rendezvous server"},
    {user_hash, "emule", "user_hash", T, base64, 0, "",
     "the kernel's eMule user hash (16 bytes); any other length counts as none"},
    {kad_hash, "emule", "kad_hash", S, base64, 0, "", "the kernel's Kad node id (16 bytes)"},
    {nat_keep_alive, "emule", "nat_keep_alive", S, int32, 30, "", "NAT-traversal keep-alive period in seconds"},
    {bei_info, "emule", "bei_info", T, string, 0, "", "anti-leech rule data (scrambled)"},
    {pei_info, "emule", "pei_info", T, string, 0, "", "anti-leech rule data (scrambled)"},
    {small_file, "emule", "small_file", S, int32, 184320, "",
     "files below this size in bytes skip the hub query, insert and resource report"},
    {hold_ranking, "emule", "hold_ranking", S, int32, 10, "",
     "a waiting download re-asks a peer whose queue rank for it is below this"},
    {connect_period, "emule", "connect_period", S, int32, 2000, "", "download logic connect period in ms"},
    {search_period, "emule", "search_period", S, int32, 900000, "", "download logic source search period in ms"},
    {upload_datarate, "emule", "upload_datarate", S, int32, 0, "",
     "upload rate per peer in bytes/s; 0: v * v * 1000 with v = emule_udr"},
    {emule_udr, "emule", "emule_udr", T, int32, 30, "",
     "upload rate factor pushed by the maker; a negative value counts as unset"},
    {subtask_upload_datarate, "emule", "subtask_upload_datarate", S, int32, 0, "",
     "upload rate to peers of sub tasks in bytes/s; 0: v * v * 1000 with v = emule_sudr"},
    {emule_sudr, "emule", "emule_sudr", T, int32, 55, "",
     "sub-task upload rate factor pushed by the maker; a negative value counts as unset"},
    {partner_upload_datarate, "emule", "partner_upload_datarate", S, int32, 0, "",
     "upload rate to partner-class peers in bytes/s; 0: v * v * 1000 with v = emule_pudr"},
    {emule_pudr, "emule", "emule_pudr", T, int32, 55, "",
     "partner upload rate factor pushed by the maker; a negative value counts as unset"},
    {emule_primn, "emule", "emule_primn", T, int32, 512, "", "anti-leech primary slot limit"},
    {emule_pricbsmn, "emule", "emule_pricbsmn", T, int32, 256, "", "anti-leech secondary slot limit"},
    {sub_task_timeout, "emule", "sub_task_timetout", S, int32, 300000, "",
     "sub-task time-out in ms (the key is spelled so)"},
    {dispatch_max_pipes, "emule", "dispatch_max_pipes", S, int32, 0, "",
     "pipe count above which no new peers are made; 0: the statistics store's value"},
    {dispatch_max_pipes_stat, "emule", "dispatch_max_pipes", T, int32, 1200, "", "pipe limit pushed by the maker"},
    {elink_eval_period, "emule", "elink_eval_period", S, int32, 0, "",
     "period of a task's activity report in ms; 0: the statistics store's value"},
    {elink_eval_period_stat, "emule", "elink_eval_period", T, int32, 300000, "",
     "activity report period pushed by the maker"},
    {eval_min_bytes, "emule", "eval_min_bytes", S, int32, 0, "",
     "bytes below which a task's report period counts as idle; 0: the statistics store's value"},
    {eval_min_bytes_stat, "emule", "eval_min_bytes", T, int32, 0, "(elink_eval_period / 1000) << 13",
     "activity threshold pushed by the maker"},
    {upload_list_file_name, "emule", "upload_list_file_name", S, string, 0, "emule_upload_list.dat",
     "upload list file name in the data folder"},
    {choking_speed_limit, "emule", "choking_speed_limit", T, int32, 3072, "",
     "upload rate in bytes/s of a choked peer with full priority"},
    {upload_priority_emule, "upload_config", "priority_emule", T, int32, 0, "",
     "upload priority reported to the host's choke service"},
    {tracker_accept_upload_files_num, "emule", "tracker_accept_upload_files_num", T, int32, 0, "",
     "shared files announced to the tracker at once"},
    {tbsp_enable, "emule", "tbsp_enable", T, boolean, 0, "",
     "use the rendezvous server's relayed-connect and registration variants (0xE9, 0xE4)"},
    {ed2k_enable, "emule", "ed2k_enable", S, boolean, 1, "", "start the eD2k server side"},
    {kad_enable, "emule", "kad_enable", S, boolean, 1, "", "start Kademlia"},
    {p2sp_enable, "emule", "p2sp_enable", S, boolean, 1, "", "run the p2sp logic of download tasks"},
    {tracker_enable, "emule", "tracker_enable", S, boolean, 1, "", "run the tracker logic of download tasks"},
    {bt_speedup_enable, "emule", "bt_speedup_enable", S, boolean, 1, "", "allow BitTorrent sub tasks"},
    {p2sp_speedup_enable, "emule", "p2sp_speedup_enable", S, boolean, 1, "", "allow p2sp sub tasks"},
    {source_exchange_enable, "emule", "source_exchange_enable", S, boolean, 1, "", "source exchange with peers"},
    {compress_enable, "emule", "compress_enable", S, boolean, 1, "",
     "our hello announces data compression (version 1), so that peers may send compressed parts; uploads are "
     "compressed whenever the peer announces it, whatever this key says"},
    {aich_enable, "emule", "aich_enable", S, boolean, 1, "", "AICH recovery of corrupt parts"},
    {upload_limit, "emule", "upload_limit", S, boolean, 1, "", "send through the host's upload scheduler"},
    {udp_source, "emule", "udp_source", S, boolean, 1, "", "ask servers for sources over UDP"},
    {server_named_lan_addresses, "emule", "server_named_lan_addresses", S, boolean, 0, "",
     "follow loopback and private addresses that a server names (callback peers, server lists); tests on loopback set "
     "it"},
    {nat_traverse, "emule", "nat_traverse", S, boolean, 1, "", "start NAT traversal"},
    {morvane_handshake, "emule", "morvane_handshake", S, boolean, 1, "", "announce the host's peer id in the hello"},
    {obfuscation_enable, "emule", "obfuscation_enbale", S, boolean, 1, "",
     "protocol obfuscation (the key is spelled so)"},
    {secure_ident, "emule", "secure_ident", S, int32, 3, "", "secure identification version; 0 switches it off"},
    {crypt_option, "emule", "crypt_option", S, int32, 0, "",
     "obfuscation announced in the hello: 1 or more supported, 2 or more requested"},
    {hello_timeout, "emule", "hello_timeout", S, int32, 30000, "",
     "ms a peer connection may take to complete its hello; only lowers the kernel's limit (at least 1000)"},
    {sub_emule_task_enable, "emule", "sub_emule_task_enable", S, boolean, 0, "", "allow eMule sub tasks"},
    {tb_server_enable, "emule", "tb_server_enable", T, boolean, 1, "", "use the NAT-traversal rendezvous server"},
    {tb_enable, "emule", "tb_enable", T, boolean, 1, "", "mark the nick name with the partner's tag"},
    {tlink_eval_enable, "emule", "tlink_eval_enable", T, boolean, 1, "",
     "a task's activity report after elink_eval_period"},
    {time_step_count, "socket_buffer", "time_step_count", S, int32, 4, "",
     "per-task transfer tuning value handed to the host"},
    {retry_times, "p2p", "retry_times", S, int32, 9, "", "per-task transfer tuning value handed to the host"},
    {wait_seconds, "p2p", "wait_seconds", S, int32, 20, "", "per-task transfer tuning value handed to the host"},
    {step_count, "p2p", "step_count", S, int32, 0, "the value read for time_step_count",
     "per-task transfer tuning value handed to the host"},
};

}  // namespace setting_table_detail

// A reference keeps the array type with its length, which std::size needs. Declared with plain
// auto it would become a pointer, and the checks below would not compile.
inline constexpr const auto& setting_keys = setting_table_detail::keys;

inline constexpr std::size_t setting_key_count = static_cast<std::size_t>(setting_id::count);

// Catches a key added on one side only. Two rows in the wrong order still pass here, which is why
// the order is checked as well.
static_assert(std::size(setting_keys) == setting_key_count, "one table entry per setting_id");

// Together with the size check this proves that each id has exactly one row: a duplicated id would
// sit at two indexes, and one of them fails the comparison.
constexpr bool setting_keys_in_id_order() {
    for (std::size_t i = 0; i < std::size(setting_keys); ++i)
        if (static_cast<std::size_t>(setting_keys[i].id) != i) return false;
    return true;
}
static_assert(setting_keys_in_id_order(), "setting_keys lists its entries in setting_id order");

// Indexes directly: kad_port has the value 16 and gives row 16. The id must be below count, as
// nothing is checked here at run time. The reference points into the constant table and stays
// valid for the whole run.
constexpr const setting_key& key_of(setting_id id) { return setting_keys[static_cast<std::size_t>(id)]; }

// Text forms used by docs/settings.md.
std::string_view setting_store_name(setting_store_kind store);  // "settings" or "statistics"
std::string_view setting_type_name(setting_type type);          // "string", "int32", ...
std::string setting_default_text(const setting_key& key);       // "\"server.met\"", "80", "true", ...
