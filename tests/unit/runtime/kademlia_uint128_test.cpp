/*
 * Checks the 16-byte identifier: how it is built and assigned, and how it sorts. Its bytes run
 * from most to least significant, and a zero byte follows them.
 */
#include "runtime/kademlia_uint128.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// The 17th byte lies beyond an identifier; 0xEE would show up if a copy took one byte too many.
const std::uint8_t counting[17] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xEE};

TEST(kademlia_uint128, constructors_keep_16_bytes_and_a_terminating_zero) {
    const kademlia_uint128 zero;
    EXPECT_TRUE(zero.is_zero());
    EXPECT_EQ(zero.to_string(), std::string(16, '\0'));

    const kademlia_uint128 small(7);
    EXPECT_FALSE(small.is_zero());
    // A small number goes into the last byte, with fifteen zeros before it.
    EXPECT_EQ(small.data()[15], 7);
    EXPECT_EQ(small.to_string(), std::string(15, '\0') + '\x07');

    const kademlia_uint128 copied(counting);
    EXPECT_EQ(copied.to_string(), std::string(reinterpret_cast<const char*>(counting), 16));
    EXPECT_EQ(copied.data()[16], 0);  // the byte after the 16 is ours, not the source's
    EXPECT_EQ(kademlia_uint128(copied), copied);
}

TEST(kademlia_uint128, assign_needs_16_bytes) {
    kademlia_uint128 id(9);
    // Fifteen bytes are refused and the old value stays; with 17, the first 16 are taken.
    EXPECT_FALSE(id.assign(counting, 15));
    EXPECT_EQ(id, kademlia_uint128(9));
    EXPECT_TRUE(id.assign(counting, 17));
    EXPECT_EQ(id, kademlia_uint128(counting));

    // Unlike assign, a string that is too short does not keep the old value but resets it to zero.
    id.assign_string("too short");
    EXPECT_TRUE(id.is_zero());
    id.assign_string(std::string(reinterpret_cast<const char*>(counting), 17));
    EXPECT_EQ(id, kademlia_uint128(counting));
}

TEST(kademlia_uint128, orders_as_unsigned_bytes_from_the_first) {
    // The first bytes decide: 0x80 is above 0x7F only when compared as unsigned. As signed bytes,
    // 0x80 would be -128 and sort first.
    std::uint8_t high[16] = {0x80};
    std::uint8_t low[16] = {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<kademlia_uint128> ids = {kademlia_uint128(high), kademlia_uint128(2), kademlia_uint128(low),
                                         kademlia_uint128()};
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids[0], kademlia_uint128());
    EXPECT_EQ(ids[1], kademlia_uint128(2));
    EXPECT_EQ(ids[2], kademlia_uint128(low));
    EXPECT_EQ(ids[3], kademlia_uint128(high));
    EXPECT_NE(ids[2], ids[3]);
}

}  // namespace
