// Reads a key table of docs/settings.md for the tests that check it against
// the kernel's and the host's key tables.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace settings_doc {

inline std::string strip(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

inline std::string unquote(const std::string& cell) {
    return cell.size() >= 2 && cell.front() == '`' && cell.back() == '`' ? cell.substr(1, cell.size() - 2) : cell;
}

// The rows of the table under the heading `heading` (up to the next "## "
// heading) whose first cell is a `name`, by "store section key" (the third,
// first and second cells): the cells after the third. A row without
// `columns` cells, or one listed twice, fails the calling test.
inline std::map<std::string, std::vector<std::string>> rows_under(const std::string& heading, std::size_t columns) {
    std::ifstream in(std::string(KP_TEST_SOURCE_DIR) + "/docs/settings.md");
    EXPECT_TRUE(in.good());
    std::map<std::string, std::vector<std::string>> rows;
    bool inside = false;
    bool found = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            inside = line == heading;
            found = found || inside;
            continue;
        }
        if (!inside || line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        std::stringstream parts(line.substr(1));
        std::string cell;
        while (std::getline(parts, cell, '|')) cells.push_back(strip(cell));
        if (cells.size() != columns) {
            ADD_FAILURE() << "malformed row: " << line;
            continue;
        }
        const std::string name = cells[2] + " " + unquote(cells[0]) + " " + unquote(cells[1]);
        EXPECT_EQ(rows.count(name), 0u) << "listed twice: " << name;
        rows[name] = std::vector<std::string>(cells.begin() + 3, cells.end());
    }
    EXPECT_TRUE(found) << "docs/settings.md has no heading " << heading;
    return rows;
}

}  // namespace settings_doc
