#include "platform/hash/hash.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

template <std::size_t N>
std::string to_hex(const std::uint8_t (&digest)[N]) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : digest) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::string md4_hex(const std::string& data) {
    std::uint8_t out[md4_digest_size];
    md4(data.data(), data.size(), out);
    return to_hex(out);
}

std::string md4_stream_hex(const void* data, std::size_t length, std::size_t chunk) {
    md4_context ctx;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; done < length; done += chunk) md4_update(&ctx, bytes + done, std::min(chunk, length - done));
    std::uint8_t out[md4_digest_size];
    md4_finish(&ctx, out);
    return to_hex(out);
}

std::string md5_stream_hex(const void* data, std::size_t length, std::size_t chunk) {
    md5_context ctx;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; done < length; done += chunk) md5_update(&ctx, bytes + done, std::min(chunk, length - done));
    std::uint8_t out[md5_digest_size];
    md5_finish(&ctx, out);
    return to_hex(out);
}

std::string sha1_stream_hex(const void* data, std::size_t length, std::size_t chunk) {
    sha1_context ctx;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; done < length; done += chunk) sha1_update(&ctx, bytes + done, std::min(chunk, length - done));
    std::uint8_t out[sha1_digest_size];
    sha1_finish(&ctx, out);
    return to_hex(out);
}

std::vector<unsigned char> random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<unsigned char> data(size);
    for (auto& b : data) b = static_cast<unsigned char>(generator());
    return data;
}

struct vector_case {
    const char* message;
    const char* digest;
};

// RFC 1320, appendix A.5.
const vector_case md4_vectors[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"message digest", "d9130a8164549fe818874806e1c7014b"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "e33b4ddc9c38f2199c3e7b164fcc0536"},
};

// RFC 1321, appendix A.5.
const vector_case md5_vectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(hash, md4_matches_rfc_1320_one_shot_and_streaming) {
    for (const auto& v : md4_vectors) {
        const std::string message = v.message;
        EXPECT_EQ(md4_hex(message), v.digest) << '"' << message << '"';
        EXPECT_EQ(md4_stream_hex(message.data(), message.size(), 1), v.digest) << '"' << message << '"';
    }
}

TEST(hash, md5_matches_rfc_1321) {
    for (const auto& v : md5_vectors) {
        const std::string message = v.message;
        EXPECT_EQ(md5_stream_hex(message.data(), message.size(), 64), v.digest) << '"' << message << '"';
        EXPECT_EQ(md5_stream_hex(message.data(), message.size(), 3), v.digest) << '"' << message << '"';
    }
}

TEST(hash, sha1_matches_fips_180_examples) {
    const std::string abc = "abc";
    EXPECT_EQ(sha1_stream_hex(abc.data(), abc.size(), abc.size()), "a9993e364706816aba3e25717850c26c9cd0d89d");
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    ASSERT_EQ(two_blocks.size() * 8, 448u);
    EXPECT_EQ(sha1_stream_hex(two_blocks.data(), two_blocks.size(), two_blocks.size()),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    const std::string million_a(1000000, 'a');
    EXPECT_EQ(sha1_stream_hex(million_a.data(), million_a.size(), million_a.size()),
              "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(sha1_stream_hex(million_a.data(), million_a.size(), 1000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// Chunk sizes around the 64-byte block, so that updates start and end at
// every offset within a block.
TEST(hash, any_chunking_gives_the_whole_message_digest) {
    const auto data = random_bytes(200003, 1);
    const std::string md4_whole = md4_stream_hex(data.data(), data.size(), data.size());
    const std::string md5_whole = md5_stream_hex(data.data(), data.size(), data.size());
    const std::string sha1_whole = sha1_stream_hex(data.data(), data.size(), data.size());
    std::uint8_t one_shot[md4_digest_size];
    md4(data.data(), data.size(), one_shot);
    EXPECT_EQ(to_hex(one_shot), md4_whole);
    for (const std::size_t chunk : {1u, 3u, 7u, 55u, 56u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u, 4095u, 65537u}) {
        EXPECT_EQ(md4_stream_hex(data.data(), data.size(), chunk), md4_whole) << "chunk " << chunk;
        EXPECT_EQ(md5_stream_hex(data.data(), data.size(), chunk), md5_whole) << "chunk " << chunk;
        EXPECT_EQ(sha1_stream_hex(data.data(), data.size(), chunk), sha1_whole) << "chunk " << chunk;
    }
}

TEST(hash, finish_and_starts_begin_a_new_message) {
    const std::string abc = "abc";
    md4_context md4_ctx;
    md4_update(&md4_ctx, "junk", 4);
    md4_starts(&md4_ctx);
    md4_update(&md4_ctx, nullptr, 0);
    md4_update(&md4_ctx, abc.data(), abc.size());
    std::uint8_t md4_out[md4_digest_size];
    md4_finish(&md4_ctx, md4_out);
    EXPECT_EQ(to_hex(md4_out), "a448017aaf21d8525fc10ae87aa6729d");
    md4_finish(&md4_ctx, md4_out);
    EXPECT_EQ(to_hex(md4_out), "31d6cfe0d16ae931b73c59d7e0c089c0");

    md5_context md5_ctx;
    md5_update(&md5_ctx, "junk", 4);
    md5_starts(&md5_ctx);
    md5_update(&md5_ctx, abc.data(), abc.size());
    std::uint8_t md5_out[md5_digest_size];
    md5_finish(&md5_ctx, md5_out);
    EXPECT_EQ(to_hex(md5_out), "900150983cd24fb0d6963f7d28e17f72");
    md5_update(&md5_ctx, abc.data(), abc.size());
    md5_finish(&md5_ctx, md5_out);
    EXPECT_EQ(to_hex(md5_out), "900150983cd24fb0d6963f7d28e17f72");

    sha1_context sha1_ctx;
    sha1_update(&sha1_ctx, "junk", 4);
    sha1_starts(&sha1_ctx);
    sha1_update(&sha1_ctx, abc.data(), abc.size());
    std::uint8_t sha1_out[sha1_digest_size];
    sha1_finish(&sha1_ctx, sha1_out);
    EXPECT_EQ(to_hex(sha1_out), "a9993e364706816aba3e25717850c26c9cd0d89d");
    sha1_finish(&sha1_ctx, sha1_out);
    EXPECT_EQ(to_hex(sha1_out), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// The first word of what command prints, or "" when it cannot run.
std::string first_word_of(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char line[256] = {};
    const bool got = std::fgets(line, sizeof(line), pipe) != nullptr;
    const int status = ::pclose(pipe);
    if (!got || status != 0) return "";
    std::string text = line;
    return text.substr(0, text.find_first_of(" \t\n"));
}

class hash_cross_check : public ::testing::Test {
protected:
    void SetUp() override {
        const char* folder = std::getenv("TMPDIR");
        _path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/kp_hash_XXXXXX";
        const int fd = ::mkstemp(_path.data());
        ASSERT_GE(fd, 0);
        // 48 MiB and 13 bytes: several 9728000-byte parts and a ragged tail.
        _data = random_bytes(48 * 1024 * 1024 + 13, 7);
        ASSERT_EQ(::write(fd, _data.data(), _data.size()), static_cast<ssize_t>(_data.size()));
        ::close(fd);
    }
    void TearDown() override { ::unlink(_path.c_str()); }

    std::string _path;
    std::vector<unsigned char> _data;
};

TEST_F(hash_cross_check, md5_and_sha1_agree_with_python_hashlib) {
    const std::string script = "import hashlib,sys; d=open(sys.argv[2],'rb').read(); print(hashlib.new(sys.argv[1],d).hexdigest())";
    const std::string md5_expected = first_word_of("python3 -c \"" + script + "\" md5 " + _path);
    const std::string sha1_expected = first_word_of("python3 -c \"" + script + "\" sha1 " + _path);
    if (md5_expected.empty() || sha1_expected.empty()) GTEST_SKIP() << "python3 with hashlib is not available";
    EXPECT_EQ(md5_stream_hex(_data.data(), _data.size(), 9728000), md5_expected);
    EXPECT_EQ(sha1_stream_hex(_data.data(), _data.size(), 184320), sha1_expected);
}

TEST_F(hash_cross_check, md4_agrees_with_rhash) {
    const std::string expected = first_word_of("rhash --md4 --printf='%{md4}\\n' " + _path + " 2>/dev/null");
    if (expected.empty()) GTEST_SKIP() << "rhash --md4 is not available";
    std::uint8_t one_shot[md4_digest_size];
    md4(_data.data(), _data.size(), one_shot);
    EXPECT_EQ(to_hex(one_shot), expected);
    EXPECT_EQ(md4_stream_hex(_data.data(), _data.size(), 9728000), expected);
}

}  // namespace
