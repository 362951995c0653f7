/*
 * Hashes many messages side by side in one sha1_lanes context and checks each lane's digest, on
 * each path that sha1_lanes_paths() lists. Published examples are rotated through the lanes for
 * each possible lane count, and random messages go through the shared lane checks, with the
 * streaming SHA-1 context as their reference.
 */
#include "platform/hash/sha1_lanes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hash/hash.h"
#include "unit/platform/hash/lanes_test_support.h"

namespace {

using lanes_test::hex;
using lanes_test::message_view;
using digest = std::array<std::uint8_t, sha1_digest_size>;

// Fixes the digest size, which the shared template cannot deduce from its arguments.
std::vector<digest> hash_together(sha1_lanes& lanes, const std::vector<message_view>& messages, std::size_t chunk) {
    return lanes_test::hash_together<sha1_digest_size>(lanes, messages, chunk);
}

// The hash library's streaming SHA-1, over Crypto++'s own block loop.
digest reference_sha1(message_view message) {
    sha1_context ctx;
    // One update in the plain mode, as the context is never switched to the background.
    sha1_update(&ctx, message.data(), message.size());
    digest out{};
    sha1_finish(&ctx, out.data());
    return out;
}

// The message is a std::string, not a literal, because one of them is a million letters built at
// run time.
struct fips_180_vector {
    std::string message;
    const char* digest;
};

const std::vector<fips_180_vector>& fips_180_vectors() {
    // Built once, on the first call. The tests hold views into these strings, so they have to stay
    // in place for as long as a test runs.
    static const std::vector<fips_180_vector> vectors = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    return vectors;
}

// Gives the shared checks the SHA-1 context, its paths and its reference digest.
struct traits {
    using lanes = sha1_lanes;
    static constexpr std::size_t digest_size = sha1_digest_size;
    static std::vector<sha1_lanes_path> paths() { return sha1_lanes_paths(); }
    static const char* name(sha1_lanes_path path) { return sha1_lanes_path_name(path); }
    static digest reference(message_view message) { return reference_sha1(message); }
};

TEST(sha1_lanes, the_scalar_path_always_runs_and_many_messages_take_the_best_path) {
    const std::vector<sha1_lanes_path> paths = sha1_lanes_paths();
    // Stops the test before front() and back() are called on an empty vector.
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), sha1_lanes_path::scalar);
    EXPECT_EQ(paths.back(), sha1_lanes_best_path());
    EXPECT_EQ(sha1_lanes(sha1_lanes_max).path(), sha1_lanes_best_path());
    EXPECT_EQ(sha1_lanes(1).path(), sha1_lanes_path::scalar);
    // A count out of range is brought to the nearest limit: 0 to 1, and 99 to sha1_lanes_max.
    EXPECT_EQ(sha1_lanes(0).count(), 1u);
    EXPECT_EQ(sha1_lanes(99).count(), sha1_lanes_max);
    EXPECT_EQ(sha1_lanes_width(sha1_lanes_path::scalar), 1u);
    // Asked without a look at sha1_lanes_paths(), so the width must come out the same on a machine
    // that does not list this path.
    EXPECT_EQ(sha1_lanes_width(sha1_lanes_path::avx2), 8u);
    EXPECT_EQ(sha1_lanes_width(sha1_lanes_path::avx512), 16u);
    EXPECT_STREQ(sha1_lanes_path_name(sha1_lanes_path::avx512), "avx512");
}

// Every vector sits in every lane of every lane count, next to the other
// vectors, so a lane mixed up with its neighbour, a wrong word order in the
// transposition or a missed byte swap shows.
TEST(sha1_lanes, fips_180_vectors_in_every_lane_of_every_path) {
    const std::vector<fips_180_vector>& vectors = fips_180_vectors();
    for (const sha1_lanes_path path : sha1_lanes_paths()) {
        for (std::size_t count = 1; count <= sha1_lanes_max; ++count) {
            for (std::size_t shift = 0; shift < vectors.size(); ++shift) {
                std::vector<message_view> messages;
                for (std::size_t i = 0; i < count; ++i) {
                    // With four vectors and a shift of 1, lane 2 gets the million letters and lane
                    // 3 gets vector (3 + 1) % 4 = 0, the empty message.
                    const std::string& text = vectors[(i + shift) % vectors.size()].message;
                    messages.emplace_back(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
                }
                // 1000-byte updates leave a part of a block pending between
                // calls; the random messages below try other chunkings.
                sha1_lanes lanes(count, path);
                // The steps also stop where a message ends. With all four vectors present they are
                // 3, 53 and then 1000 bytes, so the long message has 56 bytes pending when its
                // first full step arrives.
                const std::vector<digest> got = hash_together(lanes, messages, 1000);
                for (std::size_t i = 0; i < count; ++i)
                    EXPECT_EQ(hex(got[i]), vectors[(i + shift) % vectors.size()].digest)
                        << sha1_lanes_path_name(path) << ", " << count << " lanes, lane " << i;
            }
        }
    }
}

TEST(sha1_lanes, equal_lengths_match_the_reference_for_any_chunking) { lanes_test::check_equal_lengths<traits>(7); }

// The longest message is an AICH block.
TEST(sha1_lanes, different_lengths_unaligned_and_reused_match_the_reference) {
    // 184320 is 2880 * 64, so the neighbouring lengths end one byte before and one byte after a
    // block edge.
    lanes_test::check_different_lengths<traits>(11, std::size_t{184320});
}

}  // namespace
