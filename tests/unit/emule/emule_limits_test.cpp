/*
 * Checks the table of body sizes allowed for peer packets, looked up by protocol and opcode. The
 * first test builds packets from their fixed fields and compares the length with the table's
 * minimum, so a wrong entry shows up against an independent count. The second probes the upper
 * limits, the lookups that must find nothing, and the consistency of the tables themselves.
 */
#include "emule/emule_limits.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "emule/emule_package.h"
#include "emule/emule_tag_list.h"

namespace {

// Each packet's fixed fields as a sender writes them: the body length must
// be the table's minimum, and one byte less must be refused.
TEST(emule_limits, minimum_sizes_match_the_fixed_fields) {
    struct row {
        std::uint8_t protocol;
        std::uint8_t opcode;
        // Appends the body alone, since the package is built with its protocol and opcode before
        // this is called.
        std::function<void(emule_stream&)> write;
    };
    // The values written don't matter, only the widths of the fields.
    const kademlia_uint128 hash(7);
    const aich_hash root;
    const row rows[] = {
        {protocol_edonkey, 0x01,
         [&](emule_stream& s) {
             // This opcode puts a length byte ahead of the hash: 1 + 16 + 4 + 2 + 4 + 4 + 2 = 33
             // bytes. The next row has the same fields without that byte and needs 32.
             s.write_u8(16);
             s.write_hash(hash);
             s.write_u32(1);
             s.write_u16(2);
             s.write_u32(0);  // tag count
             s.write_u32(3);
             s.write_u16(4);
         }},
        {protocol_edonkey, 0x4C,
         [&](emule_stream& s) {
             s.write_hash(hash);
             s.write_u32(1);
             s.write_u16(2);
             s.write_u32(0);
             s.write_u32(3);
             s.write_u16(4);
         }},
        {protocol_edonkey, 0x47,
         [&](emule_stream& s) {
             s.write_hash(hash);
             // Six 32-bit offsets after the 16-byte hash give 16 + 24 = 40 bytes.
             for (int i = 0; i < 6; ++i) s.write_u32(0);
         }},
        {protocol_edonkey, 0x46,
         [&](emule_stream& s) {
             s.write_hash(hash);
             s.write_u32(0);
             s.write_u32(0);
         }},
        {protocol_edonkey, 0x50,
         [&](emule_stream& s) {
             s.write_hash(hash);
             s.write_u16(0);
         }},
        {protocol_edonkey, 0x59,
         [&](emule_stream& s) {
             s.write_hash(hash);
             // An empty string is the shortest form of this field, so the row measures the
             // minimum.
             s.write_string16_raw("");
         }},
        {protocol_edonkey, 0x5C, [&](emule_stream& s) { s.write_u32(9); }},
        {protocol_emule, 0x01,
         [&](emule_stream& s) {
             s.write_u8(0x48);
             s.write_u8(1);
             s.write_u32(0);
         }},
        {protocol_emule, 0x60, [&](emule_stream& s) { s.write_u16(9); }},
        {protocol_emule, 0x87,
         [&](emule_stream& s) {
             s.write_u8(1);
             s.write_u32(2);
         }},
        {protocol_emule, 0x99,
         [&](emule_stream& s) {
             // The same value is written by two different calls, and each takes 16 bytes: 16 + 16
             // + 4 + 2 = 38.
             s.write_u128(hash);
             s.write_hash(hash);
             s.write_u32(1);
             s.write_u16(2);
         }},
        {protocol_emule, 0x9B,
         [&](emule_stream& s) {
             s.write_hash(hash);
             s.write_u16(1);
             s.write_aich_hash(root);
         }},
        {protocol_emule, 0x9D,
         [&](emule_stream& s) {
             s.write_hash(hash);
             s.write_aich_hash(root);
         }},
        {protocol_emule, 0xA1,
         [&](emule_stream& s) {
             s.write_hash(hash);
             // One 64-bit offset and a 32-bit value make 16 + 8 + 4 = 28 bytes. The row after this
             // has two 64-bit offsets and comes to 32.
             s.write_u64(0);
             s.write_u32(0);
         }},
        {protocol_emule, 0xA2,
         [&](emule_stream& s) {
             s.write_hash(hash);
             s.write_u64(0);
             s.write_u64(0);
         }},
        {protocol_emule, 0xA3,
         [&](emule_stream& s) {
             s.write_hash(hash);
             // The counterpart of 0x47 with 64-bit offsets: 16 + 6 * 8 = 64 bytes.
             for (int i = 0; i < 6; ++i) s.write_u64(0);
         }},
        {protocol_emule, 0xF8,
         [&](emule_stream& s) {
             s.write_hash(hash);
             s.write_u32(1);
             s.write_u16(2);
         }},
        {protocol_emule, 0xFA,
         [&](emule_stream& s) {
             s.write_u32(1);
             s.write_u16(2);
             s.write_hash(hash);
             s.write_u32(3);
         }},
    };
    for (const row& r : rows) {
        emule_package packet(r.opcode, r.protocol);
        r.write(packet);
        // The package's size counts its header and opcode, while the table speaks of the body
        // only.
        const std::size_t body = packet.size() - tcp_header_with_opcode_size;
        const packet_size_rule* rule = find_peer_packet_size(r.protocol, r.opcode);
        // Stops the test on a missing rule, because the checks below read through the pointer.
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(body, rule->min_body) << rule->name;
        EXPECT_TRUE(is_peer_packet_size_valid(r.protocol, r.opcode, body)) << rule->name;
        // The shortest body in the rows is 2 bytes (0x60), so the subtraction cannot wrap around.
        EXPECT_FALSE(is_peer_packet_size_valid(r.protocol, r.opcode, body - 1)) << rule->name;
    }
}

TEST(emule_limits, size_table_edges) {
    // Secure-identification packets carry at most 250 bytes after the opcode.
    EXPECT_TRUE(is_peer_packet_size_valid(protocol_emule, 0x85, 250));
    EXPECT_FALSE(is_peer_packet_size_valid(protocol_emule, 0x85, 251));
    // The packed protocol is held to the same 250 bytes, here under opcode 0x86.
    EXPECT_FALSE(is_peer_packet_size_valid(protocol_packed, 0x86, 251));
    // Nothing beyond one part, and the empty bodies.
    EXPECT_TRUE(is_peer_packet_size_valid(protocol_edonkey, 0x46, max_peer_body_size));
    EXPECT_FALSE(is_peer_packet_size_valid(protocol_edonkey, 0x46, max_peer_body_size + 1));
    EXPECT_TRUE(is_peer_packet_size_valid(protocol_edonkey, 0x55, 0));
    // Unknown opcodes and protocols.
    EXPECT_EQ(find_peer_packet_size(protocol_edonkey, 0x02), nullptr);
    // An unknown pair gives null and not some default rule, so a caller must test the pointer
    // before using it.
    EXPECT_EQ(find_peer_packet_size(protocol_emule, 0x03), nullptr);
    EXPECT_EQ(find_peer_packet_size(0xE4, 0x01), nullptr);
    // Comparing pointers shows that packed packets share the very rule of the emule table instead
    // of a copy.
    EXPECT_EQ(find_peer_packet_size(protocol_packed, 0x82), find_peer_packet_size(protocol_emule, 0x82));
    // One rule per opcode in each family.
    for (const auto* table : {+edonkey_peer_packet_sizes, +emule_peer_packet_sizes}) {
        // The unary plus turns the arrays into plain pointers so that one loop can take both. The
        // length is lost that way and is found again by asking which table this is.
        const std::size_t count = table == edonkey_peer_packet_sizes ? std::size(edonkey_peer_packet_sizes)
                                                                     : std::size(emule_peer_packet_sizes);
        for (std::size_t i = 0; i < count; ++i) {
            // Starting at i + 1 compares each pair once and never an entry with itself.
            for (std::size_t j = i + 1; j < count; ++j) EXPECT_NE(table[i].opcode, table[j].opcode);
            // A rule with its minimum above its maximum would refuse every body.
            EXPECT_LE(table[i].min_body, table[i].max_body);
        }
    }
}

}  // namespace
