/*
 * Runs the setting accessors against two fakes, a settings store and a statistics store, with
 * absent, ordinary and extreme values. Two tables describe the plain reads, and their loops check
 * a row first with empty stores for its default, then with its value in the right store and a
 * decoy in the other. The remaining tests cover accessors that do more than read: they make a
 * value, write it back, cap it or fall back to the second store. The fakes are declared before
 * installed_stores throughout, so C++ destroys them after it and the stores outlive their
 * installation.
 */
#include "runtime/setting_accessors.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "plugin/module_utility.h"
#include "runtime/setting.h"
#include "tests/unit/runtime/fake_store.h"

namespace {

// Says which of the two fakes gets a row's real value; the other one gets the decoy.
enum class in { settings, stats };

// One key read by one accessor: its store, section and key, the default it
// gives with empty stores, and a stored value with the result it gives.
struct number_case {
    // Goes into SCOPED_TRACE, so a failure names its row. Further rows for the same key carry a
    // suffix such as "stat" or "16 bits" to tell them apart.
    const char* name;
    in store;
    const char* section;
    const char* key;
    // Widens the result to 64 bits, so that flags, 16-bit ports and 32-bit numbers share one
    // comparison; a bool becomes 0 or 1.
    std::function<std::int64_t()> read;
    // A negative value means that the default is not checked. Only the kad_port row uses this,
    // because with nothing stored its accessor picks a port instead of giving a fixed one.
    std::int64_t expected_default;
    // Held in 64 bits so that a row can store more than the accessor's type can hold: hub_port is
    // given 65536 + 81 = 65617 and must return 81, the low 16 bits.
    std::int64_t stored;
    // Differs from the stored value where the accessor computes its result: emule_udr stores 10
    // and must give 10 * 10 * 1000 = 100000, and emule_pudr stores 3 and must give 9000.
    std::int64_t expected_stored;
};

// Built on the first call and kept for later ones. A key that is read from both stores has one row
// for each, such as version_mjr, which gives 1 from the settings store and 2 from the statistics
// store.
const std::vector<number_case>& number_cases() {
    static const std::vector<number_case> cases = {
        {"product_flag", in::settings, "env", "product_flag", [] { return setting::get_product_flag(); }, 0, 7, 7},
        {"product_release_id", in::settings, "env", "product_release_id",
         [] { return setting::get_product_release_id(); }, 0, 8, 8},
        {"hub_port", in::settings, "emule", "hub_port", [] { return get_hub_port(); }, 80, 8080, 8080},
        {"hub_port 16 bits", in::settings, "emule", "hub_port", [] { return get_hub_port(); }, 80, 65536 + 81, 81},
        {"tracker_query_port", in::settings, "emule", "tracker_query_port", [] { return get_tracker_query_port(); },
         8000, 8001, 8001},
        {"nat_server_port", in::stats, "emule", "nat_server_port", [] { return get_nat_server_port(); }, 2004, 2005,
         2005},
        {"kad_port", in::settings, "emule", "kad_port", [] { return get_kad_port(); }, -1, 4672, 4672},
        {"ich_queue_len", in::settings, "emule", "ich_queue_len", [] { return get_ich_queue_len(); }, 5, 6, 6},
        {"nat_keep_alive", in::settings, "emule", "nat_keep_alive", [] { return get_nat_keep_alive(); }, 30, 31, 31},
        {"small_file", in::settings, "emule", "small_file", [] { return get_small_file(); }, 184320, 1, 1},
        {"hold_ranking", in::settings, "emule", "hold_ranking", [] { return get_hold_ranking(); }, 10, 11, 11},
        {"connect_period", in::settings, "emule", "connect_period", [] { return get_connect_period(); }, 2000, 2001,
         2001},
        {"search_period", in::settings, "emule", "search_period", [] { return get_search_period(); }, 900000, 1, 1},
        {"emule_primn", in::stats, "emule", "emule_primn", [] { return get_emule_primn(); }, 512, 513, 513},
        {"emule_pricbsmn", in::stats, "emule", "emule_pricbsmn", [] { return get_emule_pricbsmn(); }, 256, 257, 257},
        {"sub_task_timetout", in::settings, "emule", "sub_task_timetout", [] { return get_sub_task_timeout(); }, 300000,
         1, 1},
        {"choking_speed_limit", in::stats, "emule", "choking_speed_limit", [] { return get_choking_speed_limit(); },
         3072, 3073, 3073},
        {"priority_emule", in::stats, "upload_config", "priority_emule", [] { return get_upload_priority_emule(); }, 0,
         2, 2},
        {"tracker_accept_upload_files_num", in::stats, "emule", "tracker_accept_upload_files_num",
         [] { return get_tracker_accept_upload_files_num(); }, 0, 3, 3},
        {"secure_ident", in::settings, "emule", "secure_ident", [] { return get_secure_ident(); }, 3, 0, 0},
        {"crypt_option", in::settings, "emule", "crypt_option", [] { return get_crypt_option(); }, 0, 2, 2},
        {"version_mjr", in::settings, "emule", "version_mjr", [] { return get_version_mjr(); }, 0, 1, 1},
        {"version_mjr stat", in::stats, "emule", "version_mjr", [] { return get_version_mjr(); }, 0, 2, 2},
        {"version_min", in::settings, "emule", "version_min", [] { return get_version_min(); }, 48, 0, 0},
        {"version_min stat", in::stats, "emule", "version_min", [] { return get_version_min(); }, 48, 49, 49},
        {"version_upd", in::settings, "emule", "version_upd", [] { return get_version_upd(); }, 0, 4, 4},
        {"version_upd stat", in::stats, "emule", "version_upd", [] { return get_version_upd(); }, 0, 5, 5},
        {"dispatch_max_pipes", in::settings, "emule", "dispatch_max_pipes", [] { return get_dispatch_max_pipes(); },
         1200, 7, 7},
        {"dispatch_max_pipes stat", in::stats, "emule", "dispatch_max_pipes", [] { return get_dispatch_max_pipes(); },
         1200, 9, 9},
        {"elink_eval_period", in::settings, "emule", "elink_eval_period", [] { return get_elink_eval_period(); },
         300000, 1000, 1000},
        {"elink_eval_period stat", in::stats, "emule", "elink_eval_period", [] { return get_elink_eval_period(); },
         300000, 2000, 2000},
        {"eval_min_bytes", in::settings, "emule", "eval_min_bytes", [] { return get_eval_min_bytes(); }, 300 * 8192, 5,
         5},
        {"eval_min_bytes stat", in::stats, "emule", "eval_min_bytes", [] { return get_eval_min_bytes(); }, 300 * 8192,
         77, 77},
        {"upload_datarate", in::settings, "emule", "upload_datarate", [] { return get_upload_datarate(); }, 900000,
         1234, 1234},
        {"emule_udr", in::stats, "emule", "emule_udr", [] { return get_upload_datarate(); }, 900000, 10, 100000},
        {"subtask_upload_datarate", in::settings, "emule", "subtask_upload_datarate",
         [] { return get_subtask_upload_datarate(); }, 3025000, 1, 1},
        {"emule_sudr", in::stats, "emule", "emule_sudr", [] { return get_subtask_upload_datarate(); }, 3025000, 2,
         4000},
        {"partner_upload_datarate", in::settings, "emule", "partner_upload_datarate",
         [] { return get_partner_upload_datarate(); }, 3025000, 1, 1},
        {"emule_pudr", in::stats, "emule", "emule_pudr", [] { return get_partner_upload_datarate(); }, 3025000, 3,
         9000},
        // Booleans: the stored value is the opposite of the default.
        {"statistic_emule_switch", in::settings, "env", "statistic_emule_switch",
         [] { return is_statistic_emule_switch(); }, 0, 1, 1},
        {"tbsp_enable", in::stats, "emule", "tbsp_enable", [] { return is_tbsp_enable(); }, 0, 1, 1},
        {"ed2k_enable", in::settings, "emule", "ed2k_enable", [] { return is_ed2k_enable(); }, 1, 0, 0},
        {"kad_enable", in::settings, "emule", "kad_enable", [] { return is_kad_enable(); }, 1, 0, 0},
        {"p2sp_enable", in::settings, "emule", "p2sp_enable", [] { return is_p2sp_enable(); }, 1, 0, 0},
        {"tracker_enable", in::settings, "emule", "tracker_enable", [] { return is_tracker_enable(); }, 1, 0, 0},
        {"bt_speedup_enable", in::settings, "emule", "bt_speedup_enable", [] { return is_bt_speedup_enable(); }, 1, 0,
         0},
        {"p2sp_speedup_enable", in::settings, "emule", "p2sp_speedup_enable", [] { return is_p2sp_speedup_enable(); },
         1, 0, 0},
        {"source_exchange_enable", in::settings, "emule", "source_exchange_enable",
         [] { return is_source_exchange_enable(); }, 1, 0, 0},
        {"compress_enable", in::settings, "emule", "compress_enable", [] { return is_compress_enable(); }, 1, 0, 0},
        {"aich_enable", in::settings, "emule", "aich_enable", [] { return is_aich_enable(); }, 1, 0, 0},
        {"upload_limit", in::settings, "emule", "upload_limit", [] { return is_upload_limit(); }, 1, 0, 0},
        {"udp_source", in::settings, "emule", "udp_source", [] { return is_udp_source(); }, 1, 0, 0},
        {"nat_traverse", in::settings, "emule", "nat_traverse", [] { return is_nat_traverse(); }, 1, 0, 0},
        {"morvane_handshake", in::settings, "emule", "morvane_handshake", [] { return is_morvane_handshake(); }, 1, 0,
         0},
        {"obfuscation_enbale", in::settings, "emule", "obfuscation_enbale", [] { return is_obfuscation_enable(); }, 1,
         0, 0},
        {"sub_emule_task_enable", in::settings, "emule", "sub_emule_task_enable",
         [] { return is_sub_emule_task_enable(); }, 0, 1, 1},
        {"tb_server_enable", in::stats, "emule", "tb_server_enable", [] { return is_tb_server_enable(); }, 1, 0, 0},
        {"tb_enable", in::stats, "emule", "tb_enable", [] { return is_tb_enable(); }, 1, 0, 0},
        {"tlink_eval_enable", in::stats, "emule", "tlink_eval_enable", [] { return is_tlink_eval_enable(); }, 1, 0, 0},
    };
    return cases;
}

// Each accessor gives its default with empty stores, and reads its own key
// from its own store: the same key in the other store is a decoy.
TEST(setting_accessors, numbers_and_flags_read_their_key_with_their_default) {
    for (const number_case& c : number_cases()) {
        SCOPED_TRACE(c.name);
        {
            // The empty pair has a block of its own, so its installation has ended before the
            // filled pair below is installed.
            fake_setting_store settings;
            fake_stat_store stats;
            installed_stores installed(settings, stats);
            if (c.expected_default >= 0) {
                EXPECT_EQ(c.read(), c.expected_default);
            }
        }
        fake_setting_store settings;
        fake_stat_store stats;
        if (c.store == in::settings) {
            settings.put_number(c.section, c.key, c.stored);
            // The decoy is 100 higher, so a number taken from the wrong store shows up: for
            // hub_port the real value is 8080 and the decoy 8180.
            stats.put_number(c.section, c.key, c.stored + 100);
        } else {
            stats.put_number(c.section, c.key, c.stored);
            settings.put_number(c.section, c.key, c.stored + 100);
            // Keys with a settings-side twin: leave that twin unset.
            for (const char* twin : {"version_mjr", "version_min", "version_upd", "dispatch_max_pipes",
                                     "elink_eval_period", "eval_min_bytes"}) {
                // Replaces the decoy with the value these accessors take as unset in the settings
                // store: -1 for the version keys, where 0 is a real version, and 0 for the other
                // three. Without this the settings value would win: the eval_min_bytes row stores
                // 77 in the statistics store, and the decoy 177 would come back instead.
                if (std::string(c.key) == twin) settings.put_number(c.section, c.key, twin[0] == 'v' ? -1 : 0);
            }
        }
        installed_stores installed(settings, stats);
        EXPECT_EQ(c.read(), c.expected_stored);
    }
}

// The text counterpart of number_case. It needs no stored value or expected result, because the
// loop stores the same "mine" and "decoy" for every row.
struct text_case {
    const char* name;
    in store;
    const char* section;
    const char* key;
    std::function<std::string()> read;
    std::string expected_default;
};

// The two file names in this table come back bare, as "server.met" does, unlike the files in the
// next test, which get the module folder in front.
TEST(setting_accessors, texts_read_their_key_with_their_default) {
    const std::string folder = get_module_folder();
    ASSERT_FALSE(folder.empty());
    const std::vector<text_case> cases = {
        {"morvane_version", in::settings, "env", "morvane_version", [] { return setting::get_morvane_version(); }, ""},
        {"partner_id", in::settings, "env", "partner_id", [] { return setting::get_partner_id(); }, ""},
        {"server_file", in::settings, "emule", "server_file", [] { return get_server_file(); }, "server.met"},
        {"upload_list_file_name", in::settings, "emule", "upload_list_file_name",
         [] { return get_upload_list_file_name(); }, "emule_upload_list.dat"},
        {"hub_host", in::settings, "emule", "hub_host", [] { return get_hub_host(); }, "hub.morvane.invalid"},
        {"tracker_host", in::settings, "emule", "tracker_host", [] { return get_tracker_host(); },
         "tracker.morvane.invalid"},
        {"nat_server_host", in::stats, "emule", "nat_server_host", [] { return get_nat_server_host(); },
         "rendezvous.tobrin.invalid"},
        {"bei_info", in::stats, "emule", "bei_info", [] { return get_bei_info(); }, ""},
        {"pei_info", in::stats, "emule", "pei_info", [] { return get_pei_info(); }, ""},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            fake_setting_store settings;
            fake_stat_store stats;
            installed_stores installed(settings, stats);
            EXPECT_EQ(c.read(), c.expected_default);
        }
        // Starts again from fresh stores. "mine" goes to the row's own store and "decoy" to the
        // other, so reading the wrong store gives "decoy" and reading the wrong key gives the
        // default.
        fake_setting_store settings;
        fake_stat_store stats;
        (c.store == in::settings ? static_cast<void>(settings.put_text(c.section, c.key, "mine"))
                                 : static_cast<void>(stats.put_text(c.section, c.key, "mine")));
        (c.store == in::settings ? static_cast<void>(stats.put_text(c.section, c.key, "decoy"))
                                 : static_cast<void>(settings.put_text(c.section, c.key, "decoy")));
        installed_stores installed(settings, stats);
        EXPECT_EQ(c.read(), "mine");
    }
}

// The store holds a bare file name and the accessor puts the module folder in front, for the
// default and for a stored name alike.
TEST(setting_accessors, file_names_lie_in_the_module_folder) {
    const std::string folder = get_module_folder();
    ASSERT_FALSE(folder.empty());
    // The expected paths are plain concatenations, so they are right only if the folder ends in a
    // slash.
    ASSERT_EQ(folder.back(), '/');
    fake_setting_store settings;
    fake_stat_store stats;
    installed_stores installed(settings, stats);
    EXPECT_EQ(get_credit_file(), folder + "credits.met");
    EXPECT_EQ(get_secure_ident_file(), folder + "cryptkey.dat");
    EXPECT_EQ(get_kad_node_file(), folder + "nodes.dat");
    EXPECT_EQ(get_kad_boot_strap(), folder + "bootstrap.dat");
    // Stored after the installation and after the first reads, so these accessors must look in the
    // store at each call and not keep their first result.
    settings.put_text("emule", "credit_file", "c.met");
    settings.put_text("emule", "secure_ident_file", "k.dat");
    settings.put_text("emule", "kad_node_file", "n.dat");
    settings.put_text("emule", "kad_boot_strap", "b.dat");
    EXPECT_EQ(get_credit_file(), folder + "c.met");
    EXPECT_EQ(get_secure_ident_file(), folder + "k.dat");
    EXPECT_EQ(get_kad_node_file(), folder + "n.dat");
    EXPECT_EQ(get_kad_boot_strap(), folder + "b.dat");
}

// With no usable port stored, the accessor picks one from 16000 to 26239 and writes it to the
// settings store. An absent key and a stored 1 must behave alike, so both take the same checks.
TEST(setting_accessors, kad_port_one_means_unset_and_a_chosen_port_is_kept) {
    for (const bool stored_one : {false, true}) {
        fake_setting_store settings;
        fake_stat_store stats;
        if (stored_one) settings.put_number("emule", "kad_port", 1);
        installed_stores installed(settings, stats);
        const std::uint16_t port = get_kad_port();
        EXPECT_GE(port, 16000);
        EXPECT_LE(port, 16000 + 10239);
        EXPECT_EQ(settings.number("emule", "kad_port"), port);
        // The second read must find the stored port and not pick another, which would raise the
        // write count to 2. The put_number that prepares the store is not counted, so the count is
        // 1 in both rounds.
        EXPECT_EQ(get_kad_port(), port);
        EXPECT_EQ(settings.writes("emule", "kad_port"), 1);
    }
}

// Each block has its own pair of stores and tests one source of the nick: made on the spot, taken
// from the statistics store, or taken from the settings store.
TEST(setting_accessors, nick_name_comes_from_settings_then_statistics_else_is_made) {
    {
        // Absent in both: "[CHN]" and 1 to 8 characters 'A' to 'y', kept in
        // the statistics store and returned from there afterwards.
        fake_setting_store settings;
        fake_stat_store stats;
        installed_stores installed(settings, stats);
        const std::string nick = get_nick_name();
        // The prefix has five characters, so 5 + 1 = 6 is the shortest made nick and 5 + 8 = 13
        // the longest. The size is asserted first because substr(5) below throws on a shorter
        // text.
        ASSERT_GE(nick.size(), 6u);
        ASSERT_LE(nick.size(), 13u);
        EXPECT_EQ(nick.substr(0, 5), "[CHN]");
        // In ASCII the range from 'A' to 'y' also holds the few signs between 'Z' and 'a', so the
        // made part need not be letters only.
        for (const char c : nick.substr(5)) {
            EXPECT_GE(c, 'A');
            EXPECT_LE(c, 'y');
        }
        EXPECT_EQ(stats.text("emule", "nick_name"), nick);
        EXPECT_EQ(get_nick_name(), nick);
        EXPECT_EQ(stats.writes("emule", "nick_name"), 1);
    }
    {
        // The default in the settings store counts as unset.
        fake_setting_store settings;
        fake_stat_store stats;
        settings.put_text("emule", "nick_name", "[CHN]yourname");
        stats.put_text("emule", "nick_name", "Alice");
        installed_stores installed(settings, stats);
        EXPECT_EQ(get_nick_name(), "Alice");
        // A nick found in the statistics store is only read; it is not written back.
        EXPECT_EQ(stats.writes("emule", "nick_name"), 0);
    }
    {
        // A chosen nick wins over the statistics store and is written there.
        fake_setting_store settings;
        fake_stat_store stats;
        settings.put_text("emule", "nick_name", "Bob");
        stats.put_text("emule", "nick_name", "Alice");
        installed_stores installed(settings, stats);
        EXPECT_EQ(get_nick_name(), "Bob");
        EXPECT_EQ(stats.text("emule", "nick_name"), "Bob");
    }
}

// A settings text wins. Otherwise a statistics text of the form "[low,high]text" is taken if the
// build number lies in the range, both ends included. With build 62, "[62,62]edge" gives "edge",
// while "[63,70]MyMod" and "[1,61]old" give the built-in text.
TEST(setting_accessors, mod_version_rule) {
    struct mod_case {
        const char* setting_value;
        const char* stat_value;
        // nullopt means that there is no mod version at all, as "NULL" asks for. That is a
        // different result from the built-in text, which is given when nothing usable is stored.
        std::optional<std::string> expected;
    };
    const mod_case cases[] = {
        {"", "[60,70]MyMod 1.0", "MyMod 1.0"},
        {"", "[62,62]edge", "edge"},
        {"", "[63,70]MyMod", "qv build61"},
        {"", "[1,61]old", "qv build61"},
        {"", "[60,70]NULL", std::nullopt},
        {"NULL", "[60,70]MyMod", std::nullopt},
        {"Own", "[60,70]MyMod", "Own"},
        {"", "", "qv build61"},
        {"", "NULL", "qv build61"},  // not in the bracket form: not taken
        {"", "MyMod", "qv build61"},
        {"", "[1]x", "qv build61"},                           // "]" at position 2
        {"", "[6070]x", "qv build61"},                        // no comma
        {"", "[60,70", "qv build61"},                         // no "]"
        {"", "[ 60, 70]spaced", "spaced"},                    // atoi skips blanks
        {"", "[-5,70]x", "qv build61"},                       // -5 is 65531 as unsigned 16-bit
        {"", "[99999999999999999999999,70]x", "qv build61"},  // no overflow
        {"", "[65598,70]wrap", "wrap"},                       // 65598 is 62 as unsigned 16-bit
    };
    for (const mod_case& c : cases) {
        SCOPED_TRACE(std::string(c.setting_value) + " / " + c.stat_value);
        // The build number is an argument here, so the rows test the range rule without any store
        // being installed.
        EXPECT_EQ(compute_mod_version(c.setting_value, c.stat_value, 62), c.expected);
    }

    fake_setting_store settings;
    fake_stat_store stats;
    stats.put_text("emule", "mod_version", "[60,70]Stored");
    installed_stores installed(settings, stats);
    // The stored range is judged against this number, so it is pinned before the next line relies
    // on 62 lying between 60 and 70.
    EXPECT_EQ(get_build_number(), 62);
    EXPECT_EQ(get_mod_version(), "Stored");
    // The bracketed text is still in the statistics store, but the settings value hides it, from
    // the very next call.
    settings.put_text("emule", "mod_version", "NULL");
    EXPECT_EQ(get_mod_version(), std::nullopt);
}

// The rate is factor * factor * 1000, capped at INT32_MAX, and an absent or negative factor counts
// as 30. So 1465 gives 2146225000, which is below 2147483647, while 1466 would give 2149156000 and
// is capped.
TEST(setting_accessors, rates_compute_in_64_bits_and_clamp) {
    constexpr std::int32_t max = INT32_MAX;
    struct rate_case {
        // nullopt stands for a key that is not stored. Zero is a real factor and gives a rate of
        // 0, not the default.
        std::optional<std::int64_t> factor;
        std::int32_t expected;
    };
    // 46341 is the first factor whose square alone, 2147488281, passes INT32_MAX. Cutting 2^32 +
    // 30 to its low 32 bits would leave 30 and give 900000. INT64_MAX cannot be squared in 64
    // bits, so a factor must be limited before it is multiplied.
    const rate_case cases[] = {
        {std::nullopt, 900000},  // default 30
        {0, 0},
        {1465, 1465 * 1465 * 1000},  // 2146225000, the largest that fits
        {1466, max},
        {46341, max},
        {std::int64_t{1} << 40, max},
        {(std::int64_t{1} << 32) + 30, max},  // the whole stored value counts
        {INT64_MAX, max},
        {-7, 900000},  // negative: unset
        {INT64_MIN, 900000},
    };
    for (const rate_case& c : cases) {
        SCOPED_TRACE(c.factor ? std::to_string(*c.factor) : "none");
        EXPECT_EQ(rate_from_factor(c.factor, 30), c.expected);
        fake_setting_store settings;
        fake_stat_store stats;
        // Only the factor is stored. A number under upload_datarate in the settings store would be
        // returned as it stands, as the 1234 row of number_cases shows, and the factor would not
        // be used.
        if (c.factor) stats.put_number("emule", "emule_udr", *c.factor);
        installed_stores installed(settings, stats);
        EXPECT_EQ(get_upload_datarate(), c.expected);
    }
}

// The default is the period divided by 1000, with the fraction dropped, times 8192 and capped at
// INT32_MAX. A period of 1000000 gives 1000 * 8192 = 8192000, and 999 gives 0. With no period
// stored, 300000 applies and gives 300 * 8192.
TEST(setting_accessors, eval_min_bytes_default_follows_the_report_period) {
    struct eval_case {
        std::optional<std::int64_t> setting_period;
        std::optional<std::int64_t> stat_period;
        std::int32_t expected;
    };
    // 262143 * 8192 is 2147475456 and still fits; the next step is one more than INT32_MAX. For -1
    // the unsigned division gives 4294967, and that times 8192 is far above the cap, whereas a
    // signed division would give 0.
    const eval_case cases[] = {
        {std::nullopt, std::nullopt, 300 * 8192},
        {1000000, std::nullopt, 1000 * 8192},
        {std::nullopt, 999, 0},
        {std::nullopt, 262143000, 262143 * 8192},  // the largest that fits
        {std::nullopt, 262144000, INT32_MAX},      // 262144 << 13 is 2^31
        {-1, std::nullopt, INT32_MAX},             // unsigned division of 0xFFFFFFFF
    };
    for (const eval_case& c : cases) {
        fake_setting_store settings;
        fake_stat_store stats;
        // Nothing is stored under eval_min_bytes itself, since a value there would be returned in
        // place of the computed default.
        if (c.setting_period) settings.put_number("emule", "elink_eval_period", *c.setting_period);
        if (c.stat_period) stats.put_number("emule", "elink_eval_period", *c.stat_period);
        installed_stores installed(settings, stats);
        EXPECT_EQ(get_eval_min_bytes(), c.expected);
    }
}

// A stored text counts only if it decodes to exactly 16 bytes; otherwise the result is nullopt,
// the same as for an absent key. The setter keeps the same rule and does not write a 15-byte span.
TEST(setting_accessors, user_hash_is_base64_of_exactly_16_bytes) {
    fake_setting_store settings;
    fake_stat_store stats;
    installed_stores installed(settings, stats);
    EXPECT_EQ(get_user_hash(), std::nullopt);

    stats.put_text("emule", "user_hash", "AAECAwQFBgcICQoLDA0ODw==");  // bytes 0 to 15
    user_hash_bytes expected{};
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(get_user_hash(), expected);

    // The first text has 20 characters without padding, which makes 15 bytes, and the second has
    // 24 with one "=", which makes 17. Both are valid base64 of the wrong length; the third is not
    // base64.
    for (const char* bad : {"AAECAwQFBgcICQoLDA0O", "AAECAwQFBgcICQoLDA0ODxA=", "not base64!"}) {
        stats.put_text("emule", "user_hash", bad);
        EXPECT_EQ(get_user_hash(), std::nullopt) << bad;
    }

    std::uint8_t bytes[16];
    // The bytes 100 to 115 differ from the 0 to 15 used above, so the text expected below can come
    // only from this write.
    for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(100 + i);
    set_user_hash(bytes);
    EXPECT_EQ(stats.text("emule", "user_hash"), "ZGVmZ2hpamtsbW5vcHFycw==");
    set_user_hash(std::span<const std::uint8_t>(bytes, 15));
    // The count is still 1 from the 16-byte hash, so the 15-byte span was not written. The texts
    // placed with put_text are not counted.
    EXPECT_EQ(stats.writes("emule", "user_hash"), 1);
}

// Unlike the user hash, this one is kept in the settings store, and a text that later becomes
// unusable does not clear the result. The good value must therefore be set and read before the
// text is spoiled.
TEST(setting_accessors, kad_hash_keeps_the_last_decoded_value) {
    fake_setting_store settings;
    fake_stat_store stats;
    installed_stores installed(settings, stats);
    EXPECT_TRUE(get_kad_hash().empty());

    std::uint8_t bytes[16];
    for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    set_kad_hash(bytes);
    EXPECT_EQ(settings.text("emule", "kad_hash"), "AAECAwQFBgcICQoLDA0ODw==");
    const std::vector<std::uint8_t> expected(bytes, bytes + 16);
    EXPECT_EQ(get_kad_hash(), expected);

    settings.put_text("emule", "kad_hash", "");  // empty: the last value stays
    EXPECT_EQ(get_kad_hash(), expected);
    settings.put_text("emule", "kad_hash", "%%%%");  // undecodable: the same
    EXPECT_EQ(get_kad_hash(), expected);

    // A hash of 15 bytes is dropped, so the write count stays at 1 from the 16-byte one.
    set_kad_hash(std::span<const std::uint8_t>(bytes, 15));
    EXPECT_EQ(settings.writes("emule", "kad_hash"), 1);
}

// The rule looks at the last eight characters. If they are one seven-character name and its slash,
// they are cut off: "/opt/app/program/" becomes "/opt/app/". In "/abcde/x/" they hold a second
// slash, so the folder is kept whole. "/program/" has nine characters, just enough for a path, and
// leaves "/".
TEST(setting_accessors, cfg_file_path_rule) {
    struct path_case {
        const char* module_folder;
        const char* expected;
    };
    const path_case cases[] = {
        {"/opt/app/program/", "/opt/app/Profiles/emule/"},  // seven-character name: its parent
        {"/opt/app/modules/", "/opt/app/Profiles/emule/"},
        {"/opt/app/plugins2/", "/opt/app/plugins2/Profiles/emule/"},  // eight characters: the folder itself
        {"/opt/app/lib/", "/opt/app/lib/Profiles/emule/"},            // "app/lib/" is 8 characters but two names
        {"/usr/lib/", "/usr/lib/Profiles/emule/"},
        {"/abcde/x/", "/abcde/x/Profiles/emule/"},
        {"/program/", "/Profiles/emule/"},
        {"program/", ""},  // 8 characters or fewer: no path
        {"/a/", ""},
        {"", ""},
    };
    for (const path_case& c : cases) {
        EXPECT_EQ(compute_cfg_file_path(c.module_folder, "Profiles/emule/"), c.expected) << c.module_folder;
    }

    fake_setting_store settings;
    fake_stat_store stats;
    // Must be stored before the first get_cfg_file_path call, because that call fixes the path and
    // "other/" then changes nothing.
    settings.put_text("emule", "cfg_file_path", "conf/");
    installed_stores installed(settings, stats);
    const std::string first = get_cfg_file_path();
    EXPECT_EQ(first, compute_cfg_file_path(get_module_folder(), "conf/"));
    settings.put_text("emule", "cfg_file_path", "other/");
    EXPECT_EQ(get_cfg_file_path(), first);  // computed once
}

TEST(setting_accessors, secure_ident_and_kad_port_write_back) {
    fake_setting_store settings;
    fake_stat_store stats;
    installed_stores installed(settings, stats);
    // Zero differs from the default of 3, so reading it back shows that a stored 0 is a real value
    // and does not count as absent.
    set_secure_ident(0);
    EXPECT_EQ(settings.number("emule", "secure_ident"), 0);
    EXPECT_EQ(get_secure_ident(), 0);
    // Any port but 1 would do here, since a stored 1 means unset and the read would pick another
    // port.
    set_kad_port(4672);
    EXPECT_EQ(get_kad_port(), 4672);
}

}  // namespace
