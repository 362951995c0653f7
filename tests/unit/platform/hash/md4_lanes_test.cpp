#include "platform/hash/md4_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md4.h>

#include "unit/platform/hash/lanes_test_support.h"
#include "unit/platform/hash/md4_test_vectors.h"

namespace {

using lanes_test::bytes;
using lanes_test::hex;
using lanes_test::message_view;
using lanes_test::random_bytes;
using digest = std::array<std::uint8_t, md4_digest_size>;

std::vector<digest> hash_together(md4_lanes& lanes, const std::vector<message_view>& messages, std::size_t chunk) {
    return lanes_test::hash_together<md4_digest_size>(lanes, messages, chunk);
}

// Crypto++'s MD4, which shares no code with the vector paths.
digest reference_md4(message_view message) {
    CryptoPP::Weak::MD4 engine;
    engine.Update(message.data(), message.size());
    digest out{};
    engine.Final(out.data());
    return out;
}

TEST(md4_lanes, the_scalar_path_always_runs_and_many_messages_take_the_best_path) {
    const std::vector<md4_lanes_path> paths = md4_lanes_paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), md4_lanes_path::scalar);
    EXPECT_EQ(paths.back(), md4_lanes_best_path());
    EXPECT_EQ(md4_lanes(md4_lanes_max).path(), md4_lanes_best_path());
    EXPECT_EQ(md4_lanes(1).path(), md4_lanes_path::scalar);
    EXPECT_EQ(md4_lanes(0).count(), 1u);
    EXPECT_EQ(md4_lanes(99).count(), md4_lanes_max);
}

// Every vector sits in every lane of every lane count, next to the other
// vectors, so a lane mixed up with its neighbour or a wrong word order in
// the transposition shows.
TEST(md4_lanes, rfc_1320_vectors_in_every_lane_of_every_path) {
    const std::size_t vectors = std::size(rfc_1320_vectors);
    for (const md4_lanes_path path : md4_lanes_paths()) {
        for (const std::size_t count : {1, 2, 7, 8, 9, 15, 16}) {
            for (std::size_t shift = 0; shift < vectors; ++shift) {
                std::vector<message_view> messages;
                for (std::size_t i = 0; i < count; ++i) {
                    const std::string_view text = rfc_1320_vectors[(i + shift) % vectors].message;
                    messages.emplace_back(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
                }
                for (const std::size_t chunk : {std::size_t{1}, std::size_t{1000}}) {
                    md4_lanes lanes(count, path);
                    const std::vector<digest> got = hash_together(lanes, messages, chunk);
                    for (std::size_t i = 0; i < count; ++i)
                        EXPECT_EQ(hex(got[i]), rfc_1320_vectors[(i + shift) % vectors].digest)
                            << md4_lanes_path_name(path) << ", " << count << " lanes, lane " << i << ", chunk "
                            << chunk;
                }
            }
        }
    }
}

// Messages of the same length fed in equal chunks (the form a file's parts
// take), at the lengths around the padding's edges, with odd chunk sizes
// that leave a partial block pending across calls.
TEST(md4_lanes, equal_lengths_match_the_reference_for_any_chunking) {
    std::mt19937 generator(7);
    for (const md4_lanes_path path : md4_lanes_paths()) {
        for (const std::size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 4096, 100003}) {
            std::vector<bytes> buffers;
            for (std::size_t i = 0; i < md4_lanes_max; ++i) buffers.push_back(random_bytes(length, generator));
            const std::vector<message_view> messages(buffers.begin(), buffers.end());
            for (const std::size_t chunk :
                 {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1000}, std::size_t{1} << 20}) {
                md4_lanes lanes(md4_lanes_max, path);
                const std::vector<digest> got = hash_together(lanes, messages, chunk);
                for (std::size_t i = 0; i < md4_lanes_max; ++i)
                    ASSERT_EQ(hex(got[i]), hex(reference_md4(messages[i])))
                        << md4_lanes_path_name(path) << ", length " << length << ", chunk " << chunk << ", lane " << i;
            }
        }
    }
}

// Lanes of different lengths, a part-sized one among them, read from
// unaligned addresses; the context is used again after finish().
TEST(md4_lanes, different_lengths_unaligned_and_reused_match_the_reference) {
    std::mt19937 generator(11);
    const std::size_t part = 9728000;
    const std::vector<std::size_t> lengths = {part,     0,    1,      55, 56,  63,  64,       65,
                                              part - 1, 1000, 184320, 9,  128, 129, part + 1, 3};
    std::vector<bytes> buffers;
    std::vector<message_view> messages;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        // Message i starts i bytes into its buffer, which ends where it ends.
        buffers.push_back(random_bytes(lengths[i] + i, generator));
        messages.push_back(message_view(buffers.back()).subspan(i));
    }
    std::vector<digest> expected;
    for (const message_view message : messages) expected.push_back(reference_md4(message));
    for (const md4_lanes_path path : md4_lanes_paths()) {
        md4_lanes lanes(lengths.size(), path);
        for (const std::size_t chunk : {std::size_t{128 << 10}, std::size_t{777}}) {
            const std::vector<digest> got = hash_together(lanes, messages, chunk);
            for (std::size_t i = 0; i < lengths.size(); ++i)
                EXPECT_EQ(hex(got[i]), hex(expected[i]))
                    << md4_lanes_path_name(path) << ", length " << lengths[i] << ", chunk " << chunk;
        }
    }
}

}  // namespace
