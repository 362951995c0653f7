/*
 * Tests loading, merging and saving of the credit list against credits.met images that met_bytes
 * builds field by field, so an expected file never comes from the code it checks. Most cases feed
 * such an image to load or load_bytes, look records up by hash, then compare save output byte for
 * byte. A file is a version byte and a 32-bit count, 5 bytes in all, followed by records of 38
 * bytes in version 17 or 119 in version 18. Cases that need files work in a temp_folder of their
 * own.
 */
#include "emule/client_credit_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/clock.h"
#include "tests/unit/runtime/kernel_log_capture.h"
#include "tests/unit/runtime/temp_folder.h"

namespace {

// credits.met bytes built field by field, independent of the code under test.
class met_bytes {
public:
    // The append methods return the object itself, so a whole file can be written as one chained
    // expression in field order.
    met_bytes& u8(std::uint8_t v) {
        _bytes.push_back(static_cast<char>(v));
        return *this;
    }
    // Low byte first: 0xBEEF is appended as EF BE. u32 builds on this, so 0x5F000000 becomes 00 00
    // 00 5F.
    met_bytes& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    met_bytes& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    met_bytes& fill(std::size_t count, std::uint8_t v) {
        _bytes.append(count, static_cast<char>(v));
        return *this;
    }
    // A record up to its reserved field: hash bytes all `hash_byte`.
    met_bytes& record_v17(std::uint8_t hash_byte, std::uint32_t up_low, std::uint32_t down_low, std::uint32_t seen,
                          std::uint32_t up_high, std::uint32_t down_high, std::uint16_t reserved) {
        // 16 hash bytes, five 32-bit fields and a 16-bit one make 38 bytes. Both low words come
        // before the time stamp and both high words after it.
        return fill(16, hash_byte).u32(up_low).u32(down_low).u32(seen).u32(up_high).u32(down_high).u16(reserved);
    }
    // The key field of a version-18 record: length byte, `length` bytes of
    // `key_byte`, zero fill to 80 bytes.
    met_bytes& key(std::uint8_t length, std::uint8_t key_byte) {
        u8(length);
        // The length byte is written unclamped, but the filler stops at 80. A length of 81
        // therefore still gives a field of 1 + 80 bytes, and the record behind it starts where a
        // reader expects it.
        const std::size_t used = length > 80 ? 80 : length;
        return fill(used, key_byte).fill(80 - used, 0);
    }
    const std::string& str() const { return _bytes; }
    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(_bytes.data()); }
    std::size_t size() const { return _bytes.size(); }

private:
    std::string _bytes;
};

// All 16 bytes are equal, so the result does not depend on the byte order in which the hash type
// reads them.
kademlia_uint128 hash_of(std::uint8_t byte) {
    std::uint8_t bytes[16];
    std::fill(std::begin(bytes), std::end(bytes), byte);
    return kademlia_uint128(bytes);
}

std::uint32_t u32_at(const std::string& s, std::size_t offset) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + offset);
    // The top byte is widened to unsigned before the shift; as a promoted int, a value of 0x80 or
    // more would be shifted into the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

// Directory iteration has no defined order, so a caller that expects more than one name has to
// sort the result.
std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
}

TEST(client_credit_list, version_17_file_loads_and_saves_as_version_18) {
    temp_folder folder;
    met_bytes file;
    file.u8(17).u32(3);
    file.record_v17(0x11, 100, 200, 0x5F000000, 1, 2, 0xBEEF);
    // Only the time stamp and reserved field are set: nothing counts, so the
    // save leaves it out.
    file.record_v17(0x22, 0, 0, 7, 0, 0, 9);
    // The same hash again: the first record stays.
    file.record_v17(0x11, 5, 5, 5, 5, 5, 5);
    write_whole_file(folder / "credits.met", file.str());

    client_credit_list list;
    ASSERT_TRUE(list.load(folder / "credits.met"));
    // Three records were read, but 0x11 occurs twice, so two remain. The empty 0x22 record is in
    // memory and disappears only on saving.
    ASSERT_EQ(list.size(), 2u);
    const auto first = list.find(hash_of(0x11));
    ASSERT_TRUE(first);
    // The high word is the upper half of a 64-bit counter: 1 and 100 give 4294967396, and 2 and
    // 200 give 8589934792.
    EXPECT_EQ(first->uploaded(), (std::uint64_t{1} << 32) | 100);
    EXPECT_EQ(first->downloaded(), (std::uint64_t{2} << 32) | 200);
    EXPECT_EQ(first->last_seen, 0x5F000000u);
    EXPECT_EQ(first->reserved, 0xBEEF);
    EXPECT_EQ(first->key_length, 0);

    ASSERT_TRUE(list.save(folder / "saved.met"));
    const std::string saved = read_whole_file(folder / "saved.met");
    met_bytes expected;
    // The version 17 record had no key, so the version 18 form ends in a zero length byte and 80
    // zero bytes. The count is 1 because it covers written records, not loaded ones.
    expected.u8(18).u32(1).record_v17(0x11, 100, 200, 0x5F000000, 1, 2, 0xBEEF).key(0, 0);
    EXPECT_EQ(saved, expected.str());
    EXPECT_EQ(saved.size(), 5u + 119u);
}

TEST(client_credit_list, version_18_file_keeps_keys_and_drops_oversized_key_length) {
    met_bytes file;
    file.u8(18).u32(3);
    file.record_v17(0x31, 1, 0, 0, 0, 0, 0).key(76, 0xA5);
    // A key length past the 80-byte field: the record is dropped, the next
    // one still reads at its place.
    file.record_v17(0x32, 1, 0, 0, 0, 0, 0).key(81, 0xFF);
    // 80 is the longest key the field can hold, so this record has no zero fill and marks the
    // accepted side of the limit.
    file.record_v17(0x33, 0, 1, 0, 0, 0, 0).key(80, 0x5A);

    client_credit_list list;
    ASSERT_TRUE(list.load_bytes(file.data(), file.size()));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_FALSE(list.find(hash_of(0x32)));

    std::uint8_t key[80] = {};
    ASSERT_EQ(list.get_public_key(hash_of(0x31), key, sizeof key), 76);
    EXPECT_EQ(key[0], 0xA5);
    EXPECT_EQ(key[75], 0xA5);
    EXPECT_EQ(list.get_public_key(hash_of(0x33), key, sizeof key), 80);
    // A buffer smaller than the key gets nothing.
    EXPECT_EQ(list.get_public_key(hash_of(0x33), key, 79), 0);
    EXPECT_EQ(list.get_public_key(hash_of(0x33), nullptr, 80), 0);

    // Saved back, the same bytes come out (records in hash order).
    met_bytes expected;
    // The count is 2, not the 3 of the source file, since the record with key length 81 never
    // entered the list.
    expected.u8(18).u32(2);
    expected.record_v17(0x31, 1, 0, 0, 0, 0, 0).key(76, 0xA5);
    expected.record_v17(0x33, 0, 1, 0, 0, 0, 0).key(80, 0x5A);
    EXPECT_EQ(list.save_bytes(), expected.str());
}

TEST(client_credit_list, malformed_files_fail) {
    struct bad_case {
        const char* name;
        std::string bytes;
        // Records read before the fault stay in the list even though the load as a whole reports
        // failure.
        std::size_t records_kept;
    };
    // Versions 16 and 19 lie just outside the accepted pair 17 and 18. The two cuts each remove
    // one byte: 5 + 38 + 37 leaves the second record a byte short after one whole record, and 5 +
    // 118 does the same to the only version 18 record.
    const std::vector<bad_case> cases = {
        {"empty", "", 0},
        {"no count", met_bytes().u8(18).u16(0).str(), 0},
        {"version 16", met_bytes().u8(16).u32(0).str(), 0},
        {"version 19", met_bytes().u8(19).u32(0).str(), 0},
        {"count above the limit", met_bytes().u8(18).u32(client_credit_list::max_records + 1).str(), 0},
        {"huge count", met_bytes().u8(17).u32(0xFFFFFFFF).record_v17(1, 1, 1, 1, 1, 1, 1).str(), 0},
        {"second record cut",
         met_bytes()
             .u8(17)
             .u32(2)
             .record_v17(1, 1, 1, 1, 1, 1, 1)
             .record_v17(2, 1, 1, 1, 1, 1, 1)
             .str()
             .substr(0, 5 + 38 + 37),
         1},
        {"key field cut", met_bytes().u8(18).u32(1).record_v17(1, 1, 1, 1, 1, 1, 1).key(10, 1).str().substr(0, 5 + 118),
         0},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        client_credit_list list;
        EXPECT_FALSE(list.load_bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
        EXPECT_EQ(list.size(), c.records_kept);
    }

    temp_folder folder;
    client_credit_list list;
    EXPECT_FALSE(list.load(folder / "missing.met"));
    EXPECT_FALSE(list.load(folder.path()));
    // The temporary met_bytes lives until the end of the full expression, so its data pointer
    // holds during the call. A bare header with count 0 is a valid, empty file.
    EXPECT_TRUE(list.load_bytes(met_bytes().u8(18).u32(0).data(), 5));
}

// A damaged credits.met is moved aside (its bytes kept, one line logged)
// before a save can replace it; a missing one is no damage. Saved files are
// private.
TEST(client_credit_list, damaged_file_is_kept_aside_and_saves_are_private) {
    // With a clock that stands still, both damaged files are moved aside in the same second, which
    // forces the name collision checked below.
    kp_clock::use_manual();
    temp_folder folder;
    const std::string path = folder / "credits.met";
    kernel_log_capture log;
    client_credit_list list;
    EXPECT_FALSE(list.load(path));
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(folder_entries(folder.path()).empty());

    // The first file has a version that is not accepted; the second starts with 'n', which is byte
    // 110 and no version either.
    const std::string damaged[] = {met_bytes().u8(16).u32(0).str(), "noise of the disk"};
    for (const std::string& bytes : damaged) {
        // The previous round moved the file away, so each round puts a new one at the same path.
        write_whole_file(path, bytes);
        EXPECT_FALSE(list.load(path));
    }
    std::vector<std::string> names = folder_entries(folder.path());
    // A string sorts before a longer one that it begins, so the plain name comes first and the one
    // with "-1" second.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    // The same second twice: the second name gets "-1".
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(credits\.met\.damaged-\d{8}-\d{6})"))) << names[0];
    EXPECT_EQ(names[1], names[0] + "-1");
    EXPECT_EQ(read_whole_file(folder / names[0]), damaged[0]);
    EXPECT_EQ(read_whole_file(folder / names[1]), damaged[1]);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_NE(log.lines[0].find(path), std::string::npos) << log.lines[0];
    EXPECT_NE(log.lines[0].find("kept as " + (folder / names[0])), std::string::npos) << log.lines[0];

    ASSERT_TRUE(list.save(path));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask strips the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    kp_clock::use_real();
}

// Memory wins over the file: 0x41 already has 9 bytes and keeps them despite the 1000 on disk,
// while the unknown 0x42 is taken over.
TEST(client_credit_list, loading_adds_to_memory_and_never_overwrites) {
    client_credit_list list;
    list.set_ident_state(hash_of(0x41), credit_ident_state::verified);
    ASSERT_TRUE(list.add_downloaded(hash_of(0x41), 9));
    met_bytes file;
    file.u8(17).u32(2).record_v17(0x41, 0, 1000, 0, 0, 0, 0).record_v17(0x42, 0, 1000, 0, 0, 0, 0);
    ASSERT_TRUE(list.load_bytes(file.data(), file.size()));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list.find(hash_of(0x41))->downloaded(), 9u);
    EXPECT_EQ(list.find(hash_of(0x42))->downloaded(), 1000u);
}

TEST(client_credit_list, failed_save_leaves_the_previous_file) {
    temp_folder folder;
    const std::string path = folder / "credits.met";
    const std::string previous = met_bytes().u8(18).u32(0).str();
    write_whole_file(path, previous);

    client_credit_list list;
    // Each record gets a nonzero counter, because one without counted bytes would be left out of
    // the file and the sizes below would not match.
    for (std::uint8_t b = 1; b <= 20; ++b) {
        list.set_ident_state(hash_of(b), credit_ident_state::not_supported);
        list.add_downloaded(hash_of(b), b);
    }
    // The disk takes the first 300 bytes and then fails.
    std::size_t taken = 0;
    // Stands in for the disk write. It passes on what still fits below 300 bytes and reports
    // failure once a request is cut, so the total ends at 300 however the save divides its 2385
    // bytes.
    auto failing = [&taken](int fd, const void* data, std::size_t count) {
        const std::size_t room = taken < 300 ? 300 - taken : 0;
        const std::size_t part = count < room ? count : room;
        if (part > 0 && !atomic_file_writer::write_all(fd, data, part)) return false;
        taken += part;
        return part == count;
    };
    EXPECT_FALSE(list.save(path, failing));
    EXPECT_EQ(taken, 300u);
    EXPECT_EQ(read_whole_file(path), previous);
    // The old file is alone in the folder, so the failed attempt left no partial file behind.
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"credits.met"});

    // An unfailing save replaces the file.
    ASSERT_TRUE(list.save(path));
    const std::string saved = read_whole_file(path);
    EXPECT_EQ(saved.size(), 5u + 20u * 119u);
    // The count starts at offset 1, right behind the version byte.
    EXPECT_EQ(u32_at(saved, 1), 20u);
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"credits.met"});
    client_credit_list again;
    ASSERT_TRUE(again.load(path));
    EXPECT_EQ(again.size(), 20u);
    EXPECT_EQ(again.find(hash_of(20))->downloaded(), 20u);
}

TEST(client_credit_list, save_into_a_missing_folder_fails) {
    temp_folder folder;
    client_credit_list list;
    EXPECT_FALSE(list.save(folder / "no/credits.met"));
}

TEST(client_credit_list, bytes_count_only_for_verified_or_unsupported_identification) {
    struct state_case {
        credit_ident_state state;
        bool counts;
    };
    const std::vector<state_case> cases = {
        {credit_ident_state::unknown, false},
        {credit_ident_state::failed, false},
        {credit_ident_state::verified, true},
        {credit_ident_state::not_supported, true},
    };
    for (const state_case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        client_credit_list list;
        // Setting the state also creates the record. The lookup below relies on that for the
        // states that do not count, where the record must exist with 0 bytes.
        list.set_ident_state(hash_of(7), c.state);
        EXPECT_EQ(list.add_downloaded(hash_of(7), 1234), c.counts);
        EXPECT_EQ(list.find(hash_of(7))->downloaded(), c.counts ? 1234u : 0u);
    }

    // A record never marked does not count, and an all-zero hash (no hello
    // yet) makes no record at all.
    client_credit_list list;
    EXPECT_FALSE(list.add_downloaded(hash_of(8), 1));
    EXPECT_FALSE(list.add_downloaded(kademlia_uint128(), 1));
    list.set_ident_state(kademlia_uint128(), credit_ident_state::verified);
    EXPECT_FALSE(list.find(kademlia_uint128()));
}

TEST(client_credit_list, downloaded_carries_into_the_high_word) {
    met_bytes file;
    // The low word starts at its maximum, so one more byte has to give low 0 and high 1 rather
    // than wrap to nothing.
    file.u8(17).u32(1).record_v17(0x51, 0, 0xFFFFFFFF, 0, 0, 0, 0);
    client_credit_list list;
    ASSERT_TRUE(list.load_bytes(file.data(), file.size()));
    list.set_ident_state(hash_of(0x51), credit_ident_state::verified);
    ASSERT_TRUE(list.add_downloaded(hash_of(0x51), 1));
    const auto record = list.find(hash_of(0x51));
    EXPECT_EQ(record->downloaded_low, 0u);
    EXPECT_EQ(record->downloaded_high, 1u);
}

TEST(client_credit_list, public_keys_are_stored_once_and_alone_are_not_saved) {
    client_credit_list list;
    // One byte more than the key field holds, for the length that must be refused.
    std::uint8_t key[81];
    std::fill(std::begin(key), std::end(key), 0x77);
    EXPECT_FALSE(list.set_public_key(hash_of(0x61), key, 81));
    EXPECT_FALSE(list.set_public_key(hash_of(0x61), key, 0));
    EXPECT_FALSE(list.set_public_key(kademlia_uint128(), key, 76));
    ASSERT_TRUE(list.set_public_key(hash_of(0x61), key, 76));
    // Changing the caller's buffer after storing proves two things: the second key is refused, and
    // the list holds its own copy, since 0x77 is still read back.
    key[0] = 0x01;
    EXPECT_FALSE(list.set_public_key(hash_of(0x61), key, 76));

    std::uint8_t out[80] = {};
    ASSERT_EQ(list.get_public_key(hash_of(0x61), out, sizeof out), 76);
    EXPECT_EQ(out[0], 0x77);
    EXPECT_EQ(list.get_public_key(hash_of(0x62), out, sizeof out), 0);

    // Only a key, no counters: the file holds no record.
    EXPECT_EQ(list.save_bytes(), met_bytes().u8(18).u32(0).str());
}

}  // namespace
