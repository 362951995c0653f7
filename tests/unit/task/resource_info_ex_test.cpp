/*
 * Checks the resource table by adding urls, counting bytes against their indexes and reading back
 * entries and totals. add_resource returns the index that the later calls take, so the order of
 * adding fixes the numbers used below. Indexes outside the table are tried on both the writing and
 * the reading side.
 */
#include "task/resource_info_ex.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ResourceInfoEx, CountsBytesPerEntryAndInTotalsThatSetApartUrlsStartingWithB) {
    mutex lock;
    resource_info_ex table(&lock);
    // Equal urls are not merged: the third call makes an entry of its own, with its own bytes.
    EXPECT_EQ(table.add_resource("emule://10.0.0.1:4662"), 0);
    EXPECT_EQ(table.add_resource("bt://tracker"), 1);
    EXPECT_EQ(table.add_resource("emule://10.0.0.1:4662"), 2);
    EXPECT_EQ(table.count(), 3);
    EXPECT_EQ(table.find_by_url("emule://10.0.0.1:4662"), 0) << "the first equal url";
    EXPECT_EQ(table.find_by_url("http://x"), -1);

    table.add_bytes(0, 100, 10);
    table.add_bytes(1, 1000, 7);
    table.add_bytes(2, 5, 0);
    // Outside the table: nothing.
    table.add_bytes(3, 1u << 20, 1u << 20);
    table.add_bytes(-1, 1u << 20, 1u << 20);
    table.set_state(1, 4);
    table.set_state(9, 4);

    std::uint64_t first = 0;
    std::uint64_t second = 0;
    table.get_byte_totals(first, second);
    // 100 + 1000 + 5 = 1105 and 10 + 7 + 0 = 17.
    EXPECT_EQ(first, 1105u);
    EXPECT_EQ(second, 17u);
    table.get_b_totals(first, second);
    EXPECT_EQ(first, 1000u);
    EXPECT_EQ(second, 7u);

    const resource_info_entry b = table.get_entry(1);
    EXPECT_EQ(b.url, "bt://tracker");
    EXPECT_EQ(b.state, 4u);
    EXPECT_EQ(b.first_bytes, 1000u);
    EXPECT_EQ(b.second_bytes, 7u);
}

TEST(ResourceInfoEx, AnEntryOutsideTheTableIsUnknown) {
    resource_info_ex table(nullptr);
    table.add_resource("emule://10.0.0.1:4662");
    table.add_bytes(0, 5, 5);
    // With one entry, 1 is the first index past the end.
    for (const int index : {1, -1, 1000}) {
        const resource_info_entry e = table.get_entry(index);
        EXPECT_EQ(e.state, 0u) << index;
        EXPECT_EQ(e.url, "unknown") << index;
        EXPECT_EQ(e.first_bytes, 0u) << index;
        EXPECT_EQ(e.second_bytes, 0u) << index;
    }
}

}  // namespace
