#include "host/file_hashes.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

std::string hex(const std::uint8_t* data, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

// rhash's eD2k hash and AICH root of the file, in lower-case hex.
std::string rhash_ed2k_aich(const std::string& path) {
    const std::string command = "rhash --printf '%x{ed2k} %x{aich}' '" + path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "cannot run rhash";
    std::string text;
    char chunk[256];
    while (std::fgets(chunk, sizeof(chunk), pipe) != nullptr) text += chunk;
    ::pclose(pipe);
    return text;
}

class file_hashes_test : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kp_file_hashes_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

    std::string random_file(std::uint64_t size) {
        const std::string path = folder + "/" + std::to_string(size) + ".bin";
        std::mt19937_64 generator(size);
        std::vector<char> bytes(static_cast<std::size_t>(size));
        for (char& b : bytes) b = static_cast<char>(generator());
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::string folder;
};

// On one thread every part of a small file goes into one group, hashed in
// lanes side by side: a short last part, and the empty last part of an exact
// multiple, end before the others. On two threads the parts are split into
// groups of two or three, so that a group ends on the short part or holds
// the empty part alone. Seventeen parts on one thread fill a group of 16
// (every SIMD lane of the MD4 and AICH passes) and leave the short part
// alone. rhash checks the result.
TEST_F(file_hashes_test, parts_hashed_in_groups_match_rhash) {
    for (const std::uint64_t size :
         {3 * ed2k_part_size + 5, 2 * ed2k_part_size, 5 * ed2k_part_size - 1, 16 * ed2k_part_size + 1000}) {
        const std::string path = random_file(size);
        const std::string expected = rhash_ed2k_aich(path);
        file_hashes got;
        for (const unsigned threads : {1u, 2u}) {
            std::vector<file_hashes> all;
            std::vector<std::string> errors;
            ASSERT_EQ(hash_files({path}, all, errors, threads), std::vector<file_hash_result>{file_hash_result::done})
                << errors[0];
            got = all[0];
            EXPECT_EQ(got.size, size);
            EXPECT_EQ(got.part_hashes.size(), size / ed2k_part_size + 1);
            EXPECT_EQ(
                hex(got.file_hash.data(), got.file_hash.size()) + " " + hex(got.aich_root.data(), got.aich_root.size()),
                expected)
                << size << " bytes, " << threads << " threads";
        }

        for (const unsigned threads : {1u, 16u}) {
            file_hashes ed2k;
            std::string error;
            ASSERT_EQ(hash_file_ed2k(path, ed2k, error, threads), file_hash_result::done) << error;
            EXPECT_EQ(ed2k.file_hash, got.file_hash) << size << " bytes, " << threads << " threads";
            EXPECT_EQ(ed2k.part_hashes, got.part_hashes) << size << " bytes, " << threads << " threads";
        }
    }
}

}  // namespace
