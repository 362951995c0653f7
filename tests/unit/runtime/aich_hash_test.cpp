/*
 * Checks that an aich_hash stays unset on 19 bytes, takes 20, cuts a longer string to its first 20
 * and is unset again after a short string.
 */
#include "runtime/aich_hash.h"

#include <gtest/gtest.h>

namespace {

TEST(aich_hash, is_unset_until_20_bytes_are_given) {
    aich_hash hash;
    EXPECT_TRUE(hash.is_zero());
    EXPECT_EQ(hash.to_string(), std::string(20, '\0'));

    const std::string root = "0123456789abcdefghij";
    EXPECT_FALSE(hash.assign(root.data(), 19));
    EXPECT_TRUE(hash.is_zero());
    EXPECT_TRUE(hash.assign(root.data(), 20));
    EXPECT_EQ(hash.to_string(), root);
    EXPECT_EQ(hash.data()[20], 0);

    aich_hash other;
    other.assign_string(root + "tail");
    EXPECT_EQ(other, hash);
    other.assign_string("short");
    EXPECT_TRUE(other.is_zero());
    EXPECT_FALSE(other == hash);
}

}  // namespace
