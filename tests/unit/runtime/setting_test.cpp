/*
 * Tests the typed reads and writes of setting and stat_data against fake stores, and the life of
 * the holder behind them. Without a holder, or with a null or failing store, reads give the
 * caller's default. The holder is shared by the whole process, so each test has to leave none
 * behind, through installed_stores or an explicit destroy.
 */
#include "runtime/setting.h"

#include <gtest/gtest.h>

#include "runtime/stat_data.h"
#include "tests/unit/runtime/fake_store.h"

namespace {

TEST(setting, typed_reads_follow_the_store_rules) {
    fake_setting_store settings;
    fake_stat_store stats;
    settings.put_number("s", "wide", (std::int64_t{1} << 32) + 5);  // low 32 bits: 5
    settings.put_number("s", "minus", -1);
    settings.put_number("s", "high", std::int64_t{0x180000000});  // low 32 bits: INT32_MIN
    settings.put_number("s", "one", 1);
    settings.put_number("s", "two", 2);
    settings.put_number("s", "zero", 0);
    settings.put_text("s", "empty", "");
    // The length is given because the text has a NUL inside; the read must return all three bytes
    // and not stop at the NUL.
    settings.put_text("s", "text", std::string("a\0b", 3));
    installed_stores installed(settings, stats);

    EXPECT_EQ(setting::get_int("s", "wide", 7), 5);
    EXPECT_EQ(setting::get_int("s", "minus", 7), -1);
    EXPECT_EQ(setting::get_int("s", "high", 7), INT32_MIN);
    EXPECT_EQ(setting::get_int("s", "absent", 7), 7);
    EXPECT_EQ(setting::get_int("s", "text", 7), 7);  // a text is no number

    EXPECT_TRUE(setting::get_bool("s", "one", false));
    EXPECT_FALSE(setting::get_bool("s", "two", true));  // true only for exactly 1
    EXPECT_FALSE(setting::get_bool("s", "zero", true));
    EXPECT_TRUE(setting::get_bool("s", "absent", true));

    EXPECT_EQ(setting::get_string("s", "text", "d"), std::string("a\0b", 3));
    EXPECT_EQ(setting::get_string("s", "empty", "d"), "d");  // empty counts as absent
    EXPECT_EQ(setting::get_string("s", "absent", "d"), "d");
}

TEST(setting, writes_pass_section_key_and_value_by_length) {
    fake_setting_store settings;
    fake_stat_store stats;
    installed_stores installed(settings, stats);
    // Views into a longer text: the store must get exactly the viewed bytes.
    const std::string backing = "sectionkeyvalue!";
    // The views cover bytes 0 to 6, 7 to 9 and 10 to 14, and none is followed by a NUL. Code that
    // ignored the length would run on into the next word or the "!".
    const std::string_view section(backing.data(), 7), key(backing.data() + 7, 3), value(backing.data() + 10, 5);
    setting::set_string(section, key, value);
    setting::set_int(section, key, -2);
    setting::set_bool("s", "flag", true);
    EXPECT_EQ(settings.text("section", "key"), "value");
    EXPECT_EQ(settings.number("section", "key"), -2);  // sign-extended
    EXPECT_EQ(settings.number("s", "flag"), 1);
    stat_data::set_string("t", "k", "");
    EXPECT_EQ(stats.text("t", "k"), "");
    // nullopt means that nothing was stored, unlike the empty text above, so the write reached the
    // statistics store alone.
    EXPECT_EQ(settings.text("t", "k"), std::nullopt);
}

TEST(setting, defaults_without_holder_without_store_and_on_failure) {
    EXPECT_EQ(setting::instance(), nullptr);
    EXPECT_EQ(setting::get_int("s", "k", 9), 9);
    EXPECT_EQ(stat_data::get_string("s", "k", "d"), "d");
    setting::set_int("s", "k", 1);  // no holder: nothing happens

    setting::create_if_absent(nullptr);  // the host offers no settings store
    stat_data::create_if_absent(nullptr);
    EXPECT_EQ(setting::get_string("s", "k", "d"), "d");
    EXPECT_TRUE(stat_data::get_bool("s", "k", true));
    setting::set_string("s", "k", "v");
    // An existing holder is kept, so these must go before the fakes below can be installed.
    setting::destroy();
    stat_data::destroy();

    fake_setting_store settings;
    fake_stat_store stats;
    settings.put_number("s", "k", 3);
    installed_stores installed(settings, stats);
    // The store fails only after it is installed with 3 in it, so the 9 below is the default and
    // not a missing key.
    settings.fail_everything();
    EXPECT_EQ(setting::get_int("s", "k", 9), 9);
}

TEST(setting, holder_is_made_once_and_holds_one_reference) {
    fake_setting_store first;
    fake_setting_store second;
    setting::create_if_absent(&first);
    setting* made = setting::instance();
    setting::create_if_absent(&second);  // one exists already: kept
    EXPECT_EQ(setting::instance(), made);
    // One reference belongs to the fake from the start and one to the holder. The second store was
    // not taken and stays at 1.
    EXPECT_EQ(first.references(), 2u);
    EXPECT_EQ(second.references(), 1u);
    setting::destroy();
    EXPECT_EQ(setting::instance(), nullptr);
    EXPECT_EQ(first.references(), 1u);
}

TEST(setting, show_peer_id_is_read_when_the_holder_is_made) {
    fake_setting_store settings;
    fake_stat_store stats;
    // Must be stored before the installation: the flag is read once at that point, so the later
    // change to 0 is not seen.
    settings.put_number("debug", "show_peer_id", 1);
    {
        installed_stores installed(settings, stats);
        EXPECT_TRUE(setting::is_show_peer_id());
        settings.put_number("debug", "show_peer_id", 0);
        EXPECT_TRUE(setting::is_show_peer_id());
    }
    // The block has ended and the holder is gone, so the flag is false again.
    EXPECT_FALSE(setting::is_show_peer_id());
}

}  // namespace
