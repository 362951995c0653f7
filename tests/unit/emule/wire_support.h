// Helpers of the wire tests: bytes from and to hexadecimal text, and
// decoding of every prefix of an encoding from a buffer of exactly that
// size, so that a reader that looks one byte too far trips the address
// sanitizer.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "emule/emule_stream.h"

// "E3 01 0a" -> the three bytes; spaces are ignored.
inline std::string from_hex(std::string_view text) {
    std::string bytes;
    int high = -1;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) continue;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    return bytes;
}

inline std::string to_hex(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes) {
        if (!text.empty()) text.push_back(' ');
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    return text;
}

// The bytes as lower-case hexadecimal text, two digits a byte, nothing
// between them.
inline std::string lower_hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    return text;
}

inline std::string stream_bytes(const emule_stream& stream) {
    return std::string(reinterpret_cast<const char*>(stream.data()), stream.size());
}

// Runs `decode` over a stream on a heap copy of exactly `bytes`, and
// returns whether the stream stayed good.
inline bool decode_bounded(std::string_view bytes, const std::function<void(emule_stream&)>& decode) {
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size() == 0 ? 1 : bytes.size()]);
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    emule_stream stream(bytes.empty() ? nullptr : copy.get(), bytes.size());
    decode(stream);
    EXPECT_LE(stream.position(), bytes.size());
    return stream.good();
}

// Every proper prefix of `bytes` fails to decode; the whole of it decodes.
inline void expect_prefixes_fail(std::string_view bytes, const std::function<void(emule_stream&)>& decode) {
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        EXPECT_FALSE(decode_bounded(bytes.substr(0, length), decode)) << "prefix of " << length << " bytes";
    }
    EXPECT_TRUE(decode_bounded(bytes, decode)) << "all " << bytes.size() << " bytes";
}

// For formats in which a prefix can be a valid message of its own (a source
// list of shorter entries): every prefix decodes without reading outside it,
// and the whole decodes.
inline void expect_prefixes_bounded(std::string_view bytes, const std::function<void(emule_stream&)>& decode) {
    for (std::size_t length = 0; length < bytes.size(); ++length) decode_bounded(bytes.substr(0, length), decode);
    EXPECT_TRUE(decode_bounded(bytes, decode)) << "all " << bytes.size() << " bytes";
}
