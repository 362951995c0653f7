#include "emule/emule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "com_class/kernel_control.h"
#include "emule/client_credit_list.h"
#include "emule/emule_antidlp.h"
#include "emule/emule_peer.h"
#include "emule/emule_secure_ident.h"
#include "plugin/module_utility.h"
#include "plugin/p2p_transfer_layer.h"
#include "plugin/qv_interface_manager.h"
#include "runtime/base64.h"
#include "task/emule_task_list.h"
#include "task/emule_upload_manager.h"
#include "unit/plugin/fake_host.h"
#include "unit/runtime/fake_store.h"
#include "unit/runtime/kernel_files.h"
#include "unit/runtime/temp_folder.h"

namespace {

// The kernel's stores, a host whose transfer layer answers the addresses,
// and the kernel's files in a temporary folder.
class emule_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        host.offer(IID_IP2pTransferLayer, &layer);
        qv_interface_manager::create_if_absent(&host);
        keep_kernel_files_in(settings, files);
        settings.put_number("emule", "kad_port", 4672);
        emule::set_step_observer([this](std::string_view step) { steps.emplace_back(step); });
        emule::set_kernel_parts(&kernel_task_parts());
    }
    void TearDown() override {
        emule::set_step_observer({});
        if (emule* lifecycle = emule::existing(); lifecycle != nullptr && lifecycle->is_started()) lifecycle->stop();
        emule::destroy();
        emule::set_kernel_parts(nullptr);
        qv_interface_manager::destroy();
        forget_local_peer_id();
    }

    void switch_all(bool on) {
        settings.put_number("emule", "ed2k_enable", on);
        settings.put_number("emule", "kad_enable", on);
        settings.put_number("emule", "nat_traverse", on);
        // This setting is a level and not a plain switch, so on means 3 here.
        settings.put_number("emule", "secure_ident", on ? 3 : 0);
    }

    // The local peer after a start.
    emule_peer& started_peer() {
        // Starting a running kernel does nothing, so a test may call this helper repeatedly and
        // get the same peer. The reference is good only until the next stop, which deletes the
        // local peer.
        emule::instance()->start();
        emule_peer* peer = emule::instance()->get_local_peer();
        EXPECT_NE(peer, nullptr);
        return *peer;
    }

    static const emule_tag* tag(const emule_peer& peer, std::uint8_t name) { return peer.get_tags().find(name); }

    temp_folder files;
    fake_setting_store settings;
    fake_stat_store stats;
    // Members are built in declaration order and destroyed in reverse. The two stores must stay
    // declared above this one, which refers to them.
    installed_stores stores{settings, stats};
    fake_host::plugin_host host;
    fake_host::transfer_layer layer;
    std::vector<std::string> steps;
};

using lifecycle = emule_fixture;

// These steps open a start whatever the switches say. The switched steps follow them, and the
// second list closes the start.
const std::vector<std::string> start_always_first = {"seed_random", "create_local_peer", "build_identity",
                                                     "start_connection_manager", "take_public_tcp_port"};
const std::vector<std::string> start_always_last = {"load_credits", "create_reimport_manager", "create_stat_object",
                                                    "start_upload_manager", "create_searcher"};

// `a` is taken by value, so appending to it leaves the caller's constant list unchanged.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& middle,
                                const std::vector<std::string>& b) {
    a.insert(a.end(), middle.begin(), middle.end());
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Both phases are compared as complete lists, so an added, missing or moved step fails the test.
// The stop is not the exact reverse of the start: searches end first, and credits are saved just
// before the local peer is deleted.
TEST_F(lifecycle, runs_the_fixed_order_with_every_switch_off_and_on) {
    struct order_case {
        bool on;
        std::vector<std::string> start_switched;
        std::vector<std::string> stop_switched;
    };
    const std::vector<std::string> stop_first = {"stop_searches", "stop_upload_manager", "delete_stat_object",
                                                 "delete_antidlp_and_reimport", "stop_connection_manager"};
    const std::vector<std::string> stop_last = {"save_credits", "delete_local_peer", "delete_singletons"};
    const order_case cases[] = {
        {false, {}, {}},
        {true,
         {"start_server_side", "start_kad", "start_nat_traversal", "start_secure_ident"},
         {"stop_server_side", "stop_kad", "stop_nat_traversal"}},
    };
    // The second case starts the kernel again in the same process, so it also shows that a stop
    // leaves it able to start afresh.
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.on ? "all on" : "all off");
        switch_all(c.on);
        steps.clear();
        ASSERT_TRUE(emule::instance()->start());
        EXPECT_EQ(steps, joined(start_always_first, c.start_switched, start_always_last));
        EXPECT_NE(emule::instance()->get_local_peer(), nullptr);

        // Emptied between the phases so that the stop list is compared without the start steps.
        steps.clear();
        ASSERT_TRUE(emule::instance()->stop());
        EXPECT_EQ(steps, joined(stop_first, c.stop_switched, stop_last));
        EXPECT_EQ(emule::instance()->get_local_peer(), nullptr);
        // existing() is used because it does not create the object; asking through a creating
        // accessor would hide a singleton that had been deleted.
        EXPECT_EQ(emule_secure_ident::existing(), nullptr);
        EXPECT_EQ(client_credit_list::existing(), nullptr);
        EXPECT_EQ(emule_task_list::existing(), nullptr);
        EXPECT_EQ(emule_antidlp::existing(), nullptr);
    }
}

TEST_F(lifecycle, a_second_start_does_nothing_and_the_stop_reads_the_switches_again) {
    switch_all(false);
    ASSERT_TRUE(emule::instance()->start());
    emule_peer* peer = emule::instance()->get_local_peer();
    steps.clear();
    EXPECT_TRUE(emule::instance()->start());
    // No step was recorded, so the second start returned before doing any work, and the peer is
    // still the same object.
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(emule::instance()->get_local_peer(), peer);

    // The server side switched on while the kernel runs is stopped too.
    settings.put_number("emule", "ed2k_enable", 1);
    emule::instance()->stop();
    // The server side was off at the start, so this step can appear only if stop reads the setting
    // again and does not remember what was started.
    EXPECT_NE(std::find(steps.begin(), steps.end(), "stop_server_side"), steps.end());
    EXPECT_FALSE(emule::instance()->is_started());
}

TEST_F(lifecycle, the_nat_registration_starts_only_while_the_upload_manager_shares_files) {
    // The upload list lies in a data folder of the test's own.
    struct data_folder_guard {
        explicit data_folder_guard(const std::string& folder) { ::setenv("KP_DATA_DIR", folder.c_str(), 1); }
        ~data_folder_guard() { ::unsetenv("KP_DATA_DIR"); }
    } data_folder(files / "data");
    switch_all(false);
    const auto registrations = [&] { return std::count(steps.begin(), steps.end(), "start_nat_registration"); };

    steps.clear();
    ASSERT_TRUE(emule::instance()->start());
    EXPECT_EQ(registrations(), 0);
    emule::instance()->stop();

    // One shared file: its data and configuration files, and the list
    // naming them.
    const std::string hash = "0123456789ABCDEF0123456789ABCDEF";
    write_whole_file(files / "shared.bin", "x");
    write_whole_file(files / (hash + ".cfg"), "x");
    emule_upload_manager::upload_task_info entry;
    entry.link_text = "ed2k://|file|shared.bin|1|" + hash + "|/";
    entry.save_folder = files.path();
    entry.cfg_folder = files.path();
    entry.file_name = "shared.bin";
    ASSERT_TRUE(emule_upload_manager::save_list({{std::string(16, '\x01'), entry}}));
    steps.clear();
    ASSERT_TRUE(emule::instance()->start());
    EXPECT_EQ(registrations(), 1);
    emule::instance()->stop();
}

TEST_F(lifecycle, a_missing_key_file_is_created_and_loaded) {
    settings.put_number("emule", "secure_ident", 3);
    emule::instance()->start();
    ASSERT_NE(emule_secure_ident::existing(), nullptr);
    EXPECT_TRUE(emule_secure_ident::existing()->has_key());
    // The level stays at 3 when the key could be made; a failure would set it to 0.
    EXPECT_EQ(settings.number("emule", "secure_ident"), 3);
    struct stat info {};
    ASSERT_EQ(::stat((files / "cryptkey.dat").c_str(), &info), 0);
    // The mask drops the file type bits from st_mode. What remains must be 0600: read and write
    // for the owner and nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(read_whole_file(files / "cryptkey.dat").find("\n"), std::string::npos);
}

TEST_F(lifecycle, a_key_file_that_cannot_be_made_switches_secure_identification_off) {
    settings.put_number("emule", "secure_ident", 2);
    // The parent folder does not exist, so the key file cannot be created there.
    settings.put_text("emule", "secure_ident_file", from_module_folder(files / "no_such_folder/cryptkey.dat"));
    emule::instance()->start();
    EXPECT_EQ(settings.number("emule", "secure_ident"), 0);
    // The next identity announces none.
    emule::instance()->stop();
    // The identity is built before secure identification starts, so the 0 stored during the first
    // start reaches the tags only with this second one.
    emule_peer& peer = started_peer();
    ASSERT_NE(tag(peer, emule_peer::tag_misc_options_1), nullptr);
    // Bits 16 to 19 of this tag hold the secure identification level.
    EXPECT_EQ((tag(peer, emule_peer::tag_misc_options_1)->get_u32() >> 16) & 0xF, 0u);
}

// A credits.met of version 17 with one record.
std::string version_17_credits() {
    // The layout is a version byte, a four-byte record count and one record of 38 bytes: 16 for
    // the hash, five 32-bit values and 2 reserved bytes. The explicit lengths are needed because
    // the literals contain zero bytes, which would otherwise end them early.
    std::string bytes(1, '\x11');
    bytes += std::string("\x01\x00\x00\x00", 4);
    for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<char>(0xA0 + i));
    bytes += std::string("\x10\x00\x00\x00", 4);  // uploaded low
    bytes += std::string("\x20\x00\x00\x00", 4);  // downloaded low
    bytes += std::string("\x30\x00\x00\x00", 4);  // last seen
    bytes += std::string("\x00\x00\x00\x00", 4);  // uploaded high
    bytes += std::string("\x01\x00\x00\x00", 4);  // downloaded high
    // A nonzero value shows that the reserved bytes survive loading and saving.
    bytes += std::string("\x07\x00", 2);          // reserved
    return bytes;
}

TEST_F(lifecycle, loads_the_credits_at_start_and_saves_them_at_stop) {
    // Loading and saving credits does not depend on the switches, so the test runs with them off.
    switch_all(false);
    write_whole_file(files / "credits.met", version_17_credits());
    emule::instance()->start();
    ASSERT_NE(client_credit_list::existing(), nullptr);
    EXPECT_EQ(client_credit_list::existing()->size(), 1u);
    emule::instance()->stop();

    // Written again as version 18: the 38 bytes of the record, key length
    // 0 and 80 zero key bytes.
    const std::string v17 = version_17_credits();
    // substr(1, 42) skips the old version byte and keeps the 4-byte count and the 38-byte record.
    // The 81 zeros are one key length byte and 80 key bytes, for 124 bytes in all.
    const std::string expected = std::string(1, '\x12') + v17.substr(1, 4 + 38) + std::string(81, '\0');
    EXPECT_EQ(read_whole_file(files / "credits.met"), expected);
}

// ---------------------------------------------------------------------------
// The local identity

using identity = emule_fixture;

// The published layout of the capability tags, field by field.
std::uint32_t expected_misc_options_1(std::uint32_t secure_ident, bool compress, bool aich) {
    const std::uint32_t unicode = 1, udp_version = 4, source_exchange = 4, extended_requests = 2, comments = 1,
                        no_browsing = 1;
    // The fields have to stay clear of each other's bits. With level 3, compression and AICH on,
    // the result is 0x34134214: AICH and unicode give the top digit 3, then come UDP version 4,
    // compression 1 and level 3, and the low half is 0x4214.
    return (std::uint32_t{aich} << 29) | (unicode << 28) | (udp_version << 24) | (std::uint32_t{compress} << 20) |
           (secure_ident << 16) | (source_exchange << 12) | (extended_requests << 8) | (comments << 4) |
           (no_browsing << 2);
}
std::uint32_t expected_misc_options_2(bool requests, bool requires_) {
    const std::uint32_t kad_version = 4, large_files = 1, obfuscation = 1;
    // Without either flag the value is 4 + 0x10 + 0x80 = 0x94. A request adds 0x100, giving 0x194,
    // and a requirement adds 0x200 more, giving 0x394.
    return kad_version | (large_files << 4) | (obfuscation << 7) | (std::uint32_t{requests} << 8) |
           (std::uint32_t{requires_} << 9);
}

TEST_F(identity, the_capability_tags_follow_the_settings) {
    struct tag_case {
        const char* name;
        // Settings of section "emule" (number values) put before the start.
        std::vector<std::pair<const char*, std::int64_t>> put;
        std::uint32_t misc_1;
        std::uint32_t misc_2;
        std::uint32_t version;
        bool has_peer_id;
        bool has_nat_mark;
    };
    const tag_case cases[] = {
        {"defaults", {}, expected_misc_options_1(3, true, true), 0x94, 0xC000, true, true},
        {"secure identification 1",
         {{"secure_ident", 1}},
         expected_misc_options_1(1, true, true),
         0x94,
         0xC000,
         true,
         true},
        {"no compression", {{"compress_enable", 0}}, expected_misc_options_1(3, false, true), 0x94, 0xC000, true, true},
        {"no AICH", {{"aich_enable", 0}}, expected_misc_options_1(3, true, false), 0x94, 0xC000, true, true},
        {"obfuscation requested",
         {{"crypt_option", 1}},
         expected_misc_options_1(3, true, true),
         expected_misc_options_2(true, false),
         0xC000,
         true,
         true},
        {"obfuscation required",
         {{"crypt_option", 2}},
         expected_misc_options_1(3, true, true),
         expected_misc_options_2(true, true),
         0xC000,
         true,
         true},
        {"version 0.50.1",
         {{"version_mjr", 0}, {"version_min", 50}, {"version_upd", 1}},
         expected_misc_options_1(3, true, true),
         0x94,
         (50u << 10) | (1u << 7),
         true,
         true},
        {"version 1.2.3",
         {{"version_mjr", 1}, {"version_min", 2}, {"version_upd", 3}},
         expected_misc_options_1(3, true, true),
         0x94,
         (1u << 17) | (2u << 10) | (3u << 7),
         true,
         true},
        {"no handshake", {{"morvane_handshake", 0}}, expected_misc_options_1(3, true, true), 0x94, 0xC000, false, true},
        {"no NAT traversal", {{"nat_traverse", 0}}, expected_misc_options_1(3, true, true), 0x94, 0xC000, true, false},
    };
    EXPECT_EQ(expected_misc_options_2(false, false), 0x94u);
    const std::pair<const char*, std::int64_t> base[] = {
        {"secure_ident", 3}, {"compress_enable", 1}, {"aich_enable", 1},  {"crypt_option", 0},
        {"version_mjr", -1}, {"version_min", -1},    {"version_upd", -1}, {"morvane_handshake", 1},
        {"nat_traverse", 1}, {"ed2k_enable", 0},     {"kad_enable", 0},
    };
    for (const tag_case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [key, value] : base) settings.put_number("emule", key, value);
        for (const auto& [key, value] : c.put) settings.put_number("emule", key, value);

        emule_peer& peer = started_peer();
        ASSERT_NE(tag(peer, emule_peer::tag_misc_options_1), nullptr);
        ASSERT_NE(tag(peer, emule_peer::tag_misc_options_2), nullptr);
        ASSERT_NE(tag(peer, emule_peer::tag_emule_version), nullptr);
        ASSERT_NE(tag(peer, emule_peer::tag_udp_ports), nullptr);
        EXPECT_EQ(tag(peer, emule_peer::tag_misc_options_1)->get_u32(), c.misc_1);
        EXPECT_EQ(tag(peer, emule_peer::tag_misc_options_2)->get_u32(), c.misc_2);
        EXPECT_EQ(tag(peer, emule_peer::tag_emule_version)->get_u32(), c.version);
        // The Kad port in both halves.
        EXPECT_EQ(tag(peer, emule_peer::tag_udp_ports)->get_u32(), (4672u << 16) | 4672u);
        const emule_tag* peer_id = tag(peer, emule_peer::tag_transfer_peer_id);
        EXPECT_EQ(peer_id != nullptr, c.has_peer_id);
        if (peer_id != nullptr) {
            EXPECT_EQ(peer_id->get_string(), layer.peer_id);
        }
        const emule_tag* nat = tag(peer, emule_peer::tag_nat_traversal);
        EXPECT_EQ(nat != nullptr, c.has_nat_mark);
        if (nat != nullptr) {
            EXPECT_EQ(nat->get_u32(), 0x1489E90Cu);
        }
        for (const auto& [name, value] : peer.get_tags().tags()) EXPECT_TRUE(value.is_u32() || value.is_string());
        emule::instance()->stop();
    }
}

TEST_F(identity, the_user_hash_is_made_once_with_the_emule_marks_and_reused) {
    switch_all(false);
    const kademlia_uint128 first = started_peer().get_user_hash();
    // The marks sit at byte 5 (14) and byte 14 (0x6F), counted from zero. A newly made hash has to
    // carry both.
    EXPECT_EQ(first.data()[5], 14);
    EXPECT_EQ(first.data()[14], 0x6F);
    // Kept in the statistics store as Base64 of the 16 bytes.
    const std::optional<std::string> stored = stats.text("emule", "user_hash");
    ASSERT_TRUE(stored);
    std::string decoded;
    ASSERT_TRUE(base64_decode(*stored, decoded));
    EXPECT_EQ(decoded, first.to_string());
    emule::instance()->stop();

    const kademlia_uint128 second = started_peer().get_user_hash();
    EXPECT_EQ(second, first);
    // The count is still 1 after two starts, so the second start read the stored hash and did not
    // write it again.
    EXPECT_EQ(stats.writes("emule", "user_hash"), 1);
    emule::instance()->stop();

    // A stored value that is not 16 bytes counts as none and is replaced.
    stats.put_text("emule", "user_hash", base64_encode(std::string(15, 'x')));
    const kademlia_uint128 third = started_peer().get_user_hash();
    EXPECT_FALSE(third == first);
    EXPECT_EQ(third.data()[5], 14);
    EXPECT_EQ(third.data()[14], 0x6F);
    // The store has to hold the new hash as well; otherwise the next start would make yet another
    // one.
    ASSERT_TRUE(base64_decode(*stats.text("emule", "user_hash"), decoded));
    EXPECT_EQ(decoded, third.to_string());
}

TEST_F(identity, the_nick_carries_the_chn_mark_once) {
    switch_all(false);
    // The mark is matched by case: "[chn]carol" does not count as marked and gets a second prefix.
    const std::pair<const char*, const char*> cases[] = {
        {"Alice", "[CHN]Alice"},
        {"[CHN]Bob", "[CHN]Bob"},
        {"[chn]carol", "[CHN][chn]carol"},
    };
    for (const auto& [stored, announced] : cases) {
        SCOPED_TRACE(stored);
        settings.put_text("emule", "nick_name", stored);
        emule_peer& peer = started_peer();
        EXPECT_EQ(peer.get_nick(), announced);
        // The nick travels as the long-form string tag 0x01.
        ASSERT_NE(tag(peer, emule_peer::tag_nick), nullptr);
        // These nicks show that the long form is asked for: "[CHN]Bob" has only 8 bytes and would
        // otherwise get a short string type.
        EXPECT_EQ(tag(peer, emule_peer::tag_nick)->type(), emule_tag::type_string);
        emule::instance()->stop();
    }
}

TEST_F(identity, the_mod_version_tag_is_left_out_for_null) {
    switch_all(false);
    settings.put_text("emule", "mod_version", "my mod 2");
    ASSERT_NE(tag(started_peer(), emule_peer::tag_mod_version), nullptr);
    // The second started_peer call finds the kernel running and returns the same peer.
    EXPECT_EQ(tag(started_peer(), emule_peer::tag_mod_version)->get_string(), "my mod 2");
    emule::instance()->stop();
    // The text "NULL" means that no tag is wanted. The kernel is stopped first because the tags
    // are built at start.
    settings.put_text("emule", "mod_version", "NULL");
    EXPECT_EQ(tag(started_peer(), emule_peer::tag_mod_version), nullptr);
}

TEST_F(identity, address_client_id_and_port_come_from_the_transfer_layer) {
    switch_all(false);
    struct address_case {
        const char* name;
        HRESULT firewalled;
        std::uint32_t public_ip;
        bool mapped;
        std::uint32_t expected_ip;
        std::uint16_t expected_port;
    };
    // Addresses keep their first octet in the low byte, so 0x0200007F is 127.0.0.2. S_OK means
    // firewalled and S_FALSE means not. A mapped port, 14662, is announced in place of 4662; with
    // no public address the peer falls back to 127.0.0.1.
    const address_case cases[] = {
        {"open host", S_FALSE, 0x0200007F, true, 0x0200007F, 14662},
        {"no public address", S_FALSE, 0, false, 0x0100007F, 4662},
        {"firewalled", S_OK, 0x0200007F, true, 0x0200007F, 14662},
    };
    for (const address_case& c : cases) {
        SCOPED_TRACE(c.name);
        layer.firewalled = c.firewalled;
        layer.public_ip = c.public_ip;
        layer.mapped = c.mapped;
        emule_peer& peer = started_peer();
        EXPECT_EQ(peer.get_ip(), c.expected_ip);
        EXPECT_EQ(peer.get_port(), c.expected_port);
        if (c.firewalled == S_OK) {
            // IDs below 0x1000000 are low IDs. The exact value is left open for a firewalled host,
            // while an open host uses its own address as the ID.
            EXPECT_LT(peer.get_client_id(), 0x1000000u);
            EXPECT_TRUE(peer.is_low_id());
        } else {
            EXPECT_EQ(peer.get_client_id(), c.expected_ip);
        }
        emule::instance()->stop();
    }
}

TEST_F(identity, a_login_refreshes_address_id_port_and_server) {
    switch_all(false);
    layer.firewalled = S_OK;
    emule_peer& peer = started_peer();
    // These changes come after the start, so the peer can pick them up only through
    // refresh_identity. The reference stays usable because the peer is updated in place.
    layer.public_ip = 0;
    layer.mapped = false;
    layer.listen_port = 4663;
    emule::instance()->refresh_identity(0x05060708, true, 0x0A00007F, 4661);
    // The refresh takes over a public address of 0 as it is, unlike the start, which falls back to
    // 127.0.0.1.
    EXPECT_EQ(peer.get_ip(), 0u);
    // The ID given by the login wins: 0x05060708 is not below 0x1000000, so the peer has a high ID
    // although the layer still reports a firewall.
    EXPECT_EQ(peer.get_client_id(), 0x05060708u);
    EXPECT_FALSE(peer.is_low_id());
    EXPECT_EQ(peer.get_port(), 4663);
    EXPECT_EQ(peer.get_server_ip(), 0x0A00007Fu);
    EXPECT_EQ(peer.get_server_port(), 4661);

    // Without a current server the server stays; a port of 0 changes none.
    layer.listen_port = 0;
    // With false as the second argument the zero server address and port are ignored, while the
    // new ID still takes effect.
    emule::instance()->refresh_identity(0x00FFFFFF, false, 0, 0);
    EXPECT_TRUE(peer.is_low_id());
    EXPECT_EQ(peer.get_port(), 4663);
    EXPECT_EQ(peer.get_server_ip(), 0x0A00007Fu);
}

TEST(emule, the_login_text_tells_low_from_high_id) {
    // GBK bytes, from Python's codec: "(低ID 内网)" and "(高ID 外网)".
    const std::string low = "\x28\xb5\xcd\x49\x44\x20\xc4\xda\xcd\xf8\x29";
    const std::string high = "\x28\xb8\xdf\x49\x44\x20\xcd\xe2\xcd\xf8\x29";
    // The two sides of the boundary are 0x00FFFFFF, the largest low ID, and 0x01000000, the
    // smallest high one. Zero counts as low.
    EXPECT_EQ(emule::client_id_text(0x00FFFFFF), low);
    EXPECT_EQ(emule::client_id_text(0), low);
    EXPECT_EQ(emule::client_id_text(0x01000000), high);
}

}  // namespace
