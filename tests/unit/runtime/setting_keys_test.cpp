/*
 * Keeps the setting_keys table and docs/settings.md in step. documented_rows turns the document's
 * table into a map under the name "store section key"; the first test builds the same name from
 * each declared key, compares the cells and removes the match, so what remains is documented but
 * not declared. The second test checks the declared table by itself.
 */
#include "runtime/setting_keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace {

std::string strip(std::string text) {
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    // A text of spaces alone has no first position, and substr would throw on npos, hence the
    // separate case.
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

std::string unquote(const std::string& cell) {
    // The length check keeps a single backquote from counting as both the opening and the closing
    // one.
    return cell.size() >= 2 && cell.front() == '`' && cell.back() == '`' ? cell.substr(1, cell.size() - 2) : cell;
}

// The rows of the key table in docs/settings.md, by (store, section, key):
// the type, default and meaning cells.
std::map<std::string, std::vector<std::string>> documented_rows() {
    std::ifstream in(std::string(KP_TEST_SOURCE_DIR) + "/docs/settings.md");
    EXPECT_TRUE(in.good());
    std::map<std::string, std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        // Accepts lines that start with a bar and a backquoted cell, which passes over headings
        // and separator rows.
        if (line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        // Dropping the first bar avoids an empty leading cell. The six cells are section, key,
        // store, type, default and meaning.
        std::stringstream parts(line.substr(1));
        std::string cell;
        while (std::getline(parts, cell, '|')) cells.push_back(strip(cell));
        if (cells.size() != 6) {
            ADD_FAILURE() << "malformed row: " << line;
            continue;
        }
        const std::string name = cells[2] + " " + unquote(cells[0]) + " " + unquote(cells[1]);
        EXPECT_EQ(rows.count(name), 0u) << "listed twice: " << name;
        rows[name] = {cells[3], cells[4], cells[5]};
    }
    return rows;
}

TEST(setting_keys, docs_list_every_key_of_the_table) {
    auto rows = documented_rows();
    for (const setting_key& key : setting_keys) {
        const std::string name = std::string(setting_store_name(key.store)) + " " + std::string(key.section) + " " +
                                 std::string(key.key);
        const auto found = rows.find(name);
        if (found == rows.end()) {
            ADD_FAILURE() << "not in docs/settings.md: " << name;
            continue;
        }
        EXPECT_EQ(found->second[0], setting_type_name(key.type)) << name;
        EXPECT_EQ(found->second[1], setting_default_text(key)) << name;
        EXPECT_EQ(found->second[2], key.meaning) << name;
        rows.erase(found);
    }
    for (const auto& row : rows) ADD_FAILURE() << "documented but not in the table: " << row.first;
}

TEST(setting_keys, each_store_section_and_key_is_declared_once) {
    std::set<std::string> seen;
    for (const setting_key& key : setting_keys) {
        const std::string name = std::string(setting_store_name(key.store)) + " " + std::string(key.section) + " " +
                                 std::string(key.key);
        EXPECT_TRUE(seen.insert(name).second) << name;
        EXPECT_FALSE(key.meaning.empty()) << name;
        // A bar in the meaning would split its cell in the document's table.
        EXPECT_EQ(key.meaning.find('|'), std::string_view::npos) << name;
    }
}

}  // namespace
