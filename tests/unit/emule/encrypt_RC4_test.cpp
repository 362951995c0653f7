/*
 * Checks RC4 at two levels: the raw state functions against published keystream tables, and the
 * cipher objects against two fixed 16-byte outputs. Zero bytes are encrypted throughout, so the
 * ciphertext is the keystream itself. The table tests generate one long run per key with and
 * without the discard and compare 16-byte windows of it. The object test drives a single key state
 * through two calls and then tries the refused inputs.
 */
#include "emule/encrypt_RC4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/emule/wire_support.h"

namespace {

// One 16-byte window of keystream; the offset counts from the first byte of a run without the
// discard.
struct keystream_line {
    std::size_t offset;
    const char* hex;
};

// RFC 6229, key 0x0102030405 (40 bits).
const keystream_line rfc6229_40[] = {
    {0, "b2 39 63 05 f0 3d c0 27 cc c3 52 4a 0a 11 18 a8"},
    {16, "69 82 94 4f 18 fc 82 d5 89 c4 03 a4 7a 0d 09 19"},
    {240, "28 cb 11 32 c9 6c e2 86 42 1d ca ad b8 b6 9e ae"},
    {256, "1c fc f6 2b 03 ed db 64 1d 77 df cf 7f 8d 8c 93"},
    {496, "42 b7 d0 cd d9 18 a8 a3 3d d5 17 81 c8 1f 40 41"},
    {512, "64 59 84 44 32 a7 da 92 3c fb 3e b4 98 06 61 f6"},
    {752, "ec 10 32 7b de 2b ee fd 18 f9 27 76 80 45 7e 22"},
    {768, "eb 62 63 8d 4f 0b a1 fe 9f ca 20 e0 5b f8 ff 2b"},
    {1008, "45 12 90 48 e6 a0 ed 0b 56 b4 90 33 8f 07 8d a5"},
    {1024, "30 ab bc c7 c2 0b 01 60 9f 23 ee 2d 5f 6b b7 df"},
    {1520, "32 94 f7 44 d8 f9 79 05 07 e7 0f 62 e5 bb ce ea"},
    {1536, "d8 72 9d b4 18 82 25 9b ee 4f 82 53 25 f5 a1 30"},
    {2032, "1e b1 4a 0c 13 b3 bf 47 fa 2a 0b a9 3a d4 5b 8b"},
    {2048, "cc 58 2f 8b a9 f2 65 e2 b1 be 91 12 e9 75 d2 d7"},
    {3056, "f2 e3 0f 9b d1 02 ec bf 75 aa ad e9 bc 35 c4 3c"},
    {3072, "ec 0e 11 c4 79 dc 32 9d c8 da 79 68 fe 96 56 81"},
    {4080, "06 83 26 a2 11 84 16 d2 1f 9d 04 b2 cd 1c a0 50"},
    {4096, "ff 25 b5 89 95 99 67 07 e5 1f bd f0 8b 34 d8 75"},
};

// RFC 6229, key 0x0102030405060708090a0b0c0d0e0f10 (128 bits, the key size
// of the obfuscation).
const keystream_line rfc6229_128[] = {
    {0, "9a c7 cc 9a 60 9d 1e f7 b2 93 28 99 cd e4 1b 97"},
    {16, "52 48 c4 95 90 14 12 6a 6e 8a 84 f1 1d 1a 9e 1c"},
    {240, "06 59 02 e4 b6 20 f6 cc 36 c8 58 9f 66 43 2f 2b"},
    {1008, "e7 a7 25 74 f8 78 2a e2 6a ab cf 9e bc d6 60 65"},
    {1024, "bd f0 32 4e 60 83 dc c6 d3 ce dd 3c a8 c5 3c 16"},
    {1520, "b4 01 10 c4 19 0b 56 22 a9 61 16 b0 01 7e d2 97"},
    {1536, "ff a0 b5 14 64 7e c0 4f 63 06 b8 92 ae 66 11 81"},
    {2048, "8a 44 12 64 11 ea a7 8b d5 1e 8d 87 a8 87 9b f5"},
    {4096, "a3 6a 4c 30 1a e8 ac 13 61 0c cb c1 22 56 ca cc"},
};

// The keystream of `key`, `length` bytes, after the key schedule with or
// without the discard.
std::string keystream(const std::string& key, std::size_t length, bool discard) {
    // A fresh state per call puts each result at the start of the key's stream, whatever was
    // generated before.
    rc4_state state;
    rc4_make_state(state, reinterpret_cast<const std::uint8_t*>(key.data()), key.size(), discard);
    // RC4 XORs its keystream into the buffer, so zero bytes come out as the keystream.
    std::string bytes(length, '\0');
    rc4_crypt(state, reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
    return bytes;
}

void expect_vectors(const std::string& key, const keystream_line* lines, std::size_t count) {
    // The last table offset is 4096 and a window is 16 bytes, hence 4112. The discarding run is
    // 1024 shorter, so both end at the same point of the stream.
    const std::string plain = keystream(key, 4112, false);
    const std::string dropped = keystream(key, 4112 - 1024, true);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string expected = from_hex(lines[i].hex);
        EXPECT_EQ(to_hex(plain.substr(lines[i].offset, 16)), to_hex(expected)) << "offset " << lines[i].offset;
        // The discarding form starts where the plain one reaches offset 1024.
        if (lines[i].offset >= 1024) {
            // Offset 1024 maps to position 0 of the discarding run, and 4096 to 3072, whose 16
            // bytes end exactly at its length of 3088.
            EXPECT_EQ(to_hex(dropped.substr(lines[i].offset - 1024, 16)), to_hex(expected))
                << "offset " << lines[i].offset << " with the discard";
        }
    }
}

TEST(encrypt_RC4, rfc6229_keystream_40_bit_key) {
    expect_vectors(from_hex("01 02 03 04 05"), rfc6229_40, std::size(rfc6229_40));
}

TEST(encrypt_RC4, rfc6229_keystream_128_bit_key) {
    expect_vectors(from_hex("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10"), rfc6229_128, std::size(rfc6229_128));
}

// The cipher object: the discarding instance gives the keystream from byte
// 1024 on (here for the key 00 01 ... 0F), the other from byte 0, and one
// key object encrypts a stream in pieces as in one go.
TEST(encrypt_RC4, key_objects_of_both_instances) {
    std::uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
    struct row {
        encrypt_RC4* rc4;
        const char* first;
    };
    const row rows[] = {
        {&encrypt_RC4::instance(), "8a 01 a8 16 39 2e 71 99 a1 d0 86 a3 79 28 2e 68"},
        {&encrypt_RC4::instance_without_discard(), "e9 9c 40 f9 47 e2 19 cc 06 db 97 c6 0e dd 2a 4f"},
    };
    for (const row& r : rows) {
        encrypt_key* state = nullptr;
        std::size_t size = 0;
        // An assertion that stops the test, because the calls below need the state made here.
        ASSERT_TRUE(r.rc4->make_key(key, sizeof key, state, size));
        EXPECT_EQ(size, 258u);
        // Zero input again, so the buffer ends up holding the first 16 keystream bytes of the
        // instance.
        std::vector<std::uint8_t> bytes(16, 0);
        std::uint8_t* out = nullptr;
        std::size_t out_length = 0;
        // 5 bytes, then 11: the state carries over.
        ASSERT_EQ(r.rc4->encrypt(bytes.data(), 5, out, out_length, state), 0);
        // The result is written in place: the output pointer is the input buffer, not a new
        // allocation.
        EXPECT_EQ(out, bytes.data());
        EXPECT_EQ(out_length, 5u);
        // RC4 decrypts by the same XOR, so a decrypt call can continue the stream an encrypt call
        // began. Bytes 5 to 15 match only if the state advanced by exactly 5.
        ASSERT_EQ(r.rc4->decrypt(bytes.data() + 5, 11, out, out_length, state), 0);
        EXPECT_EQ(to_hex(std::string(bytes.begin(), bytes.end())), to_hex(from_hex(r.first)));
        EXPECT_TRUE(r.rc4->free_key(state));
    }
    encrypt_key* none = nullptr;
    std::size_t size = 0;
    // An empty key is refused and leaves the caller's state pointer null.
    EXPECT_FALSE(encrypt_RC4::instance().make_key(key, 0, none, size));
    EXPECT_EQ(none, nullptr);
    std::uint8_t byte = 0;
    std::uint8_t* out = nullptr;
    std::size_t out_length = 0;
    // Without a key state the call must report an error through a nonzero result.
    EXPECT_NE(encrypt_RC4::instance().encrypt(&byte, 1, out, out_length, nullptr), 0);
}

}  // namespace
