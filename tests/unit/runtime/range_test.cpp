/*
 * Checks range arithmetic near the top of 64 bits, where an end saturates at all ones instead of
 * wrapping and a length of all ones marks an open-ended range. Containment and intersection are
 * then tested on those saturated ends, with both forms of intersect_ranges run over one table.
 */
#include "runtime/range.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t all_ones = range::open_length;

TEST(range, end_saturates_at_all_ones) {
    EXPECT_EQ(range(10, 5).end(), 15u);
    EXPECT_EQ(range(10, all_ones).end(), all_ones);
    EXPECT_EQ(range(all_ones - 10, 10).end(), all_ones);
    EXPECT_EQ(range(all_ones - 10, 11).end(), all_ones);  // would wrap to 0
    EXPECT_EQ(range(all_ones - 10, 1000).end(), all_ones);
    EXPECT_TRUE(range(7, all_ones).is_open_ended());
    EXPECT_TRUE(range(5, 0).empty());
    // A start at all ones leaves no byte before the saturated end, so the range is empty despite
    // its length of 9.
    EXPECT_TRUE(range(all_ones, 9).empty());
}

TEST(range, orders_by_start_then_length) {
    EXPECT_TRUE(range(1, 100) < range(2, 1));
    EXPECT_TRUE(range(2, 1) < range(2, 2));
    EXPECT_TRUE(range(2, 2) < range(2, all_ones));
    EXPECT_FALSE(range(2, 2) < range(2, 2));
    EXPECT_EQ(range(3, 4), range(3, 4));
    EXPECT_NE(range(3, 4), range(3, 5));
}

TEST(range, is_contain_uses_saturated_ends) {
    const range open(100, all_ones);
    EXPECT_TRUE(open.is_contain(range(100, 1)));
    EXPECT_TRUE(open.is_contain(range(1ull << 62, 1ull << 62)));
    EXPECT_TRUE(open.is_contain(range(all_ones - 1, all_ones)));
    EXPECT_FALSE(open.is_contain(range(99, 2)));
    EXPECT_TRUE(range(0, 10).is_contain(range(0, 10)));
    EXPECT_FALSE(range(0, 10).is_contain(range(5, 6)));
    // A sum past 2^64 does not wrap into a small end that fits anywhere.
    EXPECT_FALSE(range(0, 100).is_contain(range(50, all_ones - 20)));
}

TEST(range, intersect_ranges_both_forms) {
    struct row {
        range a, b, expected;
    };
    // Each overlap runs from the larger start to the smaller end: {100, all_ones} and {50, 60}
    // meet in [100, 110). It is open-ended only if both inputs are.
    const row rows[] = {
        {{0, 10}, {5, 10}, {5, 5}},
        {{5, 10}, {0, 10}, {5, 5}},
        {{0, 100}, {20, 10}, {20, 10}},
        {{0, 10}, {10, 10}, {0, 0}},  // touching is no overlap
        {{10, 10}, {0, 10}, {0, 0}},
        {{0, 10}, {50, 10}, {0, 0}},
        {{5, 0}, {0, 10}, {0, 0}},  // an empty range overlaps nothing
        {{100, all_ones}, {50, 60}, {100, 10}},
        {{100, all_ones}, {200, all_ones}, {200, all_ones}},
        // Both end at all ones; only one is open-ended: the overlap is finite.
        {{100, all_ones}, {all_ones - 10, 10}, {all_ones - 10, 10}},
        {{all_ones - 10, 100}, {all_ones - 5, all_ones}, {all_ones - 5, 5}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.a.start << "+" << r.a.length << " & " << r.b.start << "+" << r.b.length);
        EXPECT_EQ(intersect_ranges(r.a, r.b), r.expected);
        // Holds a wrong value first, so a failed intersection must still overwrite it with {0, 0}.
        range out(1, 1);
        EXPECT_EQ(intersect_ranges(r.a, r.b, out), r.expected.length != 0);
        EXPECT_EQ(out, r.expected);
    }
}

}  // namespace
