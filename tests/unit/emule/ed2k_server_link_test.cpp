/*
 * Checks that server links parse into an address and a port, that malformed ones are refused, and
 * that format writes a text parse reads back. The parsing cases are table rows, each run on a
 * fresh link object.
 */
#include "emule/ed2k_server_link.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Address bytes a.b.c.d in memory order, as the list keys them.
constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return a | (b << 8) | (c << 16) | (std::uint32_t{d} << 24);
}

TEST(ed2k_server_link, parses_the_links_it_should_and_refuses_the_rest) {
    struct row {
        const char* text;
        bool good;
        std::uint32_t ip;
        std::uint16_t port;
    };
    // Ports are tested on both sides of their range: 1 and 65535 pass, 0 and 65536 fail. A leading
    // zero is accepted in the port but not in the address, where 010 could also be read as octal.
    const row rows[] = {
        {"ed2k://|server|10.0.0.1|4661|/", true, ip(10, 0, 0, 1), 4661},
        {"ED2K://|SERVER|10.0.0.1|4661|/", true, ip(10, 0, 0, 1), 4661},
        {"Ed2k://|Server|127.0.0.5|1|/", true, ip(127, 0, 0, 5), 1},
        {"ed2k://|serverlist|10.0.0.1|65535|/", true, ip(10, 0, 0, 1), 65535},
        // Without the closing "|/" the four pieces are there.
        {"ed2k://|server|10.0.0.1|4661", true, ip(10, 0, 0, 1), 4661},
        {"ed2k://|server|10.0.0.1|4661|", true, ip(10, 0, 0, 1), 4661},
        {"ed2k://|server|10.0.0.1|0|/", false, 0, 0},
        {"ed2k://|server|10.0.0.1|65536|/", false, 0, 0},
        {"ed2k://|server|10.0.0.1|70000|/", false, 0, 0},
        {"ed2k://|server|10.0.0.1|-1|/", false, 0, 0},
        {"ed2k://|server|10.0.0.1|+4661|/", false, 0, 0},
        {"ed2k://|server|10.0.0.1|4661x|/", false, 0, 0},
        {"ed2k://|server|10.0.0.1||/", false, 0, 0},
        {"ed2k://|server|127.1|4661|/", false, 0, 0},
        {"ed2k://|server|server.example.org|4661|/", false, 0, 0},
        {"ed2k://|server|localhost|4661|/", false, 0, 0},
        {"ed2k://|server|010.0.0.1|4661|/", false, 0, 0},
        {"ed2k://|server|10.0.0.1|04661|/", true, ip(10, 0, 0, 1), 4661},
        {"ed2k://|server|0x0A.0.0.1|4661|/", false, 0, 0},
        {"ed2k://|server|10.0.0.256|4661|/", false, 0, 0},
        {"ed2k://|server|10.0.0.1.|4661|/", false, 0, 0},
        {"ed2k://|server|10..0.1|4661|/", false, 0, 0},
        {"ed2k://|server|0.0.0.0|4661|/", false, 0, 0},
        {"ed2k://|server|255.255.255.255|4661|/", false, 0, 0},
        {"ed2k://|server| 10.0.0.1|4661|/", false, 0, 0},
        {"ed2k://|server|10.0.0.1|4661|/", true, ip(10, 0, 0, 1), 4661},
        {"ed2k://|file|10.0.0.1|4661|/", false, 0, 0},
        {"ed2k:/|server|10.0.0.1|4661|/", false, 0, 0},
        {"ed2k://|server|10.0.0.1", false, 0, 0},
        {"", false, 0, 0},
        // Only ASCII letters fold: a dotless capital I (U+0130) is no 'i'.
        {"ED2K://|SERV\xC4\xB0R|10.0.0.1|4661|/", false, 0, 0},
    };
    for (const row& r : rows) {
        ed2k_server_link link;
        EXPECT_EQ(link.parse(r.text), r.good) << r.text;
        // Checked for refused rows too: a failed parse must leave address and port at 0, not half
        // filled.
        EXPECT_EQ(link.ip, r.ip) << r.text;
        EXPECT_EQ(link.port, r.port) << r.text;
    }
}

TEST(ed2k_server_link, format_gives_exactly_the_two_pieces) {
    EXPECT_EQ(ed2k_server_link::format(ip(10, 0, 0, 1), 4661), "ed2k://|server|10.0.0.1|4661|/");
    EXPECT_EQ(ed2k_server_link::format(ip(255, 254, 0, 9), 65535), "ed2k://|server|255.254.0.9|65535|/");
    ed2k_server_link back;
    ASSERT_TRUE(back.parse(ed2k_server_link::format(ip(192, 168, 1, 20), 7)));
    EXPECT_EQ(back.ip, ip(192, 168, 1, 20));
    EXPECT_EQ(back.port, 7);
}

}  // namespace
