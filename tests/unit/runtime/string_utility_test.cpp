/*
 * Checks the string helpers against literal tables: splitting, replacing, searching, ASCII case,
 * decimal numbers, and IPv4 texts and private networks. Addresses go in through ip(), which relies
 * on the C library and not on the code under test. The checks are non-fatal, so one failing row
 * doesn't hide the later ones.
 */
#include "runtime/string_utility.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <limits>

namespace {

// An address in network byte order, parsed by the C library.
std::uint32_t ip(const char* text) {
    in_addr address{};
    // ASSERT_EQ wouldn't compile here: it returns without a value, and this function must return
    // one.
    EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
    return address.s_addr;
}

TEST(string_utility, split_string) {
    using pieces = std::vector<std::string>;
    const std::pair<const char*, pieces> samples[] = {
        {"a||b|", {"a", "", "b"}}, {"", {}},           {"a", {"a"}},
        {"a|b", {"a", "b"}},       {"|", {""}},        {"|a", {"", "a"}},
        {"||", {"", ""}},          {"a||", {"a", ""}}, {"a|b||c", {"a", "b", "", "c"}},
    };
    for (const auto& [text, expected] : samples) {
        // The leftovers must vanish even for an empty text, which gives no pieces. A separator
        // ends a piece, so "a||b|" yields "a", "" and "b" and nothing behind the last separator.
        pieces out = {"left", "over"};
        split_string(text, '|', out);
        EXPECT_EQ(out, expected) << text;
    }
}

TEST(string_utility, split_string_dbcs_keeps_a_separator_behind_a_high_byte) {
    using pieces = std::vector<std::string>;
    const std::pair<std::string, pieces> samples[] = {
        {"a||b|", {"a", "", "b"}},
        {"", {}},
        {"|", {""}},
        {"|a", {"", "a"}},
        // The separator behind 0x81 is the second byte of a character.
        {"a\x81|b|c", {"a\x81|b", "c"}},
        {"\xFF||x", {"\xFF|", "x"}},
        // As the last byte it splits, and adds no empty piece.
        {"a\x81|", {"a\x81"}},
        {"\x7F|b", {"\x7F", "b"}},
    };
    for (const auto& [text, expected] : samples) {
        pieces out = {"left", "over"};
        // In "\xFF||x" the high byte takes the first separator with it and the second one splits.
        // 0x7F is not a high byte, so the separator behind it splits too.
        split_string_dbcs(text, '|', out);
        EXPECT_EQ(out, expected) << text;
    }
}

TEST(string_utility, replace_all_goes_on_behind_each_replacement) {
    struct sample {
        const char* text;
        const char* needle;
        const char* replacement;
        const char* expected;
    };
    const sample samples[] = {
        {"a%7Cb%7C%7C", "%7C", "|", "a|b||"},
        {"%7c", "%7C", "|", "%7c"},    // exactly so: no case folding
        {"aaa", "a", "aa", "aaaaaa"},  // a replacement holding the needle
        {"abab", "ab", "", ""},
        {"%", "%", "%25", "%25"},
        {"xyz", "", "!", "xyz"},  // an empty needle changes nothing
        {"", "a", "b", ""},
    };
    for (const auto& s : samples) {
        std::string text = s.text;
        // Each "a" of "aaa" becomes "aa", six letters in all. Searching the inserted text again
        // would find the needle forever.
        replace_all(text, s.needle, s.replacement);
        EXPECT_EQ(text, s.expected) << s.text;
    }
}

TEST(string_utility, same_private_network) {
    struct sample {
        const char* a;
        const char* b;
        bool same;
    };
    // The 172 block covers second octets 16 to 31, so 15 and 32 lie just outside. Network and
    // broadcast addresses are those of the whole block, such as 192.168.255.255.
    const sample samples[] = {
        {"10.0.0.5", "10.1.2.3", true},
        {"10.0.0.1", "10.255.255.254", true},
        {"10.0.0.5", "192.168.1.1", false},
        {"10.0.0.0", "10.0.0.5", false},        // network address
        {"10.0.0.5", "10.255.255.255", false},  // broadcast address
        {"172.16.0.1", "172.31.255.254", true},
        {"172.15.255.254", "172.16.0.1", false},
        {"172.32.0.1", "172.32.0.2", false},
        {"172.16.0.0", "172.16.0.1", false},
        {"192.168.0.1", "192.168.255.254", true},
        {"192.168.1.1", "192.169.1.1", false},
        {"192.168.255.255", "192.168.1.1", false},
        {"172.16.0.1", "192.168.0.1", false},
        {"8.8.8.8", "8.8.4.4", false},
        {"127.0.0.1", "127.0.0.2", false},
    };
    for (const auto& s : samples) {
        EXPECT_EQ(is_same_private_network(ip(s.a), ip(s.b)), s.same) << s.a << " " << s.b;
        EXPECT_EQ(is_same_private_network(ip(s.b), ip(s.a)), s.same) << s.b << " " << s.a;
    }
}

TEST(string_utility, ipv4_to_text_reads_network_order) {
    for (const char* text : {"192.168.1.2", "0.0.0.0", "255.255.255.255", "10.0.0.254", "127.0.0.1"}) {
        EXPECT_EQ(ipv4_to_text(ip(text)), text);
    }
}

TEST(string_utility, find_no_case) {
    EXPECT_EQ(find_no_case("ED2K://|file|", "ed2k://"), 0u);
    EXPECT_EQ(find_no_case("abcDEF", "dEf"), 3u);
    EXPECT_EQ(find_no_case("abc", "x"), std::string::npos);
    EXPECT_EQ(find_no_case("ab", "abc"), std::string::npos);
    // The first character, C3 89, differs from the needle C3 A9 and isn't folded, so the hit is at
    // byte 3.
    EXPECT_EQ(find_no_case("\xC3\x89t\xC3\xA9", "\xC3\xA9"), 3u);  // only A-Z fold
}

TEST(string_utility, ascii_case) {
    // The signs at the end border the letter ranges, "@" and "[" around A-Z, "`" and "{" around
    // a-z, and catch a range check that is off by one.
    std::string text = "aZ09\xC3\xA9[`{@";
    to_upper_ascii(text);
    EXPECT_EQ(text, "AZ09\xC3\xA9[`{@");
    to_lower_ascii(text);
    EXPECT_EQ(text, "az09\xC3\xA9[`{@");
}

TEST(string_utility, decimal_numbers) {
    EXPECT_EQ(int_to_decimal(-123), "-123");
    EXPECT_EQ(int_to_decimal(std::numeric_limits<std::int32_t>::min()), "-2147483648");
    EXPECT_EQ(uint_to_decimal(4294967295u), "4294967295");
    EXPECT_EQ(uint_to_decimal(0), "0");

    // White space and one sign may lead; digits then count up to the first other character, so
    // "0x10" gives 0. Values out of range stop at the nearest limit: 2147483648 gives 2147483647.
    const std::pair<const char*, std::int32_t> samples[] = {
        {"42", 42},
        {"  42abc", 42},
        {"\t\n-17", -17},
        {"+5", 5},
        {"abc", 0},
        {"", 0},
        {"- 5", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"99999999999999999999", 2147483647},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"-99999999999", std::numeric_limits<std::int32_t>::min()},
        {"0x10", 0},
    };
    for (const auto& [text, value] : samples) EXPECT_EQ(text_to_long(text), value) << text;
}

}  // namespace
