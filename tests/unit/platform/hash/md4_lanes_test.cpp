/*
 * Hashes many messages side by side in one md4_lanes context and checks each lane's digest, on
 * each path that md4_lanes_paths() lists. The RFC vectors are rotated through the lanes here,
 * while the random messages come from the shared lane checks, which reach this context and its
 * Crypto++ reference through the traits type.
 */
#include "platform/hash/md4_lanes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Must stand before the Crypto++ header, which tests it and otherwise warns about the use of a
// weak algorithm.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md4.h>

#include "unit/platform/hash/lanes_test_support.h"
#include "unit/platform/hash/md4_test_vectors.h"

namespace {

using lanes_test::hex;
using lanes_test::message_view;
using digest = std::array<std::uint8_t, md4_digest_size>;

// The digest size occurs only in the template's return type and cannot be deduced, so it is fixed
// here.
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

// What the shared checks are instantiated with: the context type, its paths and the reference
// digest.
struct traits {
    using lanes = md4_lanes;
    static constexpr std::size_t digest_size = md4_digest_size;
    static std::vector<md4_lanes_path> paths() { return md4_lanes_paths(); }
    static const char* name(md4_lanes_path path) { return md4_lanes_path_name(path); }
    static digest reference(message_view message) { return reference_md4(message); }
};

TEST(md4_lanes, the_scalar_path_always_runs_and_many_messages_take_the_best_path) {
    const std::vector<md4_lanes_path> paths = md4_lanes_paths();
    // Fatal, because front() and back() on an empty vector are undefined.
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), md4_lanes_path::scalar);
    // Together with the line above this fixes the order of the list, scalar first and best last.
    EXPECT_EQ(paths.back(), md4_lanes_best_path());
    EXPECT_EQ(md4_lanes(md4_lanes_max).path(), md4_lanes_best_path());
    EXPECT_EQ(md4_lanes(1).path(), md4_lanes_path::scalar);
    // The count is brought into the range from 1 to md4_lanes_max, so 0 becomes 1 and 99 becomes
    // the maximum.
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
                    // With seven vectors and a shift of 3, lane 5 gets vector (5 + 3) % 7 = 1, the
                    // message "a".
                    const std::string_view text = rfc_1320_vectors[(i + shift) % vectors].message;
                    messages.emplace_back(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
                }
                // 1000 is longer than any vector, so there each step is as long as the shortest
                // rest among the open messages.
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

TEST(md4_lanes, equal_lengths_match_the_reference_for_any_chunking) { lanes_test::check_equal_lengths<traits>(7); }

// The longest message is a part.
TEST(md4_lanes, different_lengths_unaligned_and_reused_match_the_reference) {
    // 9728000 is 152000 * 64, so the lengths one below and one above it fall on either side of a
    // block edge.
    lanes_test::check_different_lengths<traits>(11, std::size_t{9728000});
}

}  // namespace
