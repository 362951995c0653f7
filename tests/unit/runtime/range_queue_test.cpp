#include "runtime/range_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <random>
#include <utility>

#include "runtime/block_size.h"

namespace {

constexpr std::uint64_t all_ones = range::open_length;

using spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // (start, end)

// Compares by end, not by length, so an open-ended range and a finite one that stops at all ones
// look the same here. The bit set cannot tell them apart either; total_length and the hand-written
// cases do.
spans spans_of(const range_queue& q) {
    spans out;
    for (const range& r : q.ranges()) out.emplace_back(r.start, r.end());
    return out;
}

spans spans_of(const std::vector<range>& v) {
    spans out;
    for (const range& r : v) out.emplace_back(r.start, r.end());
    return out;
}

// Sorted, non-empty, never touching, and every length within 64 bits.
testing::AssertionResult is_normalised(const std::vector<range>& v) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        const range& r = v[i];
        if (r.length == 0) return testing::AssertionFailure() << "empty range at " << i;
        // Subtracting from all ones avoids the overflow that start + length could cause. From
        // all_ones - 10 a length of 10 passes and 11 fails; an open-ended range is exempt because
        // its length is the marker itself.
        if (!r.is_open_ended() && r.length > all_ones - r.start)
            return testing::AssertionFailure() << "length passes 2^64 at " << i;
        // Equality counts as an error too: {0, 5} followed by {5, 5} should have been merged into
        // {0, 10}. It also rejects anything after an open-ended range, whose end is all ones.
        if (i > 0 && v[i - 1].end() >= r.start)
            return testing::AssertionFailure() << "ranges " << i - 1 << " and " << i << " overlap or touch";
    }
    return testing::AssertionSuccess();
}

// The bytes [base, base + size) as a bit set, beside the queue under test.
constexpr std::size_t universe_size = 2048;
using bits = std::bitset<universe_size>;

struct universe {
    std::uint64_t base;
    bool at_top;  // base + size is all ones: the end offsets saturate there

    bits of(const range& r) const {
        bits b;
        const std::uint64_t end = r.end();
        // Starting at base keeps at - base from underflowing, and the loop stops at the last bit.
        // With base 0 the range {2040, 100} sets bits 2040 to 2047; a range wholly outside sets
        // none.
        for (std::uint64_t at = std::max(r.start, base); at < end && at - base < universe_size; ++at) b.set(at - base);
        return b;
    }
    bits of(const range_queue& q) const {
        bits b;
        for (const range& r : q.ranges()) b |= of(r);
        return b;
    }
    // Turns the bits into the spans a normalised queue must hold: bits 3, 4 and 7 give (base + 3,
    // base + 5) and (base + 7, base + 8).
    spans runs(const bits& b) const {
        spans out;
        for (std::size_t i = 0; i < universe_size;) {
            if (!b[i]) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < universe_size && b[j]) ++j;
            out.emplace_back(base + i, base + j);
            i = j;
        }
        return out;
    }

    range random_range(std::mt19937_64& rng) const {
        const std::uint64_t at = rng() % universe_size;
        const std::uint64_t room = universe_size - at;
        switch (rng() % 16) {
        case 0:
            return range(base + at, 0);
        case 1:
            if (at_top) return range(base + at, all_ones);
            break;
        case 2:
            if (at_top) return range(base + at, room + 1 + rng() % 5000);  // start + length passes 2^64
            break;
        default:
            break;
        }
        static constexpr std::array<std::uint64_t, 8> scales = {4, 4, 16, 16, 64, 64, 256, universe_size};
        return range(base + at, 1 + rng() % std::min(scales[rng() % scales.size()], room));
    }
    // Mostly random; now and then one that touches or shares an edge with a
    // range of q, which random offsets rarely hit.
    range random_range_near(std::mt19937_64& rng, const range_queue& q) const {
        if (q.empty() || rng() % 3 != 0) return random_range(rng);
        const range& held = q.ranges()[rng() % q.ranges().size()];
        const std::uint64_t top = base + universe_size;
        const std::uint64_t length = 1 + rng() % 32;
        switch (rng() % 4) {
        case 0:  // starts where held ends
            return range(held.end(), std::min(length, top - held.end()));
        case 1:  // ends where held starts
            return held.start - base >= length ? range(held.start - length, length) : range(base, held.start - base);
        case 2:  // same start
            return range(held.start, std::min(length, top - held.start));
        default:  // ends where held ends
            return held.end() - held.start >= length ? range(held.end() - length, length) : held;
        }
    }
    std::vector<range> random_ranges(std::mt19937_64& rng, std::size_t most = 12) const {
        std::vector<range> v(rng() % most);
        for (range& r : v) r = random_range(rng);
        return v;
    }
};

// Checks every query of q against the model m; q must hold exactly m.
void check_queries(const universe& u, const range_queue& q, const bits& m, std::mt19937_64& rng) {
    ASSERT_TRUE(is_normalised(q.ranges()));
    ASSERT_EQ(spans_of(q), u.runs(m));

    bool holds_open_ended = false;
    for (const range& r : q.ranges()) holds_open_ended |= r.is_open_ended();
    // An open-ended range makes the total all ones, whatever else is held; otherwise the total is
    // the number of set bits.
    EXPECT_EQ(q.total_length(), holds_open_ended ? all_ones : m.count());

    for (int probe = 0; probe < 4; ++probe) {
        const range r = u.random_range_near(rng, q);
        const bits rb = u.of(r);
        SCOPED_TRACE(testing::Message() << "probe " << r.start - u.base << "+" << r.length);
        // A range is contained when none of its bytes is missing from the model. An empty range
        // therefore counts as contained and yet intersects nothing.
        EXPECT_EQ(q.is_contain(r), (rb & ~m).none());
        EXPECT_EQ(q.is_intersect(r), (rb & m).any());

        // Starts with a value that is neither expected answer by default, so a failed search has
        // to reset it to range().
        range first(1, 1);
        const bits both = rb & m;
        if (both.none()) {
            EXPECT_FALSE(q.get_first_intersection(r, first));
            EXPECT_EQ(first, range());
        } else {
            // The first run of common bits is the answer. Held ranges never touch, so a run comes
            // from a single one: for r = [0, 20) and held [5, 8) and [10, 12) it is [5, 8).
            std::size_t from = 0;
            while (!both[from]) ++from;
            std::size_t to = from;
            while (to < universe_size && both[to]) ++to;
            EXPECT_TRUE(q.get_first_intersection(r, first));
            EXPECT_EQ(first.start, u.base + from);
            EXPECT_EQ(first.end(), u.base + to);
        }

        const range_queue other(u.random_ranges(rng));
        const bits ob = u.of(other);
        EXPECT_EQ(q.is_contain(other), (ob & ~m).none());
        EXPECT_EQ(q.is_intersect(other), (ob & m).any());
    }
}

// Runs random operations on one queue and a bit set side by side.
void run_model(const universe& u, std::uint64_t seed, int steps) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    range_queue q;
    bits m;
    for (int step = 0; step < steps; ++step) {
        const range r = u.random_range_near(rng, q);
        std::vector<range> v = u.random_ranges(rng);
        if (!v.empty()) v[0] = u.random_range_near(rng, q);
        const range_queue other(v);
        const bits rb = u.of(r);
        bits vb;
        for (const range& x : v) vb |= u.of(x);
        ASSERT_TRUE(is_normalised(other.ranges()));
        ASSERT_EQ(spans_of(other), u.runs(vb));

        // Two thirds of the steps add or remove one range, so the queue
        // keeps a good number of ranges between the intersections.
        const int pick = static_cast<int>(rng() % 39);
        const int op = pick < 13 ? pick : pick % 2;
        SCOPED_TRACE(testing::Message() << "step " << step << " op " << op);
        // The forms with an out queue write into a fresh queue, into a queue
        // holding old content, or into one of their own operands.
        range_queue junk(range(u.base + 5, 100));
        const int target = static_cast<int>(rng() % 3);
        range_queue& out = target == 0 ? junk : target == 1 ? q : const_cast<range_queue&>(other);
        const range_queue before = q;
        const auto check_out = [&](const bits& expected) {
            ASSERT_TRUE(is_normalised(out.ranges()));
            ASSERT_EQ(spans_of(out), u.runs(expected));
            if (&out != &q) {
                ASSERT_EQ(q, before);
            }
            q = out;
            m = expected;
        };
        switch (op) {
        case 0:
            q.add_range(r);
            m |= rb;
            break;
        case 1:
            q.remove_range(r);
            m &= ~rb;
            break;
        case 2:
            q.add_ranges(v);
            m |= vb;
            break;
        case 3:
            q.unite(other);
            m |= vb;
            break;
        case 4:
            q.unite(other, out);
            check_out(m | vb);
            break;
        case 5:
            q.subtract(other);
            m &= ~vb;
            break;
        case 6:
            q.subtract_to(other, out);
            check_out(m & ~vb);
            break;
        case 7:
            q.intersect(r);
            m &= rb;
            break;
        case 8:
            q.intersect(other);
            m &= vb;
            break;
        case 9:
            q.intersect_to(r, out);
            check_out(m & rb);
            break;
        case 10:
            q.intersect_to(other, out);
            check_out(m & vb);
            break;
        case 11: {
            std::vector<range> overlap = {range(1, 2)};
            q.get_intersection(other, overlap);
            ASSERT_TRUE(is_normalised(overlap));
            ASSERT_EQ(spans_of(overlap), u.runs(m & vb));
            break;
        }
        case 12: {
            const std::uint64_t delta = rng() % 300;
            if (u.at_top) {
                q.add_offset(delta);
                m <<= delta;
            } else {
                q.sub_offset(delta);
                m >>= delta;
            }
            break;
        }
        }
        ASSERT_NO_FATAL_FAILURE(check_queries(u, q, m, rng));
        // Intersections empty the queue quickly; refill it then.
        if (q.ranges().size() < 2) {
            q = range_queue(u.random_ranges(rng, 60));
            m = u.of(q);
        }
    }
}

TEST(range_queue, matches_a_bit_set_model) {
    const universe low{0, false};
    for (std::uint64_t seed = 1; seed <= 4; ++seed) run_model(low, seed, 3000);
}

TEST(range_queue, matches_a_bit_set_model_below_two_to_the_64) {
    // The last bit stands for byte all_ones - 1, so base + universe_size is exactly all ones and
    // does not wrap.
    const universe top{all_ones - universe_size, true};
    for (std::uint64_t seed = 11; seed <= 14; ++seed) run_model(top, seed, 3000);
}

TEST(range_queue, add_and_remove_merge_and_split) {
    range_queue q;
    q.add_range(range(0, 10));
    // Touching is enough to merge: the first range ends at 10, where this one starts.
    q.add_range(range(10, 5));
    EXPECT_EQ(q.ranges(), (std::vector<range>{{0, 15}}));
    q.add_range(range(20, 0));
    EXPECT_EQ(q.ranges(), (std::vector<range>{{0, 15}}));
    // Cutting [5, 8) out of [0, 15) leaves [0, 5) and [8, 15), which is {8, 7}.
    q.remove_range(range(5, 3));
    EXPECT_EQ(q.ranges(), (std::vector<range>{{0, 5}, {8, 7}}));
    q.add_range(range(1, 2));
    EXPECT_EQ(q.ranges(), (std::vector<range>{{0, 5}, {8, 7}}));
    q.add_range(range(30, 5));
    // It covers [3, 31), so it reaches into both the first range and [30, 35), and the result runs
    // from 0 to 35.
    q.add_range(range(3, 28));  // bridges all three
    EXPECT_EQ(q.ranges(), (std::vector<range>{{0, 35}}));
    q.remove_range(range(0, 35));
    EXPECT_TRUE(q.empty());
}

TEST(range_queue, keeps_open_ended_ranges_open_ended) {
    range_queue q(range(100, all_ones));
    // The merged range keeps all ones as its length; it does not become all_ones - 50.
    q.add_range(range(50, 50));
    EXPECT_EQ(q.ranges(), (std::vector<range>{{50, all_ones}}));
    // The piece before the cut becomes finite, 200 - 50 = 150, while the piece after it stays
    // open-ended.
    q.remove_range(range(200, 10));
    EXPECT_EQ(q.ranges(), (std::vector<range>{{50, 150}, {210, all_ones}}));
    EXPECT_EQ(q.total_length(), all_ones);
    EXPECT_TRUE(q.is_contain(range(1ull << 60, 1ull << 60)));
    EXPECT_TRUE(q.is_contain(range(1000, all_ones)));
    // The range includes byte 200, the first one removed.
    EXPECT_FALSE(q.is_contain(range(199, 2)));

    range_queue tail;
    q.intersect_to(range(205, all_ones), tail);
    EXPECT_EQ(tail.ranges(), (std::vector<range>{{210, all_ones}}));
    // A union with a range that only ends at all ones keeps the open end.
    tail.unite(range_queue(range(all_ones - 10, 10)));
    EXPECT_EQ(tail.ranges(), (std::vector<range>{{210, all_ones}}));
    range_queue top(range(all_ones - 10, 10));
    // The held range is finite although it ends at all ones; merging with an open-ended one makes
    // the result open-ended.
    top.add_range(range(all_ones - 5, all_ones));
    EXPECT_EQ(top.ranges(), (std::vector<range>{{all_ones - 10, all_ones}}));
    q.subtract(range_queue(range(0, all_ones)));
    EXPECT_TRUE(q.empty());
}

TEST(range_queue, cuts_lengths_that_pass_two_to_the_64) {
    const range_queue q(range(all_ones - 10, 100));
    EXPECT_EQ(q.ranges(), (std::vector<range>{{all_ones - 10, 10}}));
    EXPECT_EQ(q.total_length(), 10u);
    // The first range ends at all_ones - 10 and touches the second, whose length is cut from 50 to
    // 10. Together they hold 30 bytes, and the empty range vanishes.
    const range_queue merged(std::vector<range>{{all_ones - 30, 20}, {all_ones - 10, 50}, {5, 0}});
    EXPECT_EQ(merged.ranges(), (std::vector<range>{{all_ones - 30, 30}}));
}

// A range that starts at all ones holds no byte, open-ended or not: no way
// of filling a queue keeps it, so a queue is empty exactly when it holds no
// byte, and it still contains what it held.
TEST(range_queue, never_keeps_a_range_that_holds_no_byte) {
    const range top_open(all_ones, all_ones);
    const range top_long(all_ones, 100);
    range_queue added;
    added.add_range(top_open);
    added.add_range(top_long);
    EXPECT_TRUE(added.empty());
    range_queue assigned;
    assigned.assign(top_open);
    EXPECT_TRUE(assigned.empty());
    const range_queue built(std::vector<range>{top_open, {10, 5}, top_long});
    EXPECT_EQ(built.ranges(), (std::vector<range>{{10, 5}}));

    range_queue q(range(0, 100));
    q.add_range(top_open);
    EXPECT_EQ(q.ranges(), (std::vector<range>{{0, 100}}));
    range_queue rest;
    q.subtract_to(range_queue(range(0, 40)), rest);
    EXPECT_TRUE(q.is_contain(rest));
}

TEST(range_queue, offsets_move_starts_and_cut_at_the_edges) {
    range_queue q;
    q.add_offset(5);
    EXPECT_TRUE(q.empty());

    q = range_queue(std::vector<range>{{10, 5}, {all_ones - 20, 10}});
    q.add_offset(0);
    EXPECT_EQ(q.ranges(), (std::vector<range>{{10, 5}, {all_ones - 20, 10}}));
    // The second range now starts at all_ones - 5, so just 5 of its 10 bytes fit below all ones.
    q.add_offset(15);
    EXPECT_EQ(q.ranges(), (std::vector<range>{{25, 5}, {all_ones - 5, 5}}));
    q.add_offset(5);  // the second would start at all ones: nothing is left of it
    EXPECT_EQ(q.ranges(), (std::vector<range>{{30, 5}}));

    q = range_queue(std::vector<range>{{0, 5}, {10, 5}, {20, all_ones}});
    // [0, 5) falls wholly below zero and goes, [10, 15) keeps its last 3 bytes, and the open-ended
    // range moves to 8.
    q.sub_offset(12);
    EXPECT_EQ(q.ranges(), (std::vector<range>{{0, 3}, {8, all_ones}}));
    // An open-ended range survives any subtraction: its start stops at 0 and its length stays all
    // ones.
    q.sub_offset(100);
    EXPECT_EQ(q.ranges(), (std::vector<range>{{0, all_ones}}));
    q = range_queue(range(5, all_ones));
    q.add_offset(100);
    EXPECT_EQ(q.ranges(), (std::vector<range>{{105, all_ones}}));
}

// Block boundaries of a file of two and a half parts, and of its AICH blocks.
constexpr std::uint64_t file_size = 24320000;  // 2 * 9728000 + 4864000

TEST(range_queue, get_block_range_table) {
    struct row {
        std::uint64_t index, limit, b;
        range expected;
    };
    // A block runs from index * b and is cut at the limit: block 2 starts at 19456000 and has
    // 24320000 - 19456000 = 4864000 bytes left. At or past the limit the answer is {limit, 0}.
    // With index 2^62 the product wraps to 0, which must not be mistaken for block 0.
    const row rows[] = {
        {0, file_size, emule_part_size, {0, 9728000}},
        {1, file_size, emule_part_size, {9728000, 9728000}},
        {2, file_size, emule_part_size, {19456000, 4864000}},
        {3, file_size, emule_part_size, {file_size, 0}},
        {1, 15000000, emule_part_size, {9728000, 5272000}},
        {1, emule_part_size, emule_part_size, {emule_part_size, 0}},
        {52, emule_part_size, aich_block_size, {9584640, 143360}},
        {51, emule_part_size, aich_block_size, {9400320, 184320}},
        {1ull << 62, file_size, emule_part_size, {file_size, 0}},  // index * size wraps
        {0, 0, emule_part_size, {0, 0}},
        {0, 10, 0, {10, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.index << " of " << r.b << " below " << r.limit);
        EXPECT_EQ(get_block_range(r.index, r.limit, r.b), r.expected);
    }
}

TEST(range_queue, get_block_indexes_table) {
    struct row {
        range r;
        std::uint64_t limit, b;
        std::vector<std::uint64_t> expected;
    };
    // The last byte decides, not the end: {0, 9728000} stays in block 0, and one more byte adds
    // block 1. Ranges are cut at the limit first, so the open-ended row stops at block 2. In the
    // last row an unsaturated end would wrap to 94.
    const row rows[] = {
        {{0, 9728000}, file_size, emule_part_size, {0}},
        {{0, 9728001}, file_size, emule_part_size, {0, 1}},
        {{9727999, 2}, file_size, emule_part_size, {0, 1}},
        {{9728000, 1}, file_size, emule_part_size, {1}},
        {{10000000, all_ones}, file_size, emule_part_size, {1, 2}},
        {{0, file_size + 100}, file_size, emule_part_size, {0, 1, 2}},
        {{file_size, 10}, file_size, emule_part_size, {}},
        {{5, 0}, file_size, emule_part_size, {}},
        {{9584639, 2}, emule_part_size, aich_block_size, {51, 52}},
        {{all_ones - 5, 100}, all_ones, 1ull << 62, {3}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.r.start << "+" << r.r.length << " by " << r.b);
        // Old content must go even when no index is expected.
        std::vector<std::uint64_t> out = {77};
        get_block_indexes(r.r, r.limit, r.b, out);
        EXPECT_EQ(out, r.expected);
    }
}

TEST(range_queue, split_range_by_block_table) {
    struct row {
        range r;
        std::uint64_t limit, b;
        std::vector<range> expected;
    };
    // The result holds whole blocks touched by the range, not the pieces of it: {100, 200} gives
    // the full first block. Only the limit shortens a block, as 15000000 - 9728000 = 5272000
    // shows.
    const row rows[] = {
        {{100, 200}, file_size, emule_part_size, {{0, 9728000}}},
        {{9727999, 2}, 15000000, emule_part_size, {{0, 9728000}, {9728000, 5272000}}},
        {{9728000, all_ones}, file_size, emule_part_size, {{9728000, 9728000}, {19456000, 4864000}}},
        {{9400321, 200000}, emule_part_size, aich_block_size, {{9400320, 184320}, {9584640, 143360}}},
        {{file_size, 5}, file_size, emule_part_size, {}},
        {{5, 0}, file_size, emule_part_size, {}},
        {{all_ones - 10, all_ones}, all_ones, 1ull << 63, {{1ull << 63, (1ull << 63) - 1}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.r.start << "+" << r.r.length << " by " << r.b);
        std::vector<range> out = {range(1, 1)};
        split_range_by_block(r.r, r.limit, r.b, out);
        EXPECT_EQ(out, r.expected);
    }
}

TEST(range_queue, split_range_by_aich_block_table) {
    struct row {
        range r;
        std::vector<range> expected;
    };
    // Pieces are counted from the range's own start, not from block boundaries: {1000, 184321}
    // gives 184320 bytes at 1000 and one at 185320. In the last row the length is first cut to
    // 200000, leaving 15680 for the second piece.
    const row rows[] = {
        {{0, 400000}, {{0, 184320}, {184320, 184320}, {368640, 31360}}},
        {{1000, 184320}, {{1000, 184320}}},
        {{1000, 184321}, {{1000, 184320}, {185320, 1}}},
        {{7, 0}, {}},
        {{all_ones - 200000, 300000}, {{all_ones - 200000, 184320}, {all_ones - 15680, 15680}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.r.start << "+" << r.r.length);
        std::vector<range> out = {range(1, 1)};
        split_range_by_aich_block(r.r, out);
        EXPECT_EQ(out, r.expected);
    }
}

TEST(range_queue, get_complete_blocks_table) {
    struct row {
        std::vector<range> q;
        std::uint64_t limit;
        std::vector<range> expected;
    };
    const std::uint64_t b = aich_block_size;
    // A held start is rounded up and its end down to a block boundary, so [200000, 600000) leaves
    // [368640, 552960). An end that reaches the limit is not rounded down. Each range counts
    // alone: in the seventh row the missing byte 184320 costs the whole second block.
    const row rows[] = {
        {{{0, 368645}}, 1000000000, {{0, 368640}}},
        {{{1, 368640}}, 1000000000, {{184320, 184320}}},
        {{{184320, 1000}}, 1000000000, {}},
        {{{368640, 131360}}, 500000, {{368640, 131360}}},  // the short last block up to the file size
        {{{0, all_ones}}, 500000, {{0, 500000}}},
        {{{10, 184320}, {200000, 400000}}, 1000000000, {{368640, 184320}}},
        {{{0, 184320}, {184321, 184320 * 2}}, 1000000000, {{0, 184320}, {368640, 184320}}},
        {{{all_ones - 100, 50}}, all_ones, {}},  // rounding up passes 2^64
    };
    for (const row& r : rows) {
        range_queue out(range(3, 3));
        get_complete_blocks(range_queue(r.q), r.limit, b, out);
        EXPECT_EQ(out.ranges(), r.expected) << "limit " << r.limit;
    }
    // The input may be the output.
    range_queue q(range(1, 368640));
    // Repeats the second row in place, so the function must not lose input while it writes the
    // result.
    get_complete_blocks(q, 1000000000, b, q);
    EXPECT_EQ(q.ranges(), (std::vector<range>{{184320, 184320}}));
}

}  // namespace
