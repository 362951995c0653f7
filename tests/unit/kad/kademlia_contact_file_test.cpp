/*
 * Pins the byte layouts of the contact file and the bootstrap file: each test builds a file by
 * hand, runs it through kademlia_routing_table or kademlia_boot_strap, and compares the records or
 * the bytes written back. The writers below produce both the inputs and the expected output, so a
 * reader and a writer that share the same mistake still fail. Loads report two things, the records
 * delivered and a success flag, and the tests check them separately because a damaged file can
 * still yield records. Each test works in its own temp_folder and rewrites the same file name
 * between steps.
 */
#include "kad/kademlia_contact_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kad/kademlia_routing_table.h"
#include "platform/win32/clock.h"
#include "tests/unit/runtime/temp_folder.h"

namespace {

// Little-endian writers independent of the kernel's stream.
void u8(std::string& out, std::uint32_t v) { out.push_back(static_cast<char>(v)); }
// Low byte first; the cast in u8 drops the higher bits, so no mask is needed: 0x1234 gives 34 12.
void u16(std::string& out, std::uint32_t v) {
    u8(out, v);
    u8(out, v >> 8);
}
void u32(std::string& out, std::uint32_t v) {
    u16(out, v);
    u16(out, v >> 16);
}
// An id given as four 32-bit words (most significant word first), written
// as four little-endian words.
void id_words(std::string& out, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    u32(out, a);
    u32(out, b);
    u32(out, c);
    u32(out, d);
}
// 16 id bytes, 4 of address, 2 + 2 of ports and a last byte make 25. The last byte is a version in
// the numbered layouts and a type in the old one. Putting n in both the first and the last id word
// keeps the ids of a file distinct.
void record25(std::string& out, std::uint32_t n, std::uint32_t ip, std::uint16_t udp, std::uint16_t tcp,
              std::uint8_t last) {
    id_words(out, n, 0, 0, n);
    u32(out, ip);
    u16(out, udp);
    u16(out, tcp);
    u8(out, last);
}

std::vector<kademlia_contact_record> load(const std::string& path, kademlia_routing_table& table, bool* ok = nullptr) {
    std::vector<kademlia_contact_record> added;
    const bool loaded = table.load(path, [&](const kademlia_contact_record& r) { added.push_back(r); });
    if (ok != nullptr) *ok = loaded;
    return added;
}

}  // namespace

// Every layout deployed clients write, built byte by byte here.
TEST(kademlia_contact_file, reads_versions_one_two_three_and_old_files) {
    temp_folder home;
    struct file_case {
        const char* name;
        std::string bytes;
        std::size_t records;
        std::uint8_t first_version;
    };
    // The v2 case must stay second: cases[1] is loaded again after the loop.
    std::vector<file_case> cases;
    {
        std::string v1;
        // A numbered layout starts with a zero where the old layout has its count; the version and
        // then the count follow.
        u32(v1, 0);
        u32(v1, 1);
        u32(v1, 2);
        record25(v1, 1, 0x7F000002, 4672, 4662, 8);
        record25(v1, 2, 0x7F000003, 4673, 4663, 6);
        cases.push_back({"v1", v1, 2, 8});
    }
    {
        std::string v2;
        u32(v2, 0);
        u32(v2, 2);
        u32(v2, 3);
        // These records are 34 bytes, the common 25 plus 9 for key, key address and flag. A reader
        // stepping by 25 would go wrong from the second record on.
        for (std::uint32_t i = 0; i < 3; ++i) {
            record25(v2, i + 1, 0x7F000002 + i, static_cast<std::uint16_t>(5000 + i), 4662, 9);
            u32(v2, 0xDEADBEEF);  // UDP key
            u32(v2, 0x0100007F);  // key's IP
            u8(v2, 1);            // verified
        }
        cases.push_back({"v2", v2, 3, 9});
    }
    {
        std::string v3;
        u32(v3, 0);
        u32(v3, 3);
        u32(v3, 1);  // edition
        u32(v3, 1);
        record25(v3, 7, 0x7F000009, 4672, 4662, 8);
        cases.push_back({"v3", v3, 1, 8});
    }
    {
        std::string old;
        // A nonzero first word is the count itself. Of the three records the middle one is
        // dropped, and the others report version 0, not their type byte.
        u32(old, 3);
        record25(old, 1, 0x7F000002, 4672, 4662, 2);
        record25(old, 2, 0x7F000003, 4672, 4662, 4);  // type 4: skipped
        record25(old, 3, 0x7F000004, 4672, 4662, 3);
        cases.push_back({"old", old, 2, 0});
    }
    {
        std::string huge;
        u32(huge, 0);
        u32(huge, 1);
        // The count cannot be used to size anything or to judge success: one whole record follows,
        // then 24 bytes, one short of another, and the load still returns true with one record.
        u32(huge, 0xFFFFFFFF);
        record25(huge, 1, 0x7F000002, 4672, 4662, 8);
        huge.append(24, '\0');  // a record cut short
        cases.push_back({"huge count, cut record", huge, 1, 8});
    }
    for (const file_case& c : cases) {
        write_whole_file(home / "nodes.dat", c.bytes);
        kademlia_routing_table table;
        bool ok = false;
        const auto records = load(home / "nodes.dat", table, &ok);
        EXPECT_TRUE(ok) << c.name;
        ASSERT_EQ(records.size(), c.records) << c.name;
        // Counts the records delivered, not the header's figure: 2 for the old file that announces
        // 3.
        EXPECT_EQ(table.get_contacts_read(), c.records) << c.name;
        // Catches a swapped address: 0x7F000002 read in the wrong order would be 0x0200007F and
        // fail the mask.
        EXPECT_EQ(records[0].ip & 0xFFFFFF00u, 0x7F000000u) << c.name;
        EXPECT_EQ(records[0].tcp_port, 4662) << c.name;
        EXPECT_EQ(records[0].version, c.first_version) << c.name;
    }
    // v2 ports come from their own field, not from the key that follows.
    write_whole_file(home / "nodes.dat", cases[1].bytes);
    kademlia_routing_table table;
    const auto v2 = load(home / "nodes.dat", table);
    // Third record, i = 2: port 5000 + 2 and address 0x7F000002 + 2.
    EXPECT_EQ(v2[2].udp_port, 5002);
    EXPECT_EQ(v2[2].ip, 0x7F000004u);
}

TEST(kademlia_contact_file, unknown_version_missing_and_short_header) {
    temp_folder home;
    kademlia_routing_table table;
    // Starts true so that the first check proves the failed load set it to false.
    bool ok = true;
    EXPECT_TRUE(load(home / "none.dat", table, &ok).empty());
    EXPECT_FALSE(ok);
    std::string v9;
    u32(v9, 0);
    u32(v9, 9);
    u32(v9, 1);
    record25(v9, 1, 1, 1, 1, 1);
    write_whole_file(home / "nodes.dat", v9);
    EXPECT_TRUE(load(home / "nodes.dat", table, &ok).empty());
    EXPECT_FALSE(ok);
    // The length is given because the text holds zero bytes; the file ends two bytes into the
    // version.
    write_whole_file(home / "nodes.dat", std::string("\0\0\0\0\1\0", 6));
    EXPECT_TRUE(load(home / "nodes.dat", table, &ok).empty());
    EXPECT_FALSE(ok);
}

// Saved as version 1 with the ids as four little-endian words, nearest to
// the own id first; not saved when fewer than half of what was read.
TEST(kademlia_contact_file, save_writes_version_one_and_keeps_a_larger_file) {
    kp_clock::use_manual();
    temp_folder home;
    kademlia_uint128 own;
    kademlia_routing_table table(own);
    kademlia_uint128 id;
    // Byte 0 is the most significant, so 0x01 there becomes the word 0x01000000, and 0x02 in byte
    // 15 becomes 0x00000002 in the last word.
    id.data()[0] = 0x01;
    id.data()[15] = 0x02;
    table.add(kademlia_node(id, 0x7F000002, 0x1234, 0x5678, 8), false, GetTickCount());
    ASSERT_TRUE(table.save(home / "nodes.dat"));
    std::string expected;
    u32(expected, 0);
    u32(expected, 1);
    u32(expected, 1);
    id_words(expected, 0x01000000, 0, 0, 0x00000002);
    u32(expected, 0x7F000002);
    u16(expected, 0x1234);
    u16(expected, 0x5678);
    u8(expected, 8);
    EXPECT_EQ(read_whole_file(home / "nodes.dat"), expected);

    // Read back: the same record.
    kademlia_routing_table again;
    const auto records = load(home / "nodes.dat", again);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, id);

    // Half of 300 is 150. The first contact plus at most 148 more gives no more than 149, so the
    // save must refuse and leave the earlier bytes alone.
    table.set_contacts_read(300);
    for (std::uint32_t i = 0; i < 148; ++i) {
        kademlia_uint128 more;
        more.data()[0] = static_cast<std::uint8_t>(i);
        more.data()[1] = 0xAA;
        table.add(kademlia_node(more, 0x7F000002, 1, 1, 8), false, GetTickCount());
    }
    ASSERT_LT(table.count(), 150u);
    EXPECT_FALSE(table.save(home / "nodes.dat"));
    EXPECT_EQ(read_whole_file(home / "nodes.dat"), expected);

    // One contact read, none known at the stop: the file stays.
    kademlia_routing_table lonely;
    // The smallest case of the rule: half of 1 rounded down is 0, and comparing 0 known contacts
    // with that would let an empty list replace the file.
    lonely.set_contacts_read(1);
    EXPECT_FALSE(lonely.save(home / "nodes.dat"));
    EXPECT_EQ(read_whole_file(home / "nodes.dat"), expected);
    kp_clock::use_real();
}

TEST(kademlia_boot_strap, load_bounds_duplicates_and_round_trip) {
    temp_folder home;
    std::string file;
    u32(file, 20000);
    for (std::uint32_t i = 0; i < 20000; ++i) {
        u32(file, i == 1 ? 0x7F000001 : 0x7F000001 + i);  // record 1 repeats record 0's address
        u16(file, 4672);
        u8(file, 8);
        u8(file, 0);
    }
    write_whole_file(home / "bootstrap.dat", file);
    kademlia_boot_strap pool;
    EXPECT_TRUE(pool.load(home / "bootstrap.dat"));
    // The pool stops at 10240 records although the file holds 20000.
    ASSERT_EQ(pool.size(), 10240u);
    EXPECT_EQ(pool.records()[0].ip, 0x7F000001u);
    // The duplicate keeps its slot with a zero address instead of being removed, so record 2 is
    // still at index 2.
    EXPECT_EQ(pool.records()[1].ip, 0u);
    EXPECT_EQ(pool.records()[2].ip, 0x7F000003u);

    ASSERT_TRUE(pool.save(home / "saved.dat"));
    const std::string saved = read_whole_file(home / "saved.dat");
    // The zeroed slot is written too: a 4-byte count and 8 bytes for each of the 10240 slots. The
    // count 10240 is 0x2800, hence 00 28 00 00.
    ASSERT_EQ(saved.size(), 4 + 10240 * 8u);
    EXPECT_EQ(saved.substr(0, 4), std::string("\x00\x28\x00\x00", 4));
    // Offset 4 + 16 is the third record, the first one after the zeroed slot.
    EXPECT_EQ(saved.substr(4 + 16, 8), file.substr(4 + 16, 8));

    // A huge count with two records present reads the two; false, as the
    // file is cut short.
    std::string short_file;
    u32(short_file, 0xFFFFFFFF);
    for (int i = 0; i < 2; ++i) {
        u32(short_file, 0x7F000010 + i);
        u16(short_file, 1);
        u8(short_file, 8);
        u8(short_file, 0);
    }
    write_whole_file(home / "bootstrap.dat", short_file);
    EXPECT_FALSE(pool.load(home / "bootstrap.dat"));
    // A load replaces what the pool held: 2, not 10242.
    EXPECT_EQ(pool.size(), 2u);
}

TEST(kademlia_boot_strap, add_takes_128_calls_and_steps_send_eight) {
    kademlia_boot_strap pool;
    EXPECT_TRUE(pool.add(0x7F000001, 1, 8));
    EXPECT_FALSE(pool.add(0x7F000001, 2, 8)) << "an address already held";
    // The refused duplicate used up a call as well: 2 calls above and 126 here make 128, with 127
    // addresses held.
    for (std::uint32_t i = 2; i < 128; ++i) EXPECT_TRUE(pool.add(0x7F000000 + i, 1, 8));
    EXPECT_FALSE(pool.add(0x7F0000F0, 1, 8)) << "the 129th call";
    EXPECT_EQ(pool.size(), 127u);

    int sent = 0;
    pool.step([&](std::uint32_t ip, std::uint16_t port, std::uint8_t version) {
        EXPECT_EQ(ip & 0xFF000000u, 0x7F000000u);
        EXPECT_EQ(port, 1);
        EXPECT_EQ(version, 8);
        ++sent;
    });
    EXPECT_EQ(sent, 8);
    unsigned uses = 0;
    // Summed over the pool, since the test does not assume which eight records were picked.
    for (const auto& r : pool.records()) uses += r.use_count;
    EXPECT_EQ(uses, 8u);

    kademlia_boot_strap two;
    two.add(0x7F000001, 1, 8);
    two.add(0x7F000002, 1, 8);
    sent = 0;
    two.step([&](std::uint32_t, std::uint16_t, std::uint8_t) { ++sent; });
    // A pool smaller than eight is not gone through again to fill the step.
    EXPECT_EQ(sent, 2);
}
