#include "platform/host_api/range_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

TEST(range_record, is_start_then_length_little_endian) {
    // The second half holds F0 in its second byte, which is 0xF0 << 8 = 61440 when read low byte
    // first.
    const unsigned char bytes[16] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                     0x00, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    range_record r;
    std::memcpy(&r, bytes, sizeof r);
    EXPECT_EQ(r.start, 0x0102030405060708u);
    EXPECT_EQ(r.length, 61440u);
}

TEST(range_record, well_formed_arrays) {
    constexpr std::uint64_t max = UINT64_MAX;
    struct case_t {
        const char* name;
        std::vector<range_record> ranges;
        bool expected;
    };
    const case_t cases[] = {
        {"one range", {{0, 10}}, true},
        {"sorted with a gap", {{0, 10}, {11, 5}, {100, 1}}, true},
        {"last byte below 2^64", {{max - 1, 1}}, true},
        {"zero length", {{0, 10}, {20, 0}}, false},
        {"touching ranges are not merged", {{0, 10}, {10, 5}}, false},
        {"overlapping", {{0, 10}, {5, 10}}, false},
        {"unsorted", {{20, 5}, {0, 10}}, false},
        {"equal starts", {{0, 10}, {0, 20}}, false},
        {"end reaches 2^64", {{1, max}}, false},
        {"end passes 2^64", {{max - 5, 10}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_well_formed_range_array(static_cast<std::uint32_t>(c.ranges.size()), c.ranges.data()), c.expected)
            << c.name;
    }
}

TEST(range_record, count_decides_emptiness_and_a_null_array_needs_count_zero) {
    const range_record one{0, 1};
    EXPECT_TRUE(is_well_formed_range_array(0, nullptr));
    EXPECT_TRUE(is_well_formed_range_array(0, &one));
    EXPECT_FALSE(is_well_formed_range_array(1, nullptr));
}

}  // namespace
