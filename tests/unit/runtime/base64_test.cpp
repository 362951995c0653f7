#include "runtime/base64.h"

#include <gtest/gtest.h>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

#include <random>

namespace {

// RFC 4648, section 10.
const std::pair<const char*, const char*> rfc_vectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(base64, rfc_4648_vectors) {
    for (const auto& [bytes, text] : rfc_vectors) {
        EXPECT_EQ(base64_encode(bytes), text);
        std::string decoded;
        EXPECT_TRUE(base64_decode(text, decoded)) << text;
        EXPECT_EQ(decoded, bytes);
    }
}

// Random bytes of every length up to 200, checked against Crypto++'s
// encoder (no line breaks) and decoded back.
TEST(base64, random_bytes_match_cryptopp_and_round_trip) {
    std::mt19937 random(4648);
    for (std::size_t length = 0; length <= 200; ++length) {
        std::string bytes(length, '\0');
        for (char& b : bytes) b = static_cast<char>(random());
        std::string reference;
        CryptoPP::StringSource(bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(reference), false));
        const std::string text = base64_encode(bytes);
        EXPECT_EQ(text, reference) << length;
        std::string decoded;
        EXPECT_TRUE(base64_decode(text, decoded));
        EXPECT_EQ(decoded, bytes);
    }
}

TEST(base64, rejects_what_the_encoder_never_writes) {
    const char* bad[] = {
        "Zg=",       // not whole groups
        "Zm9vY",     //
        "Z===",      // three fills
        "====",      //
        "Zg=a",      // a fill before a character
        "Z=g=",      //
        "Zm=vYg==",  // a fill in an earlier group
        "=Zm9",      //
        "Zm9v!A==",  // outside the alphabet
        "Zm9v\nYg==",
        "Zm9v-_==",  // the URL-safe alphabet
        "Zm9\xC3\xA9",
    };
    for (const char* text : bad) {
        std::string out = "kept";
        EXPECT_FALSE(base64_decode(text, out)) << text;
        EXPECT_EQ(out, "kept");
    }
}

}  // namespace
