/*
 * Compares the setting_keys table with the key table in docs/settings.md in both directions, by a
 * name made of store, section and key, and checks that the table has no repeated key and no
 * meaning that the document could not show.
 */
#include "runtime/setting_keys.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "unit/settings_doc_table.h"

namespace {

// The rows of the kernel's key table in docs/settings.md, by (store,
// section, key): the type, default and meaning cells.
std::map<std::string, std::vector<std::string>> documented_rows() {
    return settings_doc::rows_under("## The kernel's keys", 6);
}

TEST(setting_keys, docs_list_every_key_of_the_table) {
    auto rows = documented_rows();
    for (const setting_key& key : setting_keys) {
        const std::string name =
            std::string(setting_store_name(key.store)) + " " + std::string(key.section) + " " + std::string(key.key);
        const auto found = rows.find(name);
        if (found == rows.end()) {
            ADD_FAILURE() << "not in docs/settings.md: " << name;
            continue;
        }
        EXPECT_EQ(found->second[0], setting_type_name(key.type)) << name;
        EXPECT_EQ(found->second[1], setting_default_text(key)) << name;
        EXPECT_EQ(found->second[2], key.meaning) << name;
        // A matched row is removed, so whatever is left after the loop is documented without being
        // in the table.
        rows.erase(found);
    }
    for (const auto& row : rows) ADD_FAILURE() << "documented but not in the table: " << row.first;
}

TEST(setting_keys, each_store_section_and_key_is_declared_once) {
    std::set<std::string> seen;
    for (const setting_key& key : setting_keys) {
        const std::string name =
            std::string(setting_store_name(key.store)) + " " + std::string(key.section) + " " + std::string(key.key);
        // insert gives false in second when the name is already in the set, which is how a
        // repeated key shows up.
        EXPECT_TRUE(seen.insert(name).second) << name;
        EXPECT_FALSE(key.meaning.empty()) << name;
        // In a Markdown table a bare '|' ends the cell, so a meaning with one would be split.
        EXPECT_EQ(key.meaning.find('|'), std::string_view::npos) << name;
    }
}

}  // namespace
