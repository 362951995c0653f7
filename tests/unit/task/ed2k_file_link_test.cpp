#include "task/ed2k_file_link.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "emule/emule_data_manager/aich_hash_tree.h"
#include "platform/hash/hash.h"
#include "runtime/base32.h"
#include "runtime/block_size.h"
#include "runtime/hex_codec.h"
#include "runtime/string_utility.h"
#include "unit/task/link_test_files.h"

namespace {

const std::string hash_text = "0123456789ABCDEF0123456789abcdef";
const std::string root_text = "LZXYBI2KS6MMV7DKLW4WZRL3UTCNWWOC";

std::string link_with(const std::string& tail) { return "ed2k://|file|name.bin|1000|" + hash_text + "|" + tail; }

std::string bytes_of(const std::string& hex) {
    std::string out;
    EXPECT_TRUE(hex_to_bytes(hex, out)) << hex;
    return out;
}

TEST(ed2k_file_link, parses_every_kind_of_part) {
    ed2k_file_link link;
    ASSERT_TRUE(link.parse("ED2K://|FILE|My%20File%7c%C3%A9.avi|19456001|" + hash_text + "|H=" + root_text +
                           "|p=31D6CFE0D16AE931B73C59D7E0C089C0:be6de2b31f7871c9f4a40c4efe3dd134|s=http://127.0.0.1/x"
                           "|/|sources,127.0.0.1:4662,peer.example:0x1F90,127.0.0.2:010|/"));
    EXPECT_EQ(link.get_file_name(), "My File|\xC3\xA9.avi");
    EXPECT_EQ(link.get_file_size(), 19456001u);
    EXPECT_EQ(link.get_file_hash().to_string(), bytes_of(hash_text));
    std::string root;
    ASSERT_TRUE(base32_decode(root_text, root));
    EXPECT_EQ(link.get_aich_hash().to_string(), root);
    ASSERT_EQ(link.get_part_hashes().size(), 2u);
    EXPECT_EQ(link.get_part_hashes()[0].to_string(), bytes_of("31D6CFE0D16AE931B73C59D7E0C089C0"));
    EXPECT_EQ(link.get_part_hashes()[1].to_string(), bytes_of("be6de2b31f7871c9f4a40c4efe3dd134"));
    EXPECT_EQ(link.get_url_source(), "http://127.0.0.1/x");
    // A host name stays text for a later lookup; ports are read as C's %i.
    const std::vector<ed2k_link_source> sources = {{"127.0.0.1", 4662}, {"peer.example", 8080}, {"127.0.0.2", 8}};
    EXPECT_EQ(link.get_sources(), sources);
}

TEST(ed2k_file_link, accepts_and_refuses_links) {
    struct sample {
        std::string text;
        bool valid;
    };
    const std::string nine_digits = "999999999";
    const sample samples[] = {
        {"ed2k://|file|a|1|" + hash_text, true},
        {"ed2k://|file|a|1|" + hash_text + "|", true},
        {"ed2k://|file|a|1|" + hash_text + "|/", true},
        {"ed2k://|file|a|1|", false},
        {"ed2k://|server|a|1|" + hash_text + "|/", false},
        {"http://|file|a|1|" + hash_text + "|/", false},
        // The whole link written with %7C.
        {"ed2k://%7Cfile%7Ca%7C1%7C" + hash_text + "%7C/", true},
        // Sizes: 1 to 2^38, nothing that overflows into that range.
        {"ed2k://|file|a|0|" + hash_text + "|/", false},
        {"ed2k://|file|a|274877906944|" + hash_text + "|/", true},
        {"ed2k://|file|a|274877906945|" + hash_text + "|/", false},
        {"ed2k://|file|a|18446744073709551617|" + hash_text + "|/", false},
        {"ed2k://|file|a|" + nine_digits + nine_digits + nine_digits + "1|" + hash_text + "|/", false},
        {"ed2k://|file|a|-5|" + hash_text + "|/", false},
        {"ed2k://|file|a|x5|" + hash_text + "|/", false},
        {"ed2k://|file|a|12kB|" + hash_text + "|/", true},
        // The file hash: exactly 32 hexadecimal digits.
        {"ed2k://|file|a|1|" + hash_text.substr(1) + "|/", false},
        {"ed2k://|file|a|1|" + hash_text + "0|/", false},
        {"ed2k://|file|a|1|" + hash_text.substr(1) + "g|/", false},
        // AICH roots: exactly 32 Base32 characters.
        {link_with("h=" + root_text + "|/"), true},
        {link_with("h=" + root_text.substr(1) + "|/"), false},
        {link_with("h=" + root_text + "AA|/"), false},
        {link_with("h=" + root_text.substr(1) + "1|/"), false},
        // Part hashes: every piece exactly 32 hexadecimal digits.
        {link_with("p=" + hash_text + ":" + hash_text + "|/"), true},
        {link_with("p=" + hash_text + "::" + hash_text + "|/"), false},
        {link_with("p=" + hash_text + ":" + hash_text.substr(1) + "|/"), false},
        {link_with("p=" + hash_text + "0|/"), false},
        {link_with("p=" + hash_text + "00|/"), false},
        {link_with("p=|/"), true},
        // Sources: HOST:PORT with a port of 16 bits.
        {link_with("/|sources,127.0.0.1:65535|/"), true},
        {link_with("/|sources,127.0.0.1:65536|/"), false},
        {link_with("/|sources,127.0.0.1:0x10000|/"), false},
        {link_with("/|sources,127.0.0.1:-1|/"), false},
        {link_with("/|sources,127.0.0.1:|/"), false},
        {link_with("/|sources,127.0.0.1|/"), false},
        {link_with("/|sources,127.0.0.1:1,,127.0.0.1:2|/"), false},
        {link_with("/|sources|/"), true},
        // Parts of other kinds are skipped.
        {link_with("x=anything|/|/"), true},
    };
    for (const auto& s : samples) {
        ed2k_file_link link;
        EXPECT_EQ(link.parse(s.text), s.valid) << s.text;
    }
}

TEST(ed2k_file_link, decodes_the_name) {
    const std::pair<std::string, std::string> samples[] = {
        {"a%41%4a%zz%4", "aAJ%zz%4"},
        // In a link that holds a '|', a %7C in the name is a '|' of the name.
        {"x%7Cy", "x|y"},
        // A %00 gives an embedded NUL; the file information refuses the name.
        {"a%00b", std::string("a\0b", 3)},
    };
    for (const auto& [name, decoded] : samples) {
        ed2k_file_link link;
        ASSERT_TRUE(link.parse("ed2k://|file|" + name + "|7|" + hash_text + "|/")) << name;
        EXPECT_EQ(link.get_file_name(), decoded) << name;
    }
    // A bare byte of 0x80 or above keeps the next '|' inside the name: the
    // size becomes the hash part and the link no longer parses.
    ed2k_file_link link;
    EXPECT_FALSE(link.parse("ed2k://|file|abc\xE9|7|" + hash_text + "|/"));
}

TEST(ed2k_file_link, writes_the_parts_that_the_flags_ask_for) {
    ed2k_file_link link;
    ASSERT_TRUE(link.parse("ed2k://|file|a b.txt|5|" + hash_text + "|/"));
    std::string text;
    EXPECT_TRUE(link.to_string(text, 0));
    const std::string head = "ed2k://|file|a%20b.txt|5|0123456789ABCDEF0123456789ABCDEF|";
    EXPECT_EQ(text, head + "/");
    link.to_string(text, ed2k_file_link::with_aich_hash | ed2k_file_link::with_part_hashes |
                             ed2k_file_link::with_url_source | ed2k_file_link::with_sources);
    EXPECT_EQ(text, head + "h=" + std::string(32, 'A') + "|p=|s=|/|sources|/");
}

// A name of random bytes 0x01 to 0xFF.
std::string random_name(std::mt19937& random) {
    std::uniform_int_distribution<int> length(1, 60);
    std::uniform_int_distribution<int> byte(1, 255);
    std::string name(static_cast<std::size_t>(length(random)), ' ');
    for (char& c : name) c = static_cast<char>(byte(random));
    return name;
}

TEST(ed2k_file_link, round_trips_random_names_under_every_flag_combination) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::uint64_t> size(1, ed2k_file_link::max_file_size);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 400; ++round) {
        std::uint8_t hash[16];
        for (auto& b : hash) b = static_cast<std::uint8_t>(byte(random));
        std::uint8_t root[20];
        for (auto& b : root) b = static_cast<std::uint8_t>(byte(random));
        std::vector<kademlia_uint128> parts(static_cast<std::size_t>(round % 4));
        for (auto& part : parts) {
            for (std::size_t i = 0; i < kademlia_uint128::size; ++i)
                part.data()[i] = static_cast<std::uint8_t>(byte(random));
        }
        ed2k_file_link link(random_name(random), size(random), hash);
        link.set_aich_hash(root);
        link.set_part_hashes(parts);

        const std::uint32_t flags = static_cast<std::uint32_t>(round % 16);
        std::string text;
        link.to_string(text, flags);
        ed2k_file_link parsed;
        ASSERT_TRUE(parsed.parse(text)) << text;
        EXPECT_EQ(parsed.get_file_name(), link.get_file_name()) << text;
        EXPECT_EQ(parsed.get_file_size(), link.get_file_size());
        EXPECT_EQ(parsed.get_file_hash(), link.get_file_hash());
        EXPECT_EQ(parsed.get_aich_hash(), flags & ed2k_file_link::with_aich_hash ? link.get_aich_hash() : aich_hash());
        EXPECT_EQ(parsed.get_part_hashes(),
                  flags & ed2k_file_link::with_part_hashes ? parts : std::vector<kademlia_uint128>());
    }
}

TEST(ed2k_file_link, round_trips_sources_and_url_source) {
    ed2k_file_link link;
    ASSERT_TRUE(link.parse(link_with("s=http://127.0.0.1:80/f|/|sources,127.0.0.1:4662,host.name:0,127.0.0.9:65535|")));
    for (std::uint32_t flags = 0; flags < 16; ++flags) {
        std::string text;
        link.to_string(text, flags);
        ed2k_file_link parsed;
        ASSERT_TRUE(parsed.parse(text)) << text;
        EXPECT_EQ(parsed.get_file_name(), "name.bin");
        EXPECT_EQ(parsed.get_url_source(), flags & ed2k_file_link::with_url_source ? link.get_url_source() : "");
        EXPECT_EQ(parsed.get_sources(),
                  flags & ed2k_file_link::with_sources ? link.get_sources() : std::vector<ed2k_link_source>());
    }
}

// What a tool prints for a file: its first line.
std::string run_tool(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::string();
    std::string out;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    const std::size_t end = out.find('\n');
    return end == std::string::npos ? out : out.substr(0, end);
}

// Links from two independent tools, over files cut at the part and block
// boundaries, parse to the values the kernel's own hashing gives:
// - `alcc -p` (aMule) writes size, MD4 hash and, from 9728000 bytes on,
//   the part hashes; at an exact multiple of 9728000 it appends the hash of
//   the empty last part (31D6CFE0...), and the file hash is the MD4 of all
//   part hashes including that one. It writes no AICH root.
// - `rhash --ed2k-link` writes size, the same MD4 hash (it follows the same
//   rule at exact multiples) and the AICH root, but no part hashes.
TEST(ed2k_file_link, links_of_independent_tools_parse_to_the_file_hashes) {
    const link_test_files files;
    for (const auto& file : files.files()) {
        SCOPED_TRACE(file.path);
        ed2k_file_link alcc_link;
        const std::string alcc_text = run_tool("alcc -p '" + file.path + "' 2>/dev/null");
        ASSERT_TRUE(alcc_link.parse(alcc_text)) << alcc_text;
        ed2k_file_link rhash_link;
        const std::string rhash_text = run_tool("rhash --ed2k-link '" + file.path + "'");
        ASSERT_TRUE(rhash_link.parse(rhash_text)) << rhash_text;

        const file_link_hashes expected = hash_link_file(file.path);
        for (const ed2k_file_link* link : {&alcc_link, &rhash_link}) {
            EXPECT_EQ(link->get_file_size(), file.size);
            EXPECT_EQ(link->get_file_hash(), expected.file_hash);
        }
        EXPECT_EQ(alcc_link.get_part_hashes(), expected.part_hashes);
        EXPECT_TRUE(alcc_link.get_aich_hash().is_zero());
        EXPECT_EQ(rhash_link.get_aich_hash(), expected.aich_root);
        EXPECT_TRUE(rhash_link.get_part_hashes().empty());
    }
}

}  // namespace
