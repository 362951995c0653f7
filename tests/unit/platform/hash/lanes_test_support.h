// What the md4_lanes and sha1_lanes tests share: feeding messages of any
// lengths through one context, random bytes and hex digests.
#pragma once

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

}  // namespace lanes_test
