/*
 * Checks the client side of the server handshake and its stream keys against an independent Python
 * implementation. Each case fixes or draws a private exponent, takes the handshake bytes, and lets
 * the script compute the matching value, answer or decryption from them. The encryptor must be
 * used in order: send_handshake, then feed_handshake until is_handshake_done, and only then
 * decrypt, send_handshake_reply and encrypt. Server UDP datagrams are tested separately, through a
 * free function that needs no handshake.
 */
#include "emule/emule_cs_encryptor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "emule/emule_package.h"
#include "unit/emule/wire_support.h"

namespace {

// One line of the Python vectors (tests/fixtures/cs_obfuscation_vectors.py).
std::vector<std::string> python(const std::string& arguments) {
    // The source folder macro must expand to a string literal, since it is joined to its
    // neighbours at compile time.
    const std::string command = "python3 " KP_TEST_SOURCE_DIR "/tests/fixtures/cs_obfuscation_vectors.py " + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string line;
    if (pipe != nullptr) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) line += buffer;
        // pclose returns the exit status, so a script that fails is reported here together with
        // its command.
        EXPECT_EQ(::pclose(pipe), 0) << command;
    }
    // Splitting at white space makes each printed field one element. Callers use at(0) or check
    // the size first, so missing output does not read past the end.
    std::istringstream words(line);
    std::vector<std::string> out;
    for (std::string word; words >> word;) out.push_back(word);
    return out;
}

std::string handshake_of(emule_cs_encryptor& encryptor) {
    emule_package packet;
    EXPECT_EQ(encryptor.send_handshake(packet), 0);
    return stream_bytes(packet);
}

// Exponents (16 bytes, most significant first): a small one, whose A has
// 95 leading zero bytes, and two full-width ones.
const char* const exponents[] = {
    "00000000000000000000000000000005",
    "8f3a0c77e1d24b6a99f0e3c1d2b4a6f7",
    "0123456789abcdef0fedcba987654321",
};

}  // namespace

TEST(emule_cs_encryptor, the_prime_is_the_published_one) {
    // The prime has 96 bytes, or 768 bits, which is also the width of A, B and the shared secret
    // on the wire.
    EXPECT_EQ(to_hex(std::string(reinterpret_cast<const char*>(emule_cs_encryptor::prime().data()), 96)),
              to_hex(from_hex("F2BF52C55F587ADD5371A936E886EB3C6217A33EC34CB40DC73A41A643AFFCE721FC286366535BDBCE"
                              "259F2286DA4A91B207CBAA5255D4F61CCEAED45AD5E0747DF7781828105F340F762387F88B289142FB"
                              "42688F05150F548B5F436AF70DF3")));
}

TEST(emule_cs_encryptor, the_client_handshake_is_marker_a_padding_and_a_agrees_with_python) {
    for (const char* exponent : exponents) {
        emule_cs_encryptor encryptor;
        const std::string a = from_hex(exponent);
        // A fixed exponent makes A reproducible, so Python can compute the same power from the
        // same input.
        encryptor.set_private_exponent_for_test(reinterpret_cast<const std::uint8_t*>(a.data()), a.size());
        const std::string handshake = handshake_of(encryptor);
        // One marker byte, 96 bytes of A and one padding length byte make 98; up to 15 padding
        // bytes bring the maximum to 113.
        ASSERT_GE(handshake.size(), 98u);
        ASSERT_LE(handshake.size(), 113u);
        // The marker must not be 0x00 or one of the three protocol bytes that open a plain packet,
        // or the two kinds of stream could not be told apart.
        const auto marker = static_cast<std::uint8_t>(handshake[0]);
        EXPECT_TRUE(marker != 0x00 && marker != 0xC5 && marker != 0xD4 && marker != 0xE3) << int(marker);
        EXPECT_EQ(lower_hex(handshake.substr(1, 96)), python(std::string("pow ") + exponent).at(0)) << exponent;
        EXPECT_EQ(static_cast<std::uint8_t>(handshake[97]), handshake.size() - 98);
        // With its own part sent, the encryptor waits for the server's B, which has 96 bytes.
        EXPECT_EQ(encryptor.bytes_needed(), 96u);
    }
}

// The server's answer, made by Python from our A, arrives in pieces of
// 1, 50 and all bytes at once; the keys agree with Python's S both ways
// and the bytes after the padding stay unread for the stream.
class cs_answer_pieces : public ::testing::TestWithParam<std::size_t> {};

TEST_P(cs_answer_pieces, the_handshake_completes_and_both_keys_agree_with_python) {
    const std::size_t piece = GetParam();
    emule_cs_encryptor encryptor;
    const std::string a = from_hex(exponents[1]);
    encryptor.set_private_exponent_for_test(reinterpret_cast<const std::uint8_t*>(a.data()), a.size());
    const std::string handshake = handshake_of(encryptor);
    const std::string after = from_hex("E3 05 00 00 00 34 01 02 03 04");
    const auto vector = python("answer " + lower_hex(handshake.substr(1, 96)) + " 77aa0102 13 " + lower_hex(after));
    ASSERT_EQ(vector.size(), 2u);
    const std::string answer = from_hex(vector[0]);
    const std::string secret = from_hex(vector[1]);
    // B takes 96 bytes and the magic 4; three more bytes, 13 of padding and the 10 trailing bytes
    // bring the answer to 126.
    ASSERT_EQ(answer.size(), 96 + 4 + 3 + 13 + after.size());

    std::string rest;
    for (std::size_t at = 0; at < answer.size(); at += piece) {
        const std::string chunk = answer.substr(at, piece);
        emule_package in(chunk.data(), chunk.size());
        if (!encryptor.is_handshake_done()) {
            ASSERT_EQ(encryptor.feed_handshake(in), 0) << at;
            // The handshake can end inside a chunk. With pieces of 50 the third chunk covers
            // offsets 100 to 125 and the handshake ends at 116, so position is 16 and the last 10
            // bytes go to the stream.
            if (encryptor.is_handshake_done()) {
                ASSERT_LE(encryptor.bytes_needed(), 0u);
                rest += chunk.substr(in.position());
            } else {
                // An unfinished handshake must have consumed the whole chunk, because the loop
                // never offers those bytes again.
                ASSERT_EQ(in.position(), chunk.size());
                ASSERT_GE(encryptor.bytes_needed(), 1u);
            }
        } else {
            rest += chunk;
        }
    }
    ASSERT_TRUE(encryptor.is_handshake_done());
    EXPECT_EQ(
        lower_hex(std::string(encryptor.shared_secret_for_test().begin(), encryptor.shared_secret_for_test().end())),
        lower_hex(secret));
    // What follows the padding decrypts with the receive key.
    std::uint8_t* out = nullptr;
    std::size_t length = 0;
    // Decryption works in place: the check below reads the plain bytes from rest, not through out.
    ASSERT_EQ(encryptor.decrypt(reinterpret_cast<std::uint8_t*>(rest.data()), rest.size(), out, length), 0);
    EXPECT_EQ(to_hex(rest), to_hex(after));

    // The reply and a packet after it decrypt with Python's send key.
    emule_package reply;
    ASSERT_EQ(encryptor.send_handshake_reply(reply), 0);
    std::string sent = stream_bytes(reply);
    std::string packet = from_hex("E3 01 00 00 00 99");
    // The packet is encrypted after the reply because Python decodes both as one run of the send
    // key; swapping the calls would put the key stream out of step.
    ASSERT_EQ(encryptor.encrypt(reinterpret_cast<std::uint8_t*>(packet.data()), packet.size(), out, length), 0);
    const auto decoded = python("reply " + lower_hex(secret) + " " + lower_hex(sent + packet));
    ASSERT_EQ(decoded.size(), 4u);
    EXPECT_EQ(decoded[0], "835e6fc4");
    EXPECT_EQ(decoded[1], "0");
    EXPECT_LE(std::stoi(decoded[2]), 15);
    EXPECT_EQ(decoded[3], "e30100000099");
}

// One byte at a time meets every possible split, 50 splits inside fields, and 4096 exceeds the 126
// bytes, so all arrive in one call.
INSTANTIATE_TEST_SUITE_P(pieces, cs_answer_pieces, ::testing::Values(1, 50, 4096));

TEST(emule_cs_encryptor, a_wrong_magic_or_a_weak_key_fails_the_handshake) {
    emule_cs_encryptor encryptor;
    const std::string a = from_hex(exponents[2]);
    encryptor.set_private_exponent_for_test(reinterpret_cast<const std::uint8_t*>(a.data()), a.size());
    const std::string handshake = handshake_of(encryptor);
    // The answer is valid as made. Changing a single bit of it shows that the magic check alone
    // causes the failure.
    std::string answer = from_hex(python("answer " + lower_hex(handshake.substr(1, 96)) + " 55 0").at(0));
    answer[97] = static_cast<char>(answer[97] ^ 0x01);  // the magic's second byte
    emule_package in(answer.data(), answer.size());
    EXPECT_EQ(encryptor.feed_handshake(in), emule_cs_encryptor::error_handshake);

    // B = 1 and B = p give a known S: refused before any key is made.
    for (const std::string& weak :
         {std::string(95, '\0') + '\x01',
          std::string(reinterpret_cast<const char*>(emule_cs_encryptor::prime().data()), 96)}) {
        emule_cs_encryptor other;
        handshake_of(other);
        emule_package b(weak.data(), weak.size());
        EXPECT_EQ(other.feed_handshake(b), emule_cs_encryptor::error_handshake);
    }
}

TEST(emule_cs_encryptor, server_udp_datagrams_deobfuscate_with_the_python_keys) {
    const std::string payload = from_hex("E3 97 01 02 03 04 05 06 07 08 09 0A 0B 0C");
    std::string datagram = from_hex(python("udp 0x1234ABCD 9a7b 5 " + lower_hex(payload)).at(0));
    std::uint8_t* start = nullptr;
    std::size_t length = deobfuscate_server_udp(reinterpret_cast<std::uint8_t*>(datagram.data()), datagram.size(),
                                                start, 0x1234ABCD, true);
    EXPECT_EQ(to_hex(std::string(reinterpret_cast<char*>(start), length)), to_hex(payload));

    // A wrong magic, a wrong key, 8 bytes, a plain 0xE3 datagram, a key of 0
    // or no local obfuscation: handed on exactly as received.
    const std::string bad_magic = from_hex(python("udp 0x1234ABCD 9a7b 5 " + lower_hex(payload) + " 0x13EF24D6").at(0));
    const std::string good = from_hex(python("udp 0x1234ABCD 9a7b 5 " + lower_hex(payload)).at(0));
    struct row {
        std::string bytes;
        std::uint32_t key;
        bool local;
    };
    // Each row breaks one condition and leaves the rest intact; the second, for example, uses a
    // key that is off by one.
    const row rows[] = {{bad_magic, 0x1234ABCD, true}, {good, 0x1234ABCE, true}, {good.substr(0, 8), 0x1234ABCD, true},
                        {payload, 0x1234ABCD, true},   {good, 0, true},          {good, 0x1234ABCD, false}};
    for (const row& r : rows) {
        std::string copy = r.bytes;
        length =
            deobfuscate_server_udp(reinterpret_cast<std::uint8_t*>(copy.data()), copy.size(), start, r.key, r.local);
        EXPECT_EQ(start, reinterpret_cast<std::uint8_t*>(copy.data()));
        EXPECT_EQ(length, copy.size());
        // The buffer is compared as well as pointer and length, since a trial decryption that was
        // not undone would show only in the bytes.
        EXPECT_EQ(copy, r.bytes);
    }
}
