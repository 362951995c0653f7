#include "runtime/base32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

// RFC 4648, section 10, with the fill characters left out.
const std::pair<const char*, const char*> rfc_vectors[] = {
    {"", ""},
    {"f", "MY"},
    {"fo", "MZXQ"},
    {"foo", "MZXW6"},
    {"foob", "MZXW6YQ"},
    {"fooba", "MZXW6YTB"},
    {"foobar", "MZXW6YTBOI"},
};

TEST(base32, rfc_4648_vectors_without_fill) {
    for (const auto& [bytes, text] : rfc_vectors) {
        EXPECT_EQ(base32_encode(bytes, std::strlen(bytes)), text);
        std::string decoded;
        EXPECT_TRUE(base32_decode(text, decoded)) << text;
        EXPECT_EQ(decoded, bytes);
    }
}

// Values from Python's base64.b32encode, fill characters removed.
TEST(base32, hashes_of_16_and_20_bytes) {
    const std::uint8_t md4_of_nothing[16] = {0x31, 0xD6, 0xCF, 0xE0, 0xD1, 0x6A, 0xE9, 0x31,
                                             0xB7, 0x3C, 0x59, 0xD7, 0xE0, 0xC0, 0x89, 0xC0};
    const std::string text = base32_encode(md4_of_nothing, 16);
    EXPECT_EQ(text, "GHLM7YGRNLUTDNZ4LHL6BQEJYA");
    // 16 bytes are 128 bits: 25 characters carry 125 of them, and a 26th carries the last 3,
    // padded with zero bits.
    EXPECT_EQ(text.size(), 26u);
    std::string decoded;
    ASSERT_TRUE(base32_decode(text, decoded));
    EXPECT_EQ(decoded, std::string(reinterpret_cast<const char*>(md4_of_nothing), 16));

    std::uint8_t root[20];
    for (int i = 0; i < 20; ++i) root[i] = static_cast<std::uint8_t>(i);
    // 20 bytes are 160 bits, which fill 32 characters exactly.
    EXPECT_EQ(base32_encode(root, 20), "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT");
}

TEST(base32, decodes_either_case_and_rejects_other_characters) {
    std::string decoded;
    EXPECT_TRUE(base32_decode("mzxw6ytboi", decoded));
    EXPECT_EQ(decoded, "foobar");
    EXPECT_TRUE(base32_decode("MzXw6YtBoI", decoded));
    EXPECT_EQ(decoded, "foobar");
    // The fill character is refused like other characters outside the alphabet, which has no 0, 1
    // or 8.
    for (const char* bad : {"MY======", "MZXW1", "MZXW8", "MZXW0", "MZ W6", "MZXW6\xC3\x89"}) {
        std::string out = "kept";
        EXPECT_FALSE(base32_decode(bad, out)) << bad;
        EXPECT_EQ(out, "kept");
    }
}

TEST(base32, random_bytes_round_trip) {
    std::mt19937 random(32);
    for (std::size_t length = 0; length <= 100; ++length) {
        std::string bytes(length, '\0');
        for (char& b : bytes) b = static_cast<char>(random());
        const std::string text = base32_encode(bytes.data(), bytes.size());
        // Bits divided by 5, rounded up: 1 byte gives (8 + 4) / 5 = 2 characters, and 5 bytes give
        // 44 / 5 = 8.
        EXPECT_EQ(text.size(), (length * 8 + 4) / 5);
        std::string decoded;
        EXPECT_TRUE(base32_decode(text, decoded));
        EXPECT_EQ(decoded, bytes);
    }
}

}  // namespace
