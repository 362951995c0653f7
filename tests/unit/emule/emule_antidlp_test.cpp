/*
 * Checks how emule_antidlp rates a peer by its mod text, nick and version, how its rules are
 * parsed and unscrambled, and how it limits two kinds of slots. The rating walks two rule lists, a
 * refused one and then a favoured one, each taken from the store or from built-in rules. Tests put
 * their store values before they create the object that reads them. Slot limits come from the
 * store too, but follow changes made later.
 */
#include "emule/emule_antidlp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/unit/runtime/fake_store.h"

namespace {

// Store values made by Python's base64.b32encode (fill removed) of the rule
// text XORed with the key bytes 5a67b4818ebb6855c2cfdc29760310fd.
// "LeechMod;*;0;*|;Tobrin|xmule;Bob;60;*"
constexpr const char* refused_value = "CYBNDYXG6YDTD6PF44MU2KLMYYHARVXT47KRILNPXKYEYTKBP6PWCUMEXKSA";
// "qv build|Tobrin;*;0x3C"
constexpr const char* favoured_value = "FMIZJY732ICDDPU3WNFQI2T6YZYFZBHZXX4A";

struct peer_case {
    const char* mod;
    const char* nick;
    std::uint32_t version;
    // 0 for a peer on the refused list, 100 for one on the favoured list, 10 for one that matches
    // neither.
    int expected;
};

class emule_antidlp_test : public ::testing::Test {
protected:
    fake_setting_store _settings;
    fake_stat_store _stats;
    // Declared after both stores because members are destroyed in reverse order: the installation
    // ends while the stores it refers to still exist.
    installed_stores _installed{_settings, _stats};

    void classify(const std::vector<peer_case>& cases) {
        // Created inside the helper so that it sees the values the test has already put into the
        // stores; one object serves all the cases.
        emule_antidlp antidlp;
        for (const peer_case& c : cases) {
            SCOPED_TRACE(std::string(c.mod) + " / " + c.nick + " / " + std::to_string(c.version));
            EXPECT_EQ(antidlp.classify_peer(c.mod, c.nick, c.version, ""), c.expected);
        }
    }
};

TEST_F(emule_antidlp_test, built_in_rules_with_empty_store_values) {
    classify({
        {"qv build 1234", "anyone", 0x3C, 100},
        {"Tobrin", "x", 0, 100},
        {"xQDx", "anyone", 0, 0},
        // The refused list is walked first.
        {"qv build QD", "x", 0, 0},
        {"", "my Tobrin box", 0, 0},
        // The empty mod pattern needs an empty mod text.
        {"eMule", "my Tobrin box", 0, 10},
        {"mode ver=5", "bob", 0, 10},
        {"", "", 0, 10},
        // Matching is case-sensitive.
        {"QV BUILD", "x", 0, 10},
        {"qd", "x", 0, 10},
    });
}

TEST_F(emule_antidlp_test, scrambled_store_values_replace_the_built_in_rules) {
    _stats.put_text("emule", "bei_info", refused_value);
    _stats.put_text("emule", "pei_info", favoured_value);
    // Patterns match anywhere in the text, so the rule for "Bob" also catches "Bobby". Its version
    // 60 must match as well: 61 falls through to 10.
    classify({
        {"LeechMod 2", "x", 1, 0},
        {"", "Tobrin", 0, 0},
        // A rule with a version matches that version only.
        {"xmule", "Bob", 60, 0},
        {"xmule", "Bob", 61, 10},
        {"xmule", "Bobby", 60, 0},
        {"xmule", "Al", 60, 10},
        {"qv build", "x", 0, 100},
        // The favoured "Tobrin" rule had a version that is no decimal number.
        {"Tobrin", "x", 0x3C, 10},
        // The built-in "QD" rule is gone.
        {"QD", "x", 0, 10},
    });
}

TEST_F(emule_antidlp_test, undecodable_store_value_leaves_its_list_empty) {
    _stats.put_text("emule", "bei_info", "not base32!");
    emule_antidlp antidlp;
    antidlp.load();
    EXPECT_TRUE(antidlp.is_loaded());
    EXPECT_TRUE(antidlp.refused_rules().empty());
    // Each list is settled on its own: the favoured one has no store value here and keeps its two
    // built-in rules.
    EXPECT_EQ(antidlp.favoured_rules().size(), 2u);
    // The built-in refused rules do not return when a stored value is unreadable, so "QD" is rated
    // normal.
    EXPECT_EQ(antidlp.classify_peer("QD", "x", 0, ""), emule_antidlp::class_normal);

    emule_antidlp oversized;
    oversized.load_rules(std::string(emule_antidlp::max_rule_text_size + 1, 'A'), "");
    EXPECT_TRUE(oversized.favoured_rules().empty());
}

TEST(emule_antidlp, rule_text_parsing) {
    // Seven non-empty rules leave four. Empty pieces between bars are skipped, d has a version
    // that is no number, and e has 2^32, one more than 32 bits hold. A missing field becomes "*"
    // or 0, but the nick of c is present and empty, so it stays empty.
    const auto rules = emule_antidlp::parse_rules("a|||b;n|c;;7;h;extra|d;*;x|e;*;4294967296|f;*;4294967295|");
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[0].mod_pattern, "a");
    EXPECT_EQ(rules[0].nick_pattern, "*");
    EXPECT_EQ(rules[0].version, 0u);
    EXPECT_EQ(rules[0].user_hash_pattern, "*");
    EXPECT_EQ(rules[1].mod_pattern, "b");
    EXPECT_EQ(rules[1].nick_pattern, "n");
    EXPECT_EQ(rules[2].mod_pattern, "c");
    EXPECT_EQ(rules[2].nick_pattern, "");
    EXPECT_EQ(rules[2].version, 7u);
    EXPECT_EQ(rules[2].user_hash_pattern, "h");
    EXPECT_EQ(rules[3].mod_pattern, "f");
    EXPECT_EQ(rules[3].version, 4294967295u);

    std::string many;
    for (std::size_t i = 0; i < emule_antidlp::max_rules + 5; ++i) many += "m|";
    EXPECT_EQ(emule_antidlp::parse_rules(many).size(), emule_antidlp::max_rules);

    std::string text;
    ASSERT_TRUE(emule_antidlp::unscramble(emule_antidlp::scramble("x;y;1;z"), text));
    EXPECT_EQ(text, "x;y;1;z");
    // A round trip alone would also pass if both directions were wrong in the same way; the fixed
    // value rules that out.
    EXPECT_EQ(emule_antidlp::scramble("qv build|Tobrin;*;0x3C"), favoured_value);
}

TEST_F(emule_antidlp_test, slots_stop_at_the_store_limits) {
    emule_antidlp antidlp;
    // With no number in the store the limit is 512.
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(antidlp.acquire_primary_slot());
    EXPECT_FALSE(antidlp.acquire_primary_slot());
    EXPECT_EQ(antidlp.primary_slots(), 512);

    // The limit is read again on every call.
    _stats.put_number("emule", "emule_primn", 513);
    EXPECT_TRUE(antidlp.acquire_primary_slot());
    EXPECT_FALSE(antidlp.acquire_primary_slot());

    _stats.put_number("emule", "emule_pricbsmn", 2);
    EXPECT_TRUE(antidlp.acquire_secondary_slot());
    EXPECT_TRUE(antidlp.acquire_secondary_slot());
    EXPECT_FALSE(antidlp.acquire_secondary_slot());
    // Three releases against two held slots: the count stops at 0 and does not turn negative,
    // which would let extra slots through later.
    for (int i = 0; i < 3; ++i) antidlp.release_secondary_slot();
    EXPECT_EQ(antidlp.secondary_slots(), 0);
    EXPECT_TRUE(antidlp.acquire_secondary_slot());
}

}  // namespace
