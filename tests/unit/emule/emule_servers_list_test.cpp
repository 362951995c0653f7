/*
 * Checks the server list against server.met bytes built by hand: what it writes, which files and
 * records it accepts, and how editing, ordering and timed saving behave. A small builder puts the
 * bytes together independently of the list's own reader and writer, so an error shared by those
 * two would still show. Most tests use a fixture whose list saves into a temporary folder, and a
 * second list often reads the file back to prove that a change reached the disk. Entries are found
 * by a key, the IPv4 address as a number with its first octet in the lowest byte. The key can
 * differ from the address an entry connects to.
 */
#include "emule/emule_servers_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emule/emule_server_link_state.h"
#include "platform/win32/clock.h"
#include "tests/unit/runtime/temp_folder.h"

namespace {

// server.met bytes written field by field from the file layout, with no
// kernel code: little-endian numbers, long-form tags (type, u16 name
// length, name).
class met_bytes {
public:
    // The appending methods return the builder itself, so a record and its tags can be written as
    // one chain in file order.
    met_bytes& u8(std::uint8_t v) {
        _bytes.push_back(static_cast<char>(v));
        return *this;
    }
    // Lowest byte first: port 4661 = 0x1235 becomes 35 12. The 32-bit form below is two of these,
    // with the low half first.
    met_bytes& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    met_bytes& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    met_bytes& raw(const std::string& s) {
        _bytes += s;
        return *this;
    }
    // Five bytes, one for the version and four for the count, which is why cuts at 1 to 4 bytes
    // fall inside the header. The count is not compared with what is appended, so a test can state
    // a false one.
    met_bytes& header(std::uint8_t version, std::uint32_t count) { return u8(version).u32(count); }
    // Address a.b.c.d as its four bytes in order, then the port.
    met_bytes& record(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port,
                      std::uint32_t tag_count) {
        // The tag count is written as given, whatever tags follow. That lets a test claim 0 tags
        // or leave a record incomplete.
        return u8(a).u8(b).u8(c).u8(d).u16(port).u32(tag_count);
    }
    met_bytes& name(const std::string& n) { return u16(static_cast<std::uint16_t>(n.size())).raw(n); }
    met_bytes& tag_u32(const std::string& n, std::uint32_t v) { return u8(3).name(n).u32(v); }
    met_bytes& tag_u16(const std::string& n, std::uint16_t v) { return u8(8).name(n).u16(v); }
    met_bytes& tag_u64(const std::string& n, std::uint64_t v) {
        // The low 32 bits go first, so 0x1'0000'0007 is written as 7 and then 1.
        return u8(11).name(n).u32(static_cast<std::uint32_t>(v)).u32(static_cast<std::uint32_t>(v >> 32));
    }
    met_bytes& tag_string(const std::string& n, const std::string& v) {
        return u8(2).name(n).u16(static_cast<std::uint16_t>(v.size())).raw(v);
    }
    // A short string tag with a one-byte name: type 0x80 | (0x10 + length).
    met_bytes& tag_short_string(std::uint8_t id, const std::string& v) {
        // The type byte also carries the length, so no length field follows. For "short", five
        // characters, it is 0x80 | 0x15 = 0x95.
        return u8(static_cast<std::uint8_t>(0x80 | (0x10 + v.size()))).u8(id).raw(v);
    }
    const std::string& str() const { return _bytes; }
    // Points into the builder's own buffer, so it is good only until more bytes are appended.
    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(_bytes.data()); }
    std::size_t size() const { return _bytes.size(); }

private:
    std::string _bytes;
};

// Makes the one-byte name of a numbered tag, so that it can be passed like the spelled-out names
// "users" and "files".
std::string id(std::uint8_t tag_id) { return std::string(1, static_cast<char>(tag_id)); }

// 10.0.0.1 as the list keys it.
constexpr std::uint32_t ip_10_0_0_1 = 0x0100000A;
constexpr std::uint32_t ip_10_0_0_2 = 0x0200000A;
constexpr std::uint32_t ip_10_0_0_3 = 0x0300000A;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the next line of a test runs.
void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The tags of an entry with name `n`, priority 1, users 5, files 7 and
// every other number 0, as saving writes them (ascending names).
met_bytes& saved_tags(met_bytes& b, const std::string& n) {
    // Five tags here and ten in the loop make the 15 that the expected records state. Ascending
    // means by byte value: 0x0E comes before 'f' (0x66), 'u' (0x75) and 0x87. No tag is written
    // for the empty description and dynamic host.
    b.tag_string(id(0x01), n).tag_u32(id(0x0D), 0).tag_u32(id(0x0E), 1).tag_u32("files", 7).tag_u32("users", 5);
    for (std::uint8_t t : {0x87, 0x88, 0x89, 0x90, 0x92, 0x94, 0x95, 0x96, 0x97, 0x98}) b.tag_u32(id(t), 0);
    return b;
}

class servers_list_test : public ::testing::Test {
protected:
    // The folder is set before a test edits the list, because edits save on their own and would
    // otherwise have no known place to go.
    void SetUp() override { list.set_folder(folder.path()); }
    temp_folder folder;
    emule_servers_list list;
};

TEST_F(servers_list_test, save_writes_the_golden_bytes_through_a_renamed_temporary_file) {
    // Added in the reverse of the expected file order: the records must come out by key, not by
    // time of adding.
    ASSERT_TRUE(list.add_server(ip_10_0_0_2, 4242, "B"));
    ASSERT_TRUE(list.add_server(ip_10_0_0_1, 4661, "A"));
    for (std::uint32_t key : {ip_10_0_0_1, ip_10_0_0_2}) {
        // These fields are changed through the pointer, which saves nothing by itself; the
        // save_now below brings them to the file.
        emule_server_entry* e = list.find_server(key);
        ASSERT_NE(e, nullptr);
        e->priority = 1;
        e->users = 5;
        e->files = 7;
    }
    list.save_now();

    met_bytes expected;
    expected.header(0x0E, 2).record(10, 0, 0, 1, 4661, 15);
    // saved_tags returns the builder, so the second record's head continues the chain right after
    // the first record's tags.
    saved_tags(expected, "A").record(10, 0, 0, 2, 4242, 15);
    saved_tags(expected, "B");
    const std::string path = folder / "server.met";
    EXPECT_EQ(read_file(path), expected.str());
    // Only server.met is left: the temporary file was renamed over it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);

    // A separate list reads the file, so the values checked below come from the disk and not from
    // memory.
    emule_servers_list again;
    ASSERT_TRUE(again.load(path));
    ASSERT_EQ(again.size(), 2u);
    const emule_server_entry* a = again.find_server(ip_10_0_0_1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->name, "A");
    EXPECT_EQ(a->port, 4661);
    EXPECT_EQ(a->ip, ip_10_0_0_1);
    EXPECT_EQ(a->users, 5u);
    EXPECT_EQ(a->files, 7u);
    EXPECT_EQ(a->priority, 1u);
}

TEST_F(servers_list_test, version_0xE0_loads_like_0x0E_and_others_load_nothing) {
    // The body is the same for each version, so the version byte alone decides. A refused file
    // must leave the list empty, not partly filled.
    for (std::uint8_t version : {0x0E, 0xE0, 0x0F, 0x00}) {
        met_bytes b;
        b.header(version, 1).record(10, 0, 0, 1, 4661, 1).tag_string(id(0x01), "one");
        emule_servers_list l;
        const bool good = version == 0x0E || version == 0xE0;
        EXPECT_EQ(l.load_bytes(b.data(), b.size()), good) << int(version);
        EXPECT_EQ(l.size(), good ? 1u : 0u) << int(version);
    }
    EXPECT_FALSE(list.load(folder / "missing.met"));
    write_file(folder / "empty.met", "");
    EXPECT_FALSE(list.load(folder / "empty.met"));
}

TEST_F(servers_list_test, reading_stops_at_the_first_record_that_does_not_read_completely) {
    // One damaged file and the number of entries that must survive from it.
    struct row {
        const char* what;
        std::size_t kept;
        met_bytes bytes;
    };
    std::vector<row> rows;
    {
        // Address 0 is the one case here that does not end the reading: of three records the first
        // and third stay, so 2 are kept.
        row r{"address 0 is skipped, later records stay", 2, {}};
        r.bytes.header(0x0E, 3).record(10, 0, 0, 1, 1, 1).tag_u32(id(0x0E), 0);
        r.bytes.record(0, 0, 0, 0, 2, 1).tag_u32(id(0x0E), 0).record(10, 0, 0, 3, 3, 1).tag_u32(id(0x0E), 0);
        rows.push_back(std::move(r));
    }
    {
        row r{"300 tags end the reading", 1, {}};
        // The 300 tags really follow, each well formed, and so does a good third record. The
        // number of tags itself is what ends the reading.
        r.bytes.header(0x0E, 3).record(10, 0, 0, 1, 1, 1).tag_u32(id(0x0E), 0).record(10, 0, 0, 2, 2, 300);
        for (int i = 0; i < 300; ++i) r.bytes.tag_u32(id(0x0E), 0);
        r.bytes.record(10, 0, 0, 3, 3, 1).tag_u32(id(0x0E), 0);
        rows.push_back(std::move(r));
    }
    {
        row r{"a tag list of 0 tags ends the reading", 1, {}};
        r.bytes.header(0x0E, 3).record(10, 0, 0, 1, 1, 1).tag_u32(id(0x0E), 0).record(10, 0, 0, 2, 2, 0);
        r.bytes.record(10, 0, 0, 3, 3, 1).tag_u32(id(0x0E), 0);
        rows.push_back(std::move(r));
    }
    {
        row r{"a count far above the records present", 2, {}};
        // The count promises far more than the two records present; running out of data ends the
        // reading and keeps both.
        r.bytes.header(0x0E, 0xFFFFFFFF).record(10, 0, 0, 1, 1, 1).tag_u32(id(0x0E), 0);
        r.bytes.record(10, 0, 0, 2, 2, 1).tag_u32(id(0x0E), 0);
        rows.push_back(std::move(r));
    }
    {
        row r{"an invalid tag type", 1, {}};
        r.bytes.header(0x0E, 2).record(10, 0, 0, 1, 1, 1).tag_u32(id(0x0E), 0).record(10, 0, 0, 2, 2, 1);
        // Has the shape of a number tag except for the type. A reader that skipped the type as
        // unknown would keep the record, but it must be dropped.
        r.bytes.u8(0x66).name(id(0x0E)).u32(0);
        rows.push_back(std::move(r));
    }
    for (row& r : rows) {
        emule_servers_list l;
        // Loading succeeds even when the reading stopped early: the result tells that the header
        // was good, not that all records were read.
        EXPECT_TRUE(l.load_bytes(r.bytes.data(), r.bytes.size())) << r.what;
        EXPECT_EQ(l.size(), r.kept) << r.what;
        EXPECT_EQ(l.find_server(0), nullptr) << r.what;
        EXPECT_NE(l.find_server(ip_10_0_0_1), nullptr) << r.what;
    }

    // Cut at every byte of the second record: the first stays, and no cut
    // reads the second.
    met_bytes two;
    two.header(0x0E, 2).record(10, 0, 0, 1, 1, 1).tag_string(id(0x01), "first");
    // The cuts start right at the end of the first record, where the header still promises a
    // second one with no bytes of it present.
    const std::size_t first_end = two.size();
    two.record(10, 0, 0, 2, 2, 2).tag_string(id(0x01), "second").tag_u32("users", 9);
    for (std::size_t cut = first_end; cut < two.size(); ++cut) {
        emule_servers_list l;
        EXPECT_TRUE(l.load_bytes(two.data(), cut));
        EXPECT_EQ(l.size(), 1u) << cut;
    }
    emule_servers_list whole;
    // The uncut bytes give two entries, so the losses above come from the cuts and not from a
    // fault in the test data.
    EXPECT_TRUE(whole.load_bytes(two.data(), two.size()));
    EXPECT_EQ(whole.size(), 2u);
    // Cuts inside the header load nothing.
    for (std::size_t cut = 1; cut < 5; ++cut) {
        emule_servers_list l;
        EXPECT_FALSE(l.load_bytes(two.data(), cut)) << cut;
    }
}

TEST_F(servers_list_test, tags_are_taken_by_name_and_kind) {
    met_bytes b;
    // Four records but three entries in the end, because the last one repeats the first one's
    // address.
    b.header(0x0E, 4);
    // Record 1: description, users as u16, files as u64 (low 32 bits), a
    // fail count in a u16 tag (ignored), an unknown name, a short-string
    // name.
    b.record(10, 0, 0, 1, 4661, 6)
        .tag_short_string(0x01, "short")
        .tag_string(id(0x0B), "a description")
        .tag_u16("users", 300)
        .tag_u64("files", 0x1'0000'0007ull)
        .tag_u16(id(0x0D), 4)
        .tag_u32("mystery", 1);
    // Record 2: no description (it must not inherit record 1's); numbers.
    b.record(10, 0, 0, 2, 4662, 4)
        .tag_u32(id(0x0D), 3)
        .tag_u32(id(0x97), 4663)
        .tag_u32(id(0x95), 0xABCD1234)
        .tag_string(id(0x0E), "not a number");
    // Record 3: a dynamic host name: its address member is 0, its key stays.
    b.record(10, 0, 0, 3, 4665, 1).tag_string(id(0x85), "dyn.example");
    // Record 4 repeats 10.0.0.1: its values replace record 1's.
    b.record(10, 0, 0, 1, 5000, 1).tag_string(id(0x01), "again");
    ASSERT_TRUE(list.load_bytes(b.data(), b.size()));
    ASSERT_EQ(list.size(), 3u);

    const emule_server_entry* first = list.find_server(ip_10_0_0_1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name, "again");
    EXPECT_EQ(first->port, 5000);
    // The repeated record replaces the entry as a whole: users falls back to 0 although the first
    // record gave 300, and the description goes as well.
    EXPECT_EQ(first->users, 0u);
    EXPECT_EQ(first->description, "");

    const emule_server_entry* second = list.find_server(ip_10_0_0_2);
    ASSERT_NE(second, nullptr);
    // The record before it had a description; an empty one here shows that values do not carry
    // over from one record to the next.
    EXPECT_EQ(second->description, "");
    EXPECT_EQ(second->fail_count, 3u);
    EXPECT_EQ(second->obfuscated_tcp_port, 4663);
    EXPECT_EQ(second->udp_key, 0xABCD1234u);
    // The tag had the right name but held text, so it is ignored and the number keeps its default.
    EXPECT_EQ(second->priority, 0u);

    const emule_server_entry* dynamic = list.find_server(ip_10_0_0_3);
    ASSERT_NE(dynamic, nullptr);
    EXPECT_EQ(dynamic->ip, 0u);
    EXPECT_EQ(dynamic->dynamic_host, "dyn.example");
    // The unresolved entry has address 0, but asking for 0 must not find it; 0 is the answer for
    // "none".
    EXPECT_EQ(list.find_key_by_address(0), 0u);
    EXPECT_TRUE(list.set_resolved_address(ip_10_0_0_3, 0x0900007F));
    EXPECT_EQ(list.find_key_by_address(0x0900007F), ip_10_0_0_3);

    // Record 1 alone, with its odd tag kinds.
    met_bytes one;
    // The repeated record above wiped these values out, so the same tags are read once more in a
    // file of their own.
    one.header(0x0E, 1)
        .record(10, 0, 0, 1, 4661, 5)
        .tag_short_string(0x01, "short")
        .tag_string(id(0x0B), "a description")
        .tag_u16("users", 300)
        .tag_u64("files", 0x1'0000'0007ull)
        .tag_u16(id(0x0D), 4);
    emule_servers_list l;
    ASSERT_TRUE(l.load_bytes(one.data(), one.size()));
    const emule_server_entry* e = l.find_server(ip_10_0_0_1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, "short");
    EXPECT_EQ(e->description, "a description");
    // A 16-bit tag is good enough for users, yet the same kind is ignored for the fail count
    // below: which kinds are taken depends on the name.
    EXPECT_EQ(e->users, 300u);
    // 0x1'0000'0007 is 4294967303; keeping the low 32 bits leaves 7.
    EXPECT_EQ(e->files, 7u);
    EXPECT_EQ(e->fail_count, 0u);
}

TEST_F(servers_list_test, the_backup_fills_in_but_never_replaces_an_entry_of_server_met) {
    met_bytes met;
    met.header(0x0E, 1).record(10, 0, 0, 1, 4661, 1).tag_string(id(0x01), "fresh");
    met_bytes bak;
    // The same address under another name, so the name found after loading tells which file won.
    bak.header(0x0E, 2).record(10, 0, 0, 1, 4661, 1).tag_string(id(0x01), "stale");
    bak.record(10, 0, 0, 2, 4662, 1).tag_string(id(0x01), "only in the backup");
    write_file(folder / "server.met", met.str());
    write_file(folder / "server.bak", bak.str());

    ASSERT_TRUE(list.load_at_start());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.find_server(ip_10_0_0_1)->name, "fresh");
    EXPECT_EQ(list.find_server(ip_10_0_0_2)->name, "only in the backup");
    // Only the first call reads.
    list.clear();
    // The list was cleared just before, so it would fill again if the files were read a second
    // time. The call still reports success.
    EXPECT_TRUE(list.load_at_start());
    EXPECT_TRUE(list.empty());
}

// Reports a connected link attached to the given key, which is what the list looks at before
// removing a server. It has to be unset again before it goes out of scope, because the list's code
// would otherwise keep a pointer to a dead object.
class attached_link final : public emule_server_link_state {
public:
    explicit attached_link(std::uint32_t key) : _key(key) {}
    std::uint32_t connection_state() const override { return connected; }
    std::uint32_t attached_server() const override { return _key; }
    std::uint32_t client_id() const override { return 0; }
    connect_info* messages() override { return nullptr; }

private:
    std::uint32_t _key;
};

TEST_F(servers_list_test, editing_saves_and_the_attached_server_is_not_removed) {
    ASSERT_TRUE(list.add_server(ip_10_0_0_1, 4661, "A"));
    ASSERT_TRUE(list.add_server(ip_10_0_0_2, 4662, "B"));
    // A second add for the same address is refused and leaves the first entry's name alone.
    // Address 0 is refused as well.
    EXPECT_FALSE(list.add_server(ip_10_0_0_1, 1, "again"));
    EXPECT_EQ(list.find_server(ip_10_0_0_1)->name, "A");
    EXPECT_FALSE(list.add_server(0, 4661, "zero"));

    const std::string path = folder / "server.met";
    // No save was asked for, so the file read here comes from adding the servers.
    const std::string before = read_file(path);
    attached_link link(ip_10_0_0_1);
    set_server_link_state(&link);
    EXPECT_FALSE(list.remove_server(ip_10_0_0_1));
    set_server_link_state(nullptr);
    EXPECT_EQ(list.size(), 2u);
    // A refused removal must not write either: the file is the same, byte for byte.
    EXPECT_EQ(read_file(path), before);

    list.set_priority(ip_10_0_0_2, 1);
    EXPECT_EQ(list.find_server(ip_10_0_0_2)->priority, 1u);
    // 3 is not an accepted priority, so the call changes nothing and the value stays at 1.
    list.set_priority(ip_10_0_0_2, 3);
    EXPECT_EQ(list.find_server(ip_10_0_0_2)->priority, 1u);
    emule_servers_list reread;
    // Reading the file again shows that setting a priority also saves.
    ASSERT_TRUE(reread.load(path));
    EXPECT_EQ(reread.find_server(ip_10_0_0_2)->priority, 1u);

    EXPECT_TRUE(list.remove_server(ip_10_0_0_1));
    EXPECT_TRUE(list.remove_server(ip_10_0_0_3));  // absent: no error
    emule_servers_list after;
    ASSERT_TRUE(after.load(path));
    EXPECT_EQ(after.size(), 1u);

    // Removing the last one leaves the file as it was: an empty list writes
    // nothing.
    const std::string last = read_file(path);
    // The removal itself succeeds and empties the list in memory; the file still holds the last
    // server.
    EXPECT_TRUE(list.remove_server(ip_10_0_0_2));
    EXPECT_EQ(read_file(path), last);
}

TEST_F(servers_list_test, keys_come_out_in_priority_order_and_failures_count) {
    // The fourth key is 10.0.0.4. Two servers share priority 1, so the order between equals can be
    // seen as well.
    const std::uint32_t keys[] = {ip_10_0_0_1, ip_10_0_0_2, ip_10_0_0_3, 0x0400000A};
    const std::uint32_t priorities[] = {2, 1, 0, 1};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(list.add_server(keys[i], 4661, ""));
        list.set_priority(keys[i], priorities[i]);
    }
    std::vector<std::uint32_t> preferred, others, ordered;
    list.collect_preferred(preferred);
    list.collect_others(others);
    list.collect_by_priority(ordered);
    EXPECT_EQ(preferred, (std::vector<std::uint32_t>{ip_10_0_0_2, 0x0400000A}));
    EXPECT_EQ(others, (std::vector<std::uint32_t>{ip_10_0_0_1, ip_10_0_0_3}));
    EXPECT_EQ(ordered, (std::vector<std::uint32_t>{ip_10_0_0_2, 0x0400000A, ip_10_0_0_3, ip_10_0_0_1}));

    list.add_failure(ip_10_0_0_1);
    list.add_failure(ip_10_0_0_1);
    // Counting a failure for a server that is not listed must not add it or fail.
    list.add_failure(0x0900000A);  // unlisted: nothing
    EXPECT_EQ(list.find_server(ip_10_0_0_1)->fail_count, 2u);
    list.clear_failures(ip_10_0_0_1);
    EXPECT_EQ(list.find_server(ip_10_0_0_1)->fail_count, 0u);
    std::uint16_t port = 0;
    EXPECT_TRUE(list.port_of(ip_10_0_0_1, port));
    EXPECT_EQ(port, 4661);
    EXPECT_FALSE(list.port_of(0x0900000A, port));
}

TEST_F(servers_list_test, save_if_due_waits_the_interval_across_a_tick_wrap) {
    kp_clock::use_manual();
    ASSERT_TRUE(list.add_server(ip_10_0_0_1, 4661, "A"));
    const std::string path = folder / "server.met";
    // Bring the 32-bit tick to 100 ms before it wraps, then save there.
    const std::uint32_t now = GetTickCount();
    // Starts from the current tick, wherever the manual clock stands. The wrap to 0 is then 100 ms
    // away, since the tick lands on 0xFFFFFFFF - 99.
    kp_clock::advance_ms(static_cast<std::uint64_t>(0xFFFFFFFFu - now) - 99);
    list.save_now();
    ASSERT_EQ(list.last_save_tick(), 0xFFFFFFFFu - 99);
    // With the file gone, its return is the sign that a save took place.
    std::filesystem::remove(path);

    // The tick has wrapped and is now far smaller than the saved one, but their unsigned
    // difference is the interval less 1, so nothing is due yet.
    kp_clock::advance_ms(emule_servers_list::save_interval_ms - 1);
    list.save_if_due();
    EXPECT_FALSE(std::filesystem::exists(path));
    kp_clock::advance_ms(1);
    // Nothing was edited since the last save, so the elapsed time alone makes this one due.
    list.save_if_due();
    EXPECT_TRUE(std::filesystem::exists(path));
    // The saved tick is now a small number from after the wrap, which shows that the wrap was
    // really crossed.
    EXPECT_LT(list.last_save_tick(), 0xFFFFFFFFu - 99);
    // The clock is shared by the process, so later tests need the real one back.
    kp_clock::use_real();
}

}  // namespace
