/*
 * Holds the host's table of setting keys against two other sources: the rows of the settings
 * document and the kernel's own key table. The first test matches keys and document rows in both
 * directions, the second looks for clashes and bad ranges inside the host's table, and the third
 * walks both kernel lists by index. name_of gives the text by which rows are looked up, duplicates
 * found and failures labelled.
 */
#include "host/host_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/setting_keys.h"
#include "unit/settings_doc_table.h"

namespace {

// Joins the three parts with single spaces; the document rows are looked up by exactly this text.
std::string name_of(std::string_view store, std::string_view section, std::string_view key) {
    return std::string(store) + " " + std::string(section) + " " + std::string(key);
}

TEST(host_settings, docs_list_every_key_of_the_table) {
    auto rows = settings_doc::rows_under("## The host's keys", 7);
    for (const host_setting_key& key : host_setting_keys) {
        const std::string name = name_of(host_setting_store_name(key.store), key.section, key.key);
        const auto found = rows.find(name);
        if (found == rows.end()) {
            ADD_FAILURE() << "not in docs/settings.md: " << name;
            // Carries on after a miss, so one run reports the other missing keys too.
            continue;
        }
        EXPECT_EQ(found->second[0], host_setting_type_name(key.type)) << name;
        EXPECT_EQ(found->second[1], host_setting_values_text(key)) << name;
        EXPECT_EQ(found->second[2], host_setting_default_text(key)) << name;
        EXPECT_EQ(found->second[3], key.meaning) << name;
        // A matched row is taken out, so what is left at the end is documented but has no key.
        rows.erase(found);
    }
    for (const auto& row : rows) ADD_FAILURE() << "documented but not in the table: " << row.first;
}

TEST(host_settings, each_key_is_declared_once_and_apart_from_the_kernel_keys) {
    std::set<std::string> seen;
    for (const host_setting_key& key : host_setting_keys) {
        const std::string name = name_of(host_setting_store_name(key.store), key.section, key.key);
        EXPECT_TRUE(seen.insert(name).second) << name;
        EXPECT_FALSE(key.meaning.empty()) << name;
        // A '|' would end the cell in a Markdown table row.
        EXPECT_EQ(key.meaning.find('|'), std::string_view::npos) << name;
        for (const kernel_setting_name& kernel : kernel_setting_names)
            EXPECT_FALSE(kernel.section == key.section && kernel.key == key.key) << name << " is a kernel key too";
        if (key.type == host_setting_type::int32 || key.type == host_setting_type::uint16) {
            const setting_rule type = rule_of_type(key.type);
            EXPECT_LE(type.minimum, key.minimum) << name;
            EXPECT_LE(key.minimum, key.number) << name;
            EXPECT_LE(key.number, key.maximum) << name;
            EXPECT_LE(key.maximum, type.maximum) << name;
        }
    }
}

// The host's copy of the kernel's keys, entry by entry against the kernel's
// own table (which the host cannot include).
TEST(host_settings, kernel_names_match_the_kernel_table) {
    // Must be fatal: the loop indexes both arrays by the same i.
    ASSERT_EQ(std::size(kernel_setting_names), std::size(setting_keys));
    for (std::size_t i = 0; i < std::size(setting_keys); ++i) {
        const setting_key& kernel = setting_keys[i];
        const kernel_setting_name& copy = kernel_setting_names[i];
        const std::string name = name_of(setting_store_name(kernel.store), kernel.section, kernel.key);
        EXPECT_EQ(copy.section, kernel.section) << "entry " << i << ": " << name;
        EXPECT_EQ(copy.key, kernel.key) << "entry " << i << ": " << name;
        EXPECT_EQ(host_setting_store_name(copy.store), setting_store_name(kernel.store)) << name;
        EXPECT_EQ(host_setting_type_name(copy.type), setting_type_name(kernel.type)) << name;
    }
}

}  // namespace
