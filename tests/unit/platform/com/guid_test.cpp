/*
 * Checks GUID parsing, printing and comparison, both through the literal suffix and through the
 * run-time parser that returns an optional. Text in either letter case gives the same value, and
 * printing gives upper case with braces.
 */
#include "platform/com/guid.h"

#include <gtest/gtest.h>

#include "platform/com/com.h"

namespace {

TEST(guid, parses_braced_text_into_windows_layout) {
    constexpr GUID g = "{ECB1468E-DF17-4BAA-9105-84FC292F4B61}"_guid;
    EXPECT_EQ(g.Data1, 0xECB1468Eu);
    EXPECT_EQ(g.Data2, 0xDF17u);
    EXPECT_EQ(g.Data3, 0x4BAAu);
    const std::uint8_t tail[8] = {0x91, 0x05, 0x84, 0xFC, 0x29, 0x2F, 0x4B, 0x61};
    EXPECT_EQ(0, std::memcmp(g.Data4, tail, 8));
    // Little-endian memory layout, as the host sees the 16 bytes.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&g);
    // Data1 is 0xECB1468E, stored low byte first: byte 0 is 8E and byte 3 is EC.
    EXPECT_EQ(bytes[0], 0x8E);
    EXPECT_EQ(bytes[3], 0xEC);
    EXPECT_EQ(guid_to_string(g), "{ECB1468E-DF17-4BAA-9105-84FC292F4B61}");
}

TEST(guid, equality_is_bytewise_and_lower_case_parses) {
    EXPECT_EQ(*parse_guid("{ecb1468e-df17-4baa-9105-84fc292f4b61}"), "{ECB1468E-DF17-4BAA-9105-84FC292F4B61}"_guid);
    EXPECT_NE(IID_IUnknown, IID_IClassFactory);
}

// In order: empty, no braces, one digit short, a character after the brace, a non-hex G, an
// underscore for a dash.
TEST(guid, rejects_malformed_text) {
    for (const char* bad : {"", "ECB1468E-DF17-4BAA-9105-84FC292F4B61", "{ECB1468E-DF17-4BAA-9105-84FC292F4B6}",
                            "{ECB1468E-DF17-4BAA-9105-84FC292F4B61}x", "{ECB1468G-DF17-4BAA-9105-84FC292F4B61}",
                            "{ECB1468E_DF17-4BAA-9105-84FC292F4B61}"}) {
        EXPECT_FALSE(parse_guid(bad).has_value()) << bad;
    }
}

}  // namespace
