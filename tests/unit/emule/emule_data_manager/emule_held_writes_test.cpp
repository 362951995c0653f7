#include "emule/emule_data_manager/emule_held_writes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "emule/emule_data_manager/emule_part_check.h"

namespace {

constexpr std::uint64_t slab = emule_part_check::slab_bytes;
// Parts of two whole windows and a 1000-byte one; the file ends 5000 bytes
// into its third part.
constexpr std::uint64_t part = 2 * slab + 1000;
constexpr std::uint64_t file = 2 * part + 5000;

std::uint8_t byte_at(std::uint64_t position, std::uint8_t seed) {
    return static_cast<std::uint8_t>(position * 131 + seed);
}

std::vector<std::uint8_t> bytes_of(std::uint64_t position, std::uint64_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> out(length);
    for (std::uint64_t i = 0; i < length; ++i) out[i] = byte_at(position + i, seed);
    return out;
}

void write(emule_held_writes& store, std::uint64_t position, std::uint64_t length, std::uint8_t seed) {
    const auto bytes = bytes_of(position, length, seed);
    store.write(position, bytes.data(), length);
}

// The held bytes are those written at position with seed.
void expect_bytes(const emule_held_bytes& held, std::uint64_t position, std::uint8_t seed) {
    ASSERT_TRUE(held.bytes);
    ASSERT_LE(held.offset + held.length, held.bytes->size());
    for (std::uint64_t i = 0; i < held.length; ++i) {
        if ((*held.bytes)[held.offset + i] != byte_at(position + i, seed)) {
            ADD_FAILURE() << "wrong byte at " << position + i;
            return;
        }
    }
}

TEST(emule_held_writes, writes_across_window_and_part_edges_are_taken_window_by_window) {
    emule_held_writes store(file, part);
    // From inside the first window of part 0 to inside the first window of
    // part 1, in pieces whose edges fall anywhere; then the file's end and
    // bytes past it.
    const std::uint64_t from = slab - 1000;
    const std::uint64_t to = part + 70000;
    for (std::uint64_t p = from; p < to; p += 99991) write(store, p, std::min<std::uint64_t>(99991, to - p), 1);
    write(store, 2 * part, 6000, 1);
    EXPECT_EQ(store.window_count(), 5u);
    EXPECT_TRUE(store.holds(range(from, to - from)));
    EXPECT_TRUE(store.holds(range(2 * part, 5000)));
    EXPECT_FALSE(store.holds(range(from - 1, 10)));
    EXPECT_FALSE(store.holds(range(2 * part, 5001)));

    struct take_case {
        std::uint64_t position;
        std::uint64_t length;
        std::size_t offset;
        std::uint64_t held;
        std::size_t windows_after;
    };
    const take_case cases[] = {
        // Not written from there on: nothing, the window stays.
        {from - 1, part, 0, 0, 5},
        // Inside the first window: its rest, cut at the window's end.
        {slab - 500, part, slab - 500, 500, 4},
        // Whole second window, at most length of it.
        {slab, 300, 0, 300, 3},
        // The short last window of part 0.
        {2 * slab, part, 0, 1000, 2},
        // Part 1 holds 70000 bytes in its first window.
        {part, part, 0, 70000, 1},
        // The file's last window, cut at the file's end.
        {2 * part, 100000, 0, 5000, 0},
        // Taken windows are forgotten.
        {slab, 300, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        const emule_held_bytes held = store.take(c.position, c.length);
        EXPECT_EQ(held.length, c.held);
        if (c.held > 0) {
            EXPECT_EQ(held.offset, c.offset);
            expect_bytes(held, c.position, 1);
        }
        EXPECT_EQ(store.window_count(), c.windows_after);
    }
}

TEST(emule_held_writes, the_latest_bytes_are_held_and_a_gap_ends_the_run) {
    emule_held_writes store(file, part);
    write(store, 0, 5000, 1);
    write(store, 1000, 2000, 2);
    write(store, 6000, 1000, 1);
    EXPECT_FALSE(store.holds(range(0, 7000)));
    const emule_held_bytes held = store.take(1000, part);
    ASSERT_EQ(held.length, 4000u);
    EXPECT_EQ(held.offset, 1000u);
    emule_held_bytes newer = held;
    newer.length = 2000;
    expect_bytes(newer, 1000, 2);
    emule_held_bytes older = held;
    older.offset = 3000;
    older.length = 2000;
    expect_bytes(older, 3000, 1);
}

TEST(emule_held_writes, a_write_after_take_starts_a_new_slab_and_leaves_the_old_one_as_it_was) {
    emule_held_writes store(file, part);
    write(store, 0, slab, 1);
    const emule_held_bytes first = store.take(0, slab);
    ASSERT_EQ(first.length, slab);
    write(store, 100, 200, 2);
    expect_bytes(first, 0, 1);
    EXPECT_EQ(store.take(0, slab).length, 0u);
    const emule_held_bytes second = store.take(100, slab);
    ASSERT_EQ(second.length, 200u);
    EXPECT_NE(second.bytes, first.bytes);
    expect_bytes(second, 100, 2);
}

// A window kept at its first take (for the id calculator) is handed over
// again, once, with the same bytes; a drop that keeps handed windows leaves
// it, and a write into it starts a new slab.
TEST(emule_held_writes, a_window_kept_at_a_take_is_handed_over_once_more) {
    emule_held_writes store(file, part);
    write(store, 0, 2 * slab, 1);
    const emule_held_bytes first = store.take(0, slab, true);
    ASSERT_EQ(first.length, slab);
    const emule_held_bytes kept = store.take(slab, slab, true);
    ASSERT_EQ(kept.length, slab);
    store.drop(range_queue(range(0, part)), true);
    EXPECT_EQ(store.window_count(), 2u);
    const emule_held_bytes again = store.take(100, slab);
    ASSERT_EQ(again.length, slab - 100);
    EXPECT_EQ(again.bytes, first.bytes);
    EXPECT_EQ(store.take(0, slab).length, 0u);
    // The second window, kept, is written into: its old slab stays as it
    // was and the new one holds only the new bytes.
    write(store, slab + 10, 20, 2);
    expect_bytes(kept, slab, 1);
    const emule_held_bytes fresh = store.take(slab + 10, slab);
    EXPECT_NE(fresh.bytes, kept.bytes);
    EXPECT_EQ(fresh.length, 20u);
    expect_bytes(fresh, slab + 10, 2);
    // A plain drop forgets kept windows too.
    write(store, 0, 10, 3);
    ASSERT_EQ(store.take(0, 10, true).length, 10u);
    store.drop(range_queue(range(0, 1)));
    EXPECT_EQ(store.take(0, 10).length, 0u);
}

TEST(emule_held_writes, past_the_cap_the_window_written_least_recently_goes) {
    emule_held_writes store(file, part, 3 * slab);
    write(store, 0, 10, 1);
    write(store, slab, 10, 1);
    write(store, 2 * slab, 10, 1);
    // The first window is written again: the second is now the oldest.
    write(store, 5, 10, 2);
    write(store, part, 10, 1);
    EXPECT_EQ(store.window_count(), 3u);
    EXPECT_EQ(store.held_bytes(), 3 * slab);
    EXPECT_TRUE(store.holds(range(0, 15)));
    EXPECT_FALSE(store.holds(range(slab, 10)));
    EXPECT_TRUE(store.holds(range(2 * slab, 10)));
    EXPECT_TRUE(store.holds(range(part, 10)));
    // A store too small for one slab holds nothing.
    emule_held_writes none(file, part, slab - 1);
    write(none, 0, 10, 1);
    EXPECT_EQ(none.window_count(), 0u);
}

// All the stores of the process together hold at most all_max_bytes: past
// it a store drops its own window written least recently, and a store with
// none holds nothing until another lets go.
TEST(emule_held_writes, the_stores_of_the_process_together_stay_within_their_bound) {
    const std::uint64_t big_part = 100 * slab;
    const std::uint64_t big_file = 2 * big_part;
    const std::uint64_t room = (emule_held_writes::all_max_bytes - emule_held_writes::all_held_bytes()) / slab;
    emule_held_writes a(big_file, big_part, 2 * emule_held_writes::all_max_bytes);
    emule_held_writes b(big_file, big_part);
    for (std::uint64_t i = 0; i < room; ++i) write(a, i * slab, 1, 1);
    EXPECT_EQ(a.window_count(), room);
    write(b, 0, 1, 1);
    EXPECT_EQ(b.window_count(), 0u);
    write(a, room * slab, 1, 1);
    EXPECT_EQ(a.window_count(), room);
    EXPECT_FALSE(a.holds(range(0, 1)));
    EXPECT_TRUE(a.holds(range(room * slab, 1)));
    a.drop(range_queue(range(slab, 1)));
    write(b, 0, 1, 1);
    EXPECT_EQ(b.window_count(), 1u);
    EXPECT_LE(emule_held_writes::all_held_bytes(), emule_held_writes::all_max_bytes);
}

// The listener hears where each run of a write lies; a slab that someone
// else holds is copied before a write changes bytes already written in it,
// and written in place otherwise.
TEST(emule_held_writes, bytes_handed_out_never_change) {
    struct recorder : emule_held_writes::held_listener {
        std::vector<std::shared_ptr<std::vector<std::uint8_t>>> slabs;
        std::vector<std::uint64_t> positions;
        void on_held(const std::shared_ptr<std::vector<std::uint8_t>>& slab, std::uint64_t position,
                     const std::uint8_t* bytes, std::uint64_t length) override {
            EXPECT_EQ(bytes, slab->data() + (position % part) % slab_bytes_of(position));
            EXPECT_GT(length, 0u);
            slabs.push_back(slab);
            positions.push_back(position);
        }
        static std::uint64_t slab_bytes_of(std::uint64_t) { return slab; }
    };
    emule_held_writes store(file, part);
    recorder heard;
    const auto first = bytes_of(slab - 10, 20, 1);
    store.write(slab - 10, first.data(), 20, &heard);
    ASSERT_EQ(heard.positions, (std::vector<std::uint64_t>{slab - 10, slab}));
    // The first window's slab is held by the recorder: a write next to the
    // bytes it holds goes in place, a write over them into a copy.
    const auto next = bytes_of(slab - 20, 10, 1);
    store.write(slab - 20, next.data(), 10, &heard);
    EXPECT_EQ(heard.slabs[2], heard.slabs[0]);
    const auto over = bytes_of(slab - 10, 5, 2);
    store.write(slab - 10, over.data(), 5, &heard);
    EXPECT_NE(heard.slabs[3], heard.slabs[0]);
    EXPECT_EQ((*heard.slabs[0])[slab - 10], byte_at(slab - 10, 1));
    const emule_held_bytes held = store.take(slab - 20, 20);
    ASSERT_EQ(held.length, 20u);
    expect_bytes(emule_held_bytes{held.bytes, held.offset, 10}, slab - 20, 1);
    expect_bytes(emule_held_bytes{held.bytes, held.offset + 10, 5}, slab - 10, 2);
    expect_bytes(emule_held_bytes{held.bytes, held.offset + 15, 5}, slab - 5, 1);
}

TEST(emule_held_writes, drop_forgets_the_windows_ranges_touch_and_clear_all) {
    emule_held_writes store(file, part);
    write(store, 0, part + 10, 1);
    EXPECT_EQ(store.window_count(), 4u);
    range_queue gone(range(slab - 1, 2));
    store.drop(gone);
    EXPECT_EQ(store.window_count(), 2u);
    EXPECT_FALSE(store.holds(range(0, 1)));
    EXPECT_FALSE(store.holds(range(slab, 1)));
    EXPECT_TRUE(store.holds(range(2 * slab, 1010)));
    store.clear();
    EXPECT_EQ(store.window_count(), 0u);
    EXPECT_EQ(store.take(2 * slab, 10).length, 0u);
}

TEST(emule_held_writes, slabs_handed_over_may_be_let_go_on_another_thread_after_the_store) {
    std::vector<emule_held_bytes> taken;
    {
        emule_held_writes store(file, part);
        for (std::uint64_t w = 0; w < 3; ++w) {
            write(store, w * slab, 10, 1);
            taken.push_back(store.take(w * slab, 10));
            // A slab let go here goes back to the pool and serves the next
            // window.
            if (w == 0) taken.clear();
        }
    }
    ASSERT_EQ(taken.size(), 2u);
    expect_bytes(taken[0], slab, 1);
    expect_bytes(taken[1], 2 * slab, 1);
    std::thread other([held = std::move(taken)]() mutable { held.clear(); });
    other.join();
}

}  // namespace
