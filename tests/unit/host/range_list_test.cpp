/*
 * Checks range_list, a sorted set of half-open offset ranges, by replaying each change on a bitset
 * small enough to compare whole. Random starts and lengths drive the list and the bitset side by
 * side; as_model turns the list back into bits and checks its record layout on the way, so one
 * equality covers both content and form. The bitmap cannot reach offsets near UINT64_MAX, so the
 * last two tests use hand-worked values there.
 */
#include "host/services/range_list.h"

#include <gtest/gtest.h>

#include <bitset>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using kp_host_io::range_list;

// Small, so that random ranges often collide, touch and nest.
constexpr std::size_t universe = 120;
using model = std::bitset<universe>;

// Covers start up to but not including start + length, clipped to the universe. The sum must not
// wrap, so this serves small offsets only.
model mark(std::uint64_t start, std::uint64_t length) {
    model m;
    for (std::uint64_t i = start; i < start + length && i < universe; ++i) m.set(i);
    return m;
}

// The list as a bitmap, checking the records' own rules on the way: sorted,
// none empty, no two overlapping or touching.
model as_model(const range_list& list) {
    model m;
    bool first = true;
    std::uint64_t previous_end = 0;
    for (const range_record& r : list.records()) {
        EXPECT_GT(r.length, 0u);
        if (!first) {
            // Strictly greater: {0, 5} followed by {5, 3} fails here, because touching ranges must
            // have been merged into {0, 8}.
            EXPECT_GT(r.start, previous_end);
        }
        first = false;
        previous_end = r.start + r.length;
        m |= mark(r.start, r.length);
    }
    EXPECT_TRUE(is_well_formed_range_array(list.count(), list.data()));
    return m;
}

// A random list of a few ranges, given in a random order, overlapping or not.
range_list random_list(std::mt19937& generator, model& bits) {
    std::vector<range_record> records;
    const int n = static_cast<int>(generator() % 6);
    for (int i = 0; i < n; ++i) {
        const std::uint64_t start = generator() % universe;
        // Gives 0 to universe - start, so zero-length ranges occur and no range passes the top.
        const std::uint64_t length = generator() % (universe - start + 1);
        records.push_back(range_record{start, length});
        bits |= mark(start, length);
    }
    return range_list::from_records(static_cast<std::uint32_t>(records.size()), records.data());
}

// Random operations checked against a plain bitmap.
TEST(RangeList, AgreesWithABitmapUnderRandomOperations) {
    // The fixed seed repeats the same sequence on every run, so a reported round and step can be
    // reproduced.
    std::mt19937 generator(20);
    for (int round = 0; round < 300; ++round) {
        range_list list;
        model expected;
        for (int step = 0; step < 30; ++step) {
            const std::uint64_t start = generator() % universe;
            const std::uint64_t length = generator() % (universe - start + 1);
            const model range = mark(start, length);
            model other_bits;
            switch (generator() % 8) {
            case 0:
            case 1:
                list.add(start, length);
                expected |= range;
                break;
            case 2:
                list.remove(start, length);
                expected &= ~range;
                break;
            case 3: {
                const range_list other = random_list(generator, other_bits);
                EXPECT_EQ(as_model(other), other_bits);
                list.add(other);
                expected |= other_bits;
                break;
            }
            case 4: {
                const range_list other = random_list(generator, other_bits);
                list.remove(other);
                expected &= ~other_bits;
                break;
            }
            case 5: {
                const range_list other = random_list(generator, other_bits);
                EXPECT_EQ(as_model(list.intersection(other)), expected & other_bits);
                EXPECT_EQ(as_model(other.intersection(list)), expected & other_bits);
                break;
            }
            case 6:
                // slice takes an end offset, not a length: start 10 and length 5 ask for slice(10,
                // 15).
                EXPECT_EQ(as_model(list.slice(start, start + length)), expected & range);
                break;
            case 7:
                list.cut_at(start);
                // A cut drops every offset from start upwards; mark clips the oversized length.
                expected &= ~mark(start, universe);
                break;
            }
            // Stops at the first mismatch, since later steps build on this state. It also shows
            // that intersection and slice left the list itself unchanged.
            ASSERT_EQ(as_model(list), expected) << "round " << round << " step " << step;
            EXPECT_EQ(list.total(), expected.count());
            EXPECT_EQ(list.empty(), expected.none());
            // For a zero length, range has no bits, so contains must be true and overlaps false.
            EXPECT_EQ(list.contains(start, length), (range & ~expected).none());
            EXPECT_EQ(list.overlaps(start, length), (range & expected).any());
        }
    }
}

// A few ranges against a list of many (a pipe's assignment against the
// needed bytes) give the same bytes from either side.
TEST(RangeList, IntersectionOfFewRangesWithManyAgreesWithABitmap) {
    std::mt19937 generator(21);
    range_list many;
    model many_bits;
    // Two offsets taken and one left free (1-2, 4-5, up to 118-119), so nothing merges and 40
    // separate ranges remain.
    for (std::uint64_t start = 1; start + 2 <= universe; start += 3) {
        many.add(start, 2);
        many_bits |= mark(start, 2);
    }
    ASSERT_EQ(many.count(), 40u);
    for (int round = 0; round < 500; ++round) {
        model few_bits;
        range_list few;
        const int n = 1 + static_cast<int>(generator() % 2);
        for (int i = 0; i < n; ++i) {
            const std::uint64_t start = generator() % universe;
            const std::uint64_t length = generator() % (universe - start + 1);
            few.add(start, length);
            few_bits |= mark(start, length);
        }
        EXPECT_EQ(as_model(few.intersection(many)), few_bits & many_bits) << "round " << round;
        EXPECT_EQ(as_model(many.intersection(few)), few_bits & many_bits) << "round " << round;
    }
}

TEST(RangeList, RangesNearTheEndOfTheOffsetsAreCutAtTheLastOffset) {
    // The end is exclusive and stops at UINT64_MAX, so the first range shrinks from 100 to 10 and
    // the second becomes empty and is dropped.
    range_list list{{UINT64_MAX - 10, 100}, {UINT64_MAX, 5}};
    ASSERT_EQ(list.count(), 1u);
    EXPECT_EQ(list.records()[0].start, UINT64_MAX - 10);
    EXPECT_EQ(list.records()[0].length, 10u);
    EXPECT_TRUE(is_well_formed_range_array(list.count(), list.data()));
    EXPECT_FALSE(list.contains(UINT64_MAX - 10, 11));
    EXPECT_TRUE(list.contains(UINT64_MAX - 10, 10));
    // Start plus length would wrap here; the removal must still reach the top, leaving the 5
    // offsets from UINT64_MAX - 10 to UINT64_MAX - 6.
    list.remove(UINT64_MAX - 5, UINT64_MAX);
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(list, (range_list{{UINT64_MAX - 10, 5}}));
    // An empty list is handed over as count 0 and a null pointer.
    EXPECT_EQ(range_list().data(), nullptr);
    EXPECT_TRUE(range_list::from_records(3, nullptr).empty());
}

TEST(RangeList, KeepsRangesUpToTheTopOfTheOffsets) {
    range_list list;
    list.add(UINT64_MAX - 10, 10);
    // Added after the higher range, yet it must come first in the records.
    list.add(0, 5);
    EXPECT_TRUE(list.contains(UINT64_MAX - 10, 10));
    // Trims offset 0 from the low range; the high one ends exactly at UINT64_MAX and stays whole.
    list = list.slice(1, UINT64_MAX);
    EXPECT_EQ(list, (range_list{{1, 4}, {UINT64_MAX - 10, 10}}));
    list.cut_at(UINT64_MAX - 1);
    EXPECT_EQ(list, (range_list{{1, 4}, {UINT64_MAX - 10, 9}}));
    list.remove(UINT64_MAX - 5, 5);
    EXPECT_EQ(list.records().back().length, 5u);
}

}  // namespace
