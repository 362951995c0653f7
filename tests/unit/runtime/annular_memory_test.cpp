#include "runtime/annular_memory.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using ring = annular_memory<512, 64>;

// Values wrap after 255: counting(411, 100) holds 100 at index 0 and is back at 0 at index 156.
std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t from = 0) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(annular_memory, holds_at_most_511_bytes) {
    const auto bytes = counting(512);
    ring full;
    EXPECT_TRUE(full.append(bytes.data(), 511));
    EXPECT_EQ(full.get_data_size(), 511u);
    EXPECT_FALSE(full.append(bytes.data(), 1));
    ring empty;
    // An append that does not fit stores nothing, not a part.
    EXPECT_FALSE(empty.append(bytes.data(), 512));
    EXPECT_EQ(empty.get_data_size(), 0u);
}

TEST(annular_memory, wraps_and_keeps_byte_order) {
    const auto bytes = counting(500);
    ring r;
    ASSERT_TRUE(r.append(bytes.data(), 500));
    ASSERT_TRUE(r.consume(400));
    const auto more = counting(411, 100);
    EXPECT_TRUE(r.append(more.data(), 411));  // 12 bytes to the end, 399 from the start
    EXPECT_EQ(r.get_data_size(), 511u);
    const std::uint8_t one = 0;
    EXPECT_FALSE(r.append(&one, 1));

    EXPECT_EQ(r.peek(65), nullptr);  // above the scratch size
    ASSERT_TRUE(r.consume(90));
    // Held now: the last 10 of the first append, then the 411.
    std::vector<std::uint8_t> want(bytes.begin() + 490, bytes.end());
    want.insert(want.end(), more.begin(), more.end());
    const std::uint8_t* straddling = r.peek(30);  // 22 bytes before the ring's end, 8 after
    ASSERT_NE(straddling, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(straddling, straddling + 30),
              std::vector<std::uint8_t>(want.begin(), want.begin() + 30));

    std::vector<std::uint8_t> all(421);
    ASSERT_TRUE(r.read(all.data(), all.size()));  // more than the scratch area, across the wrap
    EXPECT_EQ(all, want);
    EXPECT_EQ(r.get_data_size(), 0u);
    EXPECT_TRUE(r.ok());
}

TEST(annular_memory, peek_in_one_piece_points_into_the_ring) {
    const auto bytes = counting(100);
    annular_memory<512, 128> r;
    ASSERT_TRUE(r.append(bytes.data(), 100));
    const std::uint8_t* first = r.peek(100);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(r.consume(1));
    // The pointer moves with the read position, so this is the ring's own memory and not a copy.
    EXPECT_EQ(r.peek(10), first + 1);
    EXPECT_EQ(r.peek(100), nullptr);  // only 99 held
    EXPECT_EQ(r.peek(129), nullptr);
}

TEST(annular_memory, failed_read_and_write_clear_the_ok_flag) {
    const auto bytes = counting(511);
    ring r;
    std::uint8_t out[8] = {};
    ASSERT_TRUE(r.write(bytes.data(), 4));
    EXPECT_FALSE(r.read(out, 5));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.get_data_size(), 4u);  // nothing taken
    EXPECT_FALSE(r.consume(5));
    // A write that succeeds sets the flag again after the failed read.
    EXPECT_TRUE(r.write(bytes.data(), 4));
    EXPECT_TRUE(r.ok());
    // 8 bytes are held, and 8 + 504 = 512 is one more than fits.
    EXPECT_FALSE(r.write(bytes.data(), 504));
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.read(out, 8));
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 8), (std::vector<std::uint8_t>{0, 1, 2, 3, 0, 1, 2, 3}));
}

}  // namespace
