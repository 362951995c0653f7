/*
 * Drives a set of byte ranges through random adds, removals and intersections and compares it
 * after each step with a bitset holding one bit per offset. Turning the set's records back into a
 * bitset also checks their layout, so one comparison covers content and form. A second test covers
 * offsets near the top of 64 bits, where no bitmap can reach.
 */
#include "host/services/byte_range_set.h"

#include <gtest/gtest.h>

#include <bitset>
#include <cstdint>
#include <random>
#include <vector>

// Equal ranges, for the comparisons below (internal to this file).
static bool operator==(const range_record& a, const range_record& b) {
    return a.start == b.start && a.length == b.length;
}

namespace {

using kp_host_io::byte_range_set;

constexpr std::size_t universe = 96;
using model = std::bitset<universe>;

// Needs start + length <= 96, since bitset::set throws beyond that; length 0 gives an empty model.
model mark(std::uint64_t start, std::uint64_t length) {
    model m;
    for (std::uint64_t i = start; i < start + length; ++i) m.set(i);
    return m;
}

// The set as a bitmap, and the records' own rules: sorted, disjoint, not
// touching, none empty.
model as_model(const byte_range_set& set) {
    model m;
    std::uint64_t previous_end = 0;
    bool first = true;
    for (const auto& r : set.records()) {
        EXPECT_GT(r.length, 0u);
        // The first record may start at 0, which is not greater than the initial previous_end.
        if (!first) {
            // Strictly greater, so neighbours must be merged: {1, 4} followed by {5, 2} fails, as
            // 1 + 4 = 5.
            EXPECT_GT(r.start, previous_end);
        }
        first = false;
        previous_end = r.start + r.length;
        m |= mark(r.start, r.length);
    }
    return m;
}

// Random operations checked against a plain bitmap of 96 bytes.
TEST(ByteRangeSet, AgreesWithABitmapUnderRandomOperations) {
    std::mt19937 generator(11);
    for (int round = 0; round < 200; ++round) {
        byte_range_set set;
        model expected;
        for (int step = 0; step < 40; ++step) {
            const std::uint64_t start = generator() % universe;
            const std::uint64_t length = generator() % (universe - start + 1);
            const model range = mark(start, length);
            switch (generator() % 5) {
            case 0:
            case 1:
                set.add(start, length);
                expected |= range;
                break;
            case 2:
                set.remove(start, length);
                expected &= ~range;
                break;
            case 3:
                set.keep_within(start, length);
                expected &= range;
                break;
            case 4: {
                byte_range_set other;
                other.add(start, length);
                // The start is at most 92, so three bytes still fit: start 20 gives 140 % 93 = 47.
                other.add((start * 7) % (universe - 3), 3);
                const model other_bits = as_model(other);
                // Asked before the removal, after which nothing would overlap.
                EXPECT_EQ(set.overlaps(other), (expected & other_bits).any());
                set.remove(other);
                expected &= ~other_bits;
                break;
            }
            }
            ASSERT_EQ(as_model(set), expected) << "round " << round << " step " << step;
            EXPECT_EQ(set.empty(), expected.none());
            const std::uint64_t s = generator() % universe;
            const std::uint64_t l = generator() % (universe - s + 1);
            const model probe = mark(s, l);
            // A probe of length 0 counts as contained and overlaps nothing.
            EXPECT_EQ(set.contains(s, l), (probe & ~expected).none()) << s << "+" << l;
            EXPECT_EQ(set.overlaps(s, l), (probe & expected).any()) << s << "+" << l;
        }
    }
}

TEST(ByteRangeSet, HandlesRangesUpToTheTopOfTheOffsets) {
    byte_range_set set;
    // The exclusive end is exactly UINT64_MAX, the largest that does not wrap.
    set.add(UINT64_MAX - 10, 10);
    set.add(0, 5);
    EXPECT_TRUE(set.contains(UINT64_MAX - 10, 10));
    set.keep_within(1, UINT64_MAX - 1);
    EXPECT_EQ(set.records(), (std::vector<range_record>{{1, 4}, {UINT64_MAX - 10, 10}}));
    set.remove(UINT64_MAX - 5, 5);
    EXPECT_EQ(set.records().back().length, 5u);
}

}  // namespace
