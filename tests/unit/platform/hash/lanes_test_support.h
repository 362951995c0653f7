// What the md4_lanes and sha1_lanes tests share: feeding messages of any
// lengths through one context, random bytes, hex digests, and the checks of
// random messages against a reference digest.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace lanes_test {

using bytes = std::vector<std::uint8_t>;
using message_view = std::span<const std::uint8_t>;

template <std::size_t size>
std::string hex(const std::array<std::uint8_t, size>& d) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : d) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The digests of `messages` hashed together in one context of Lanes (a
// context of md4_lanes or sha1_lanes, with digests of `size` bytes), fed at
// most `chunk` bytes at a time; each message is finished when its bytes are
// all fed, with finish_message, and finish() ends the context's messages.
template <std::size_t size, class Lanes>
std::vector<std::array<std::uint8_t, size>> hash_together(Lanes& lanes, const std::vector<message_view>& messages,
                                                          std::size_t chunk) {
    constexpr std::size_t max = 16;
    std::vector<std::array<std::uint8_t, size>> out(messages.size());
    std::vector<std::size_t> fed(messages.size(), 0);
    const auto finish_ended = [&] {
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (lanes.is_open(i) && fed[i] == messages[i].size()) lanes.finish_message(i, out[i].data());
    };
    finish_ended();
    for (;;) {
        std::size_t step = chunk;
        bool any = false;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (!lanes.is_open(i)) continue;
            any = true;
            step = std::min(step, messages[i].size() - fed[i]);
        }
        if (!any) break;
        const std::uint8_t* data[max] = {};
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (lanes.is_open(i)) data[i] = messages[i].data() + fed[i];
        lanes.update(data, step);
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (lanes.is_open(i)) fed[i] += step;
        finish_ended();
    }
    std::uint8_t ignored[max][size];
    lanes.finish(ignored);
    return out;
}

inline bytes random_bytes(std::size_t length, std::mt19937& generator) {
    bytes out(length);
    for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(generator());
    return out;
}

// The checks below take a Traits type that names the context (lanes, path,
// digest_size, paths(), name(path)) and its reference digest
// (reference(message) -> std::array<std::uint8_t, digest_size>).

// Messages of the same length fed in equal chunks (the form a file's parts
// and a part's AICH blocks take), at the lengths around the padding's edges,
// with odd chunk sizes that leave a partial block pending across calls.
template <class Traits>
void check_equal_lengths(std::uint32_t seed) {
    constexpr std::size_t max = 16;
    std::mt19937 generator(seed);
    for (const auto path : Traits::paths()) {
        for (const std::size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 4096, 100003}) {
            std::vector<bytes> buffers;
            for (std::size_t i = 0; i < max; ++i) buffers.push_back(random_bytes(length, generator));
            const std::vector<message_view> messages(buffers.begin(), buffers.end());
            for (const std::size_t chunk :
                 {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1000}, std::size_t{1} << 20}) {
                typename Traits::lanes lanes(max, path);
                const auto got = hash_together<Traits::digest_size>(lanes, messages, chunk);
                for (std::size_t i = 0; i < max; ++i)
                    ASSERT_EQ(hex(got[i]), hex(Traits::reference(messages[i])))
                        << Traits::name(path) << ", length " << length << ", chunk " << chunk << ", lane " << i;
            }
        }
    }
}

// Messages of different lengths, `longest` and its neighbours among them,
// read from unaligned addresses; the context is used again after finish().
template <class Traits>
void check_different_lengths(std::uint32_t seed, std::size_t longest) {
    std::mt19937 generator(seed);
    const std::vector<std::size_t> lengths = {longest,     0,    1,   55, 56,  63,  64,          65,
                                              longest - 1, 1000, 120, 9,  128, 129, longest + 1, 3};
    std::vector<bytes> buffers;
    std::vector<message_view> messages;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        // Message i starts i bytes into its buffer, which ends where it ends.
        buffers.push_back(random_bytes(lengths[i] + i, generator));
        messages.push_back(message_view(buffers.back()).subspan(i));
    }
    std::vector<std::array<std::uint8_t, Traits::digest_size>> expected;
    for (const message_view message : messages) expected.push_back(Traits::reference(message));
    for (const auto path : Traits::paths()) {
        typename Traits::lanes lanes(lengths.size(), path);
        for (const std::size_t chunk : {std::size_t{128 << 10}, std::size_t{777}}) {
            const auto got = hash_together<Traits::digest_size>(lanes, messages, chunk);
            for (std::size_t i = 0; i < lengths.size(); ++i)
                EXPECT_EQ(hex(got[i]), hex(expected[i]))
                    << Traits::name(path) << ", length " << lengths[i] << ", chunk " << chunk;
        }
    }
}

}  // namespace lanes_test
