/*
 * Checks how the state of a download is saved to a configuration file and read back, using one
 * reference file written out by hand in hexadecimal. The same state is also built through the
 * setters, so that writer and reader are each held against the reference bytes and not only
 * against each other. The other tests change a copy of those bytes, at named offsets or at random,
 * and look at what parsing accepts, refuses or allocates. Reading goes in two steps, parse and
 * then apply, which lets a refused file leave the download's information as it was. Saving is
 * tested with a write function that fails or ends the process midway, after which the previous
 * file must still be there.
 */
#include "emule/emule_data_manager/emule_cfg_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "emule/emule_data_manager/emule_data_manager_listener.h"
#include "platform/hash/hash.h"
#include "runtime/block_size.h"
#include "runtime/file_exception.h"
#include "tests/unit/emule/emule_data_manager/allocation_counter.h"
#include "tests/unit/emule/emule_data_manager/data_manager_test_support.h"
#include "tests/unit/runtime/temp_folder.h"

namespace {

// Two full parts of 9728000 bytes and a last one of 544000.
constexpr std::uint64_t fixture_size = 20000000;
// Its 22 bytes are counted in the reference file's id, record, section and total lengths, and in
// the offsets behind it. An id of another length needs all of these changed.
const std::string resource_id = "emule://127.0.0.1:4662";

// Returns the 16 raw digest bytes, not hexadecimal text.
std::string md4_string(const std::string& bytes) {
    std::uint8_t digest[16];
    md4(bytes.data(), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), 16);
}

// The MD4 of the three part hashes joined in order. These are the hashes listed in the reference
// file, so the set agrees with the file hash that make_info passes in.
std::string fixture_file_hash() {
    return md4_string(std::string(16, '\x11') + std::string(16, '\x22') + std::string(16, '\x33'));
}

// The count is in bytes: each repetition adds the two digits of one byte.
std::string repeat_hex(const char* byte, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += byte;
    return out;
}

// The file of a 20000000-byte download (three parts, 77 blocks of 262144
// bytes), written field by field from the layout.
std::string fixture_hex() {
    // Numbers are little-endian, and a length does not count its own four bytes: the file has 335
    // bytes and a total of 331. In the same way the progress section's 61 is 8 + 4 + 4 + 4 for the
    // fixed fields, 1 of filler, and 4 + 16 for each of its two range lists. An added or removed
    // field changes its section's length, the total and the offsets below.
    return std::string("4b010000")  // total 331
           +
           "08000000"
           "01000000"
           "d2040000"    // head: length 8, version 1, 1234 ms
           + "3d000000"  // progress: length 61
           +
           "002d310100000000"
           "00709400"
           "04000000"  // size 20000000, part size 9728000, 4
           +
           "01000000"
           "00"  // one filler byte
           +
           "01000000"
           "8096980000000000"
           "a086010000000000"  // on disk, not verified: 10000000+100000
           +
           "01000000"
           "0000000000000000"
           "0070940000000000"  // verified parts: 0+9728000
           +
           "36000000"
           "01000000"  // resource: length 54, one record
           +
           "2e000000"
           "16000000" +
           lower_hex(resource_id)  // record length 46, id of 22 bytes
           +
           "01000000"
           "0000000000000000"
           "6400000000000000"  // its ranges: 0+100
           +
           "3c000000"
           "01000000"  // cid: length 60, one block id
           +
           "00000000"
           "02000000" +
           repeat_hex("ab", 20)  // kind 0, block 2
           +
           "01000000"
           "00000000" +
           repeat_hex("cd", 20)  // one content id
           +
           "68000000"
           "03000000"  // emule cid: length 104, three part hashes
           + "00000000" + repeat_hex("11", 16) + "01000000" + repeat_hex("22", 16) + "02000000" + repeat_hex("33", 16) +
           "01000000"
           "0000000000000000"
           "00d0020000000000" +
           repeat_hex("ee", 20)  // one AICH leaf: 0+184320
           +
           "14000000"
           "01000000"
           "0000000000000000"
           "00d0020000000000";  // hashtree: 0+184320
}

std::string fixture() { return unhex(fixture_hex()); }

// Offsets of fields in the fixture.
constexpr std::size_t at_total = 0;
// The head body fills bytes 8 to 15, so the progress length lies at 16; the tests write that
// offset as a plain number.
constexpr std::size_t at_head_length = 4;
constexpr std::size_t at_file_size = 20;
constexpr std::size_t at_part_size = 28;
constexpr std::size_t at_c1 = 41;
// The length half of the first range on disk: 41, plus 4 for the count and 8 for the start.
constexpr std::size_t at_c1_length = 53;
constexpr std::size_t at_resource_length = 81;
constexpr std::size_t at_resource_count = 85;
constexpr std::size_t at_record_length = 89;
constexpr std::size_t at_id_length = 93;
constexpr std::size_t at_bcid_index = 151;
// Part entries take 20 bytes, an index and a hash. The first begins at 211, so the second begins
// at 231.
constexpr std::size_t at_second_part_index = 231;
constexpr std::size_t at_aich_count = 271;
constexpr std::size_t at_hashtree_length = 311;
constexpr std::size_t at_hashtree_count = 315;

// Overwrites four bytes in place, lowest byte first, without changing the size. The caller makes
// sure that at + 4 lies within the text.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get_u32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    // The cast to an unsigned byte matters: a char of 0x80 or more could otherwise be negative and
    // spill ones into the upper bits.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
}

// Sets through the interface the state that fixture_hex spells out. The two must be changed
// together, as the first test compares them byte for byte.
void fill_fixture_state(emule_cfg_info& info) {
    info.set_elapsed_ms(1234);
    // The first part counts as on disk and as verified. The file lists it only among the verified
    // parts, so the writer has to leave it out of the plain on-disk list.
    info.on_disk_ranges().add_range(range(0, emule_part_size));
    info.on_disk_ranges().add_range(range(10000000, 100000));
    info.verified_parts_on_disk().add_range(range(0, emule_part_size));
    info.resource_record().add(resource_id, range_queue(range(0, 100)));
    info.set_bcid(emule_bcid_entry{0, 2, std::string(20, '\xab')});
    info.add_cid(emule_cid_entry{0, std::string(20, '\xcd')});
    info.set_part_hash(0, std::string(16, '\x11'));
    info.set_part_hash(1, std::string(16, '\x22'));
    info.set_part_hash(2, std::string(16, '\x33'));
    const std::string leaf(20, '\xee');
    info.aich_tree().set_block_hash(0, aich_block_size, reinterpret_cast<const std::uint8_t*>(leaf.data()));
    // The leaf hash and the range it covers are stored apart: the hash goes into the emule cid
    // section, the range into the hashtree section.
    info.aich_hashed_ranges().add_range(range(0, aich_block_size));
}

emule_cfg_info make_info() { return emule_cfg_info(fixture_size, emule_part_size, fixture_file_hash()); }

// The file object is a temporary that is gone before the bytes are read back. The path is the same
// on each call, so a second save in one folder replaces the first.
std::string save_bytes(emule_cfg_info& info, const temp_folder& folder) {
    const std::string path = folder / "x.cfg";
    emule_cfg_file(path, file_ex::create_always).save(info);
    return read_whole_file(path);
}

// An ASSERT here leaves only this function; the calling test carries on.
void expect_fixture_state(emule_cfg_info& info) {
    EXPECT_EQ(info.elapsed_ms(), 1234u);
    EXPECT_EQ(info.verified_parts_on_disk(), range_queue(range(0, emule_part_size)));
    EXPECT_EQ(info.verified_ranges(), range_queue(range(0, emule_part_size)));
    range_queue on_disk(range(0, emule_part_size));
    // The file holds the verified part and the other range in separate lists; loading has to join
    // them again.
    on_disk.add_range(range(10000000, 100000));
    EXPECT_EQ(info.on_disk_ranges(), on_disk);
    // The setters did not touch the written ranges: loading must derive them from what is on disk.
    EXPECT_EQ(info.written_ranges(), on_disk);
    ASSERT_EQ(info.resource_record().resources().size(), 1u);
    EXPECT_EQ(info.resource_record().resources().begin()->first, resource_id);
    EXPECT_EQ(info.resource_record().resources().begin()->second, range_queue(range(0, 100)));
    std::string value;
    ASSERT_TRUE(info.get_bcid(2, value));
    EXPECT_EQ(value, std::string(20, '\xab'));
    EXPECT_EQ(info.bcid_count(), 1u);
    ASSERT_TRUE(info.get_cid(value));
    EXPECT_EQ(value, std::string(20, '\xcd'));
    EXPECT_TRUE(info.is_hash_set_complete());
    ASSERT_TRUE(info.get_part_hash(2, value));
    EXPECT_EQ(value, std::string(16, '\x33'));
    aich_hash leaf;
    ASSERT_TRUE(info.aich_tree().get_block_hash(0, aich_block_size, leaf));
    EXPECT_EQ(leaf.to_string(), std::string(20, '\xee'));
    EXPECT_EQ(info.get_aich_hashed_ranges(), range_queue(range(0, aich_block_size)));
}

TEST(emule_cfg_file, save_writes_the_layout_byte_for_byte_and_load_reads_it_back) {
    temp_folder folder;
    emule_cfg_info info = make_info();
    fill_fixture_state(info);
    EXPECT_EQ(lower_hex(save_bytes(info, folder)), fixture_hex());

    // Loads the hand-written bytes rather than the file just saved, so an error shared by writer
    // and reader cannot cancel itself out.
    write_whole_file(folder / "in.cfg", fixture());
    emule_cfg_info loaded = make_info();
    emule_cfg_file(folder / "in.cfg", file_ex::open_read_write).load(loaded);
    expect_fixture_state(loaded);
    // And saved again, the same bytes.
    EXPECT_EQ(lower_hex(save_bytes(loaded, folder)), fixture_hex());
    EXPECT_EQ(emule_cfg_file::read_file_size(folder / "in.cfg"), fixture_size);

    // A saved configuration file is the owner's alone, whatever the old
    // file's mode was.
    ::chmod((folder / "in.cfg").c_str(), 0644);
    emule_cfg_file(folder / "in.cfg", file_ex::open_read_write).save(loaded);
    struct stat mode {};
    ASSERT_EQ(::stat((folder / "in.cfg").c_str(), &mode), 0);
    // The mask drops the file type bits and leaves the permissions, here reading and writing for
    // the owner alone.
    EXPECT_EQ(mode.st_mode & 0777, 0600u);
}

TEST(emule_cfg_file, a_new_download_writes_every_section_with_zero_counts) {
    temp_folder folder;
    emule_cfg_info info(1000, emule_part_size, std::string(16, '\x01'));
    // Sections without entries are still written, each with its length and counts of zero.
    // Progress is 8 + 4 + 4 + 4 + 1 + 4 + 4 = 29, or 0x1d. The file hash of 0x01 bytes appears
    // nowhere in the file.
    const std::string expected = unhex(
        "55000000"  // total 85
        "08000000"
        "01000000"
        "00000000"  // head
        "1d000000"
        "e803000000000000"
        "00709400"
        "04000000"
        "01000000"
        "00"
        "00000000"
        "00000000"
        "04000000"
        "00000000"  // resource
        "08000000"
        "00000000"
        "00000000"  // cid
        "08000000"
        "00000000"
        "00000000"  // emule cid
        "04000000"
        "00000000");  // hashtree
    EXPECT_EQ(lower_hex(save_bytes(info, folder)), lower_hex(expected));
}

TEST(emule_cfg_file, tolerated_variants_read_like_the_fixture) {
    struct variant {
        const char* name;
        std::string bytes;
    };
    std::vector<variant> variants;
    {
        // The progress section declares 5 bytes more than its fields use.
        std::string b = fixture();
        // Offset 81 is where the progress section ends, so the new bytes become its tail. Its
        // length grows from 61 to 66 and the total from 331 to 336, which keeps the sections
        // behind it in step.
        b.insert(at_resource_length, "\x01\x02\x03\x04\x05", 5);
        put_u32(b, 16, get_u32(b, 16) + 5);
        put_u32(b, at_total, get_u32(b, at_total) + 5);
        variants.push_back({"progress surplus", b});
    }
    {
        // A longer head: its first 8 bytes count.
        std::string b = fixture();
        // Offset 16 is the end of the 8-byte head, so the four bytes extend it to 12. Without the
        // two length changes they would be read as the progress length.
        b.insert(16, "\xff\xff\xff\xff", 4);
        put_u32(b, at_head_length, 12);
        put_u32(b, at_total, get_u32(b, at_total) + 4);
        variants.push_back({"longer head", b});
    }
    {
        // Bytes after the total are never read.
        std::string b = fixture() + std::string(100, '\x7f');
        // The total stays 331, so the content still ends at byte 335.
        variants.push_back({"tail after total", b});
    }
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        emule_cfg_info info = make_info();
        // The information is passed to parse as well, which needs the file size and part size to
        // check against; only apply is meant to change it.
        emule_cfg_file::apply(emule_cfg_file::parse(v.bytes, info), info);
        expect_fixture_state(info);
    }
}

TEST(emule_cfg_file, a_file_without_hashtree_counts_the_whole_file_as_hashed) {
    std::string b = fixture().substr(0, at_hashtree_length);
    // The section removed takes 24 bytes, its length field and 20 bytes of content, so the total
    // falls from 331 to 307.
    put_u32(b, at_total, get_u32(b, at_total) - 24);
    emule_cfg_info info = make_info();
    emule_cfg_file::apply(emule_cfg_file::parse(b, info), info);
    EXPECT_EQ(info.get_aich_hashed_ranges(), range_queue(range(0, fixture_size)));
}

TEST(emule_cfg_file, malformed_files_fail_with_10009_and_the_failed_check) {
    struct variant {
        const char* name;
        std::size_t at;
        std::uint32_t value;
        const char* text;
    };
    // Several values miss their limit by just one. The range 10000000+10000001 ends one byte past
    // the file; a record of 47 bytes overruns the 54-byte section, which has room for 46 after its
    // two leading fields; blocks run from 0 to 76, so 77 is the first bad index. Two hashtree
    // ranges would need 4 + 32 bytes where the section has 20.
    const variant variants[] = {
        {"head length 7", at_head_length, 7, "file head info error!!"},
        {"range count past the section", at_c1, 0x7FFFFFFF, "progress info info error!!"},
        {"range past the file", at_c1_length, 10000001, "progress info info error!!"},
        {"another file size", at_file_size, 20000001, "file size error!!"},
        {"another part size", at_part_size, 9728001, "file size error!!"},
        {"resource count past the section", at_resource_count, 0xFFFFFFFF, "resource info error!!"},
        {"record past the section", at_record_length, 47, "resource info error!!"},
        {"id past the record", at_id_length, 0x1000, "resource range error!!"},
        {"block 77 of 77", at_bcid_index, 77, "cid info error!!"},
        {"part index twice", at_second_part_index, 0, "emule cid info error!!"},
        {"part index 3 of 3", at_second_part_index, 3, "emule cid info error!!"},
        {"AICH count past the section", at_aich_count, 0xFFFFFFFF, "emule cid info error!!"},
        {"hashtree count past the section", at_hashtree_count, 2, "hashtree info error!"},
        {"hashtree past the file", at_hashtree_length, 21, "hashtree info error!"},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        std::string b = fixture();
        // Only this one field differs from the valid file, so the message shows which check
        // refused it.
        put_u32(b, v.at, v.value);
        emule_cfg_info info = make_info();
        try {
            emule_cfg_file::parse(b, info);
            ADD_FAILURE() << "parsed";
        } catch (const file_exception& e) {
            EXPECT_EQ(e.error_code(), data_error_cfg_format);
            EXPECT_EQ(e.message(), v.text);
        }
    }
    // Cut short anywhere before the hashtree section.
    const std::string whole = fixture();
    // The total still says 331 while fewer bytes are there. Steps of 7 make the cuts fall at every
    // position within a four-byte field. Length 0 is left out because an empty file is not an
    // error when loaded.
    for (std::size_t length = 1; length < at_hashtree_length; length += 7) {
        emule_cfg_info info = make_info();
        EXPECT_THROW(emule_cfg_file::parse(whole.substr(0, length), info), file_exception) << length;
    }
}

TEST(emule_cfg_file, a_refused_file_leaves_the_information_untouched) {
    temp_folder folder;
    std::string b = fixture();
    // The damage sits in the last section, so all sections before it are read without complaint. A
    // reader that stored values as it went would already have changed the information by then.
    put_u32(b, at_hashtree_count, 2);
    write_whole_file(folder / "bad.cfg", b);
    emule_cfg_info info = make_info();
    // A mark that does not occur in the file: it would be lost or joined by other ranges if the
    // load had any effect.
    info.written_ranges().add_range(range(5, 5));
    try {
        emule_cfg_file(folder / "bad.cfg", file_ex::open_read_write).load(info);
        ADD_FAILURE() << "loaded";
    } catch (const file_exception& e) {
        EXPECT_EQ(e.error_code(), data_error_cfg_format);
    }
    EXPECT_EQ(info.written_ranges(), range_queue(range(5, 5)));
    EXPECT_EQ(info.elapsed_ms(), 0u);
    EXPECT_EQ(info.bcid_count(), 0u);

    // An empty file loads as nothing at all; a missing one cannot be opened.
    write_whole_file(folder / "empty.cfg", "");
    emule_cfg_file(folder / "empty.cfg", file_ex::open_read_write).load(info);
    EXPECT_EQ(info.written_ranges(), range_queue(range(5, 5)));
    try {
        // The constructor itself must throw, with a code other than the one for a malformed file.
        emule_cfg_file(folder / "missing.cfg", file_ex::open_read_write);
        ADD_FAILURE() << "opened";
    } catch (const file_exception& e) {
        EXPECT_EQ(e.error_code(), data_error_cfg_file);
    }
    // Unlike the constructor, this reports a missing file as size 0 and does not throw.
    EXPECT_EQ(emule_cfg_file::read_file_size(folder / "missing.cfg"), 0u);
    EXPECT_EQ(emule_cfg_file::read_file_size(folder / "empty.cfg"), 0u);
}

TEST(emule_cfg_file, only_a_whole_part_hash_set_replaces_the_known_hashes) {
    // A download of exactly one part (part count 2) knows its empty last
    // part from the start; a file naming part 0 alone is not a set to trust.
    const std::string hash0(16, '\x44');
    // The download's size is an exact multiple of the part size, so its hash covers one more part
    // of zero bytes, whose hash is the MD4 of nothing.
    const std::string file_hash = md4_string(hash0 + md4_string(""));
    emule_cfg_info source(emule_part_size, emule_part_size, file_hash);
    emule_cfg_file::image img = emule_cfg_file::build_image(source, 1);
    // The list is set by hand, so the image names part 0 alone; its other fields come from the
    // source.
    img.part_hashes = {{0, hash0}};
    emule_cfg_info partial(emule_part_size, emule_part_size, file_hash);
    emule_cfg_file::apply(emule_cfg_file::parse(emule_cfg_file::serialise(img), partial), partial);
    std::string value;
    EXPECT_FALSE(partial.get_part_hash(0, value));
    // This hash was known before the load, and the incomplete list must not remove it.
    ASSERT_TRUE(partial.get_part_hash(1, value));
    EXPECT_EQ(value, md4_string(""));
    EXPECT_FALSE(partial.is_hash_set_complete());

    // Both hashes together give the file hash when joined and hashed, so now the set is taken
    // over.
    img.part_hashes = {{0, hash0}, {1, md4_string("")}};
    emule_cfg_info whole(emule_part_size, emule_part_size, file_hash);
    emule_cfg_file::apply(emule_cfg_file::parse(emule_cfg_file::serialise(img), whole), whole);
    EXPECT_TRUE(whole.is_hash_set_complete());
    ASSERT_TRUE(whole.get_part_hash(0, value));
    EXPECT_EQ(value, hash0);
}

TEST(emule_cfg_file, a_failed_save_leaves_the_previous_file) {
    temp_folder folder;
    const std::string path = folder / "x.cfg";
    write_whole_file(path, fixture());
    emule_cfg_info info = make_info();
    emule_cfg_file file(path, file_ex::open_read_write);
    file.load(info);
    // Makes the new image differ from the old one, so that comparing the bytes afterwards shows
    // which of them is on disk.
    info.set_elapsed_ms(99);
    // The disk fills after 40 bytes.
    file.set_write_function([](int fd, const void* data, std::size_t count) {
        // A request of up to 40 bytes succeeds. A larger one has its first 40 bytes written and is
        // then reported as failed, as with a full disk.
        return atomic_file_writer::write_all(fd, data, std::min<std::size_t>(count, 40)) && count <= 40;
    });
    EXPECT_THROW(file.save(info), file_exception);
    EXPECT_EQ(read_whole_file(path), fixture());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        names.push_back(entry.path().filename());
    // The folder holds the old file and nothing else: the failed save must also remove whatever it
    // wrote beside it.
    EXPECT_EQ(names, std::vector<std::string>{"x.cfg"});
}

TEST(emule_cfg_file, a_crash_in_the_middle_of_a_save_leaves_the_previous_file) {
    temp_folder folder;
    const std::string path = folder / "x.cfg";
    write_whole_file(path, fixture());
    // The save runs in a child process, so that it can really end in the middle of a write while
    // the parent stays to look at the folder.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The process dies with half of the new image written.
        emule_cfg_info info = make_info();
        emule_cfg_file file(path, file_ex::open_read_write);
        file.load(info);
        info.set_elapsed_ms(5);
        // Ending here with 0 tells the parent that the write was reached; the 1 after save means
        // that save returned without being cut off. _exit runs no destructors, so the child does
        // not clean up the folder that the parent still uses.
        file.set_write_function([](int fd, const void* data, std::size_t count) {
            atomic_file_writer::write_all(fd, data, count / 2);
            ::_exit(0);
            return false;
        });
        file.save(info);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells an ordinary exit from death by a signal, for which the exit status has no meaning.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_whole_file(path), fixture());
    emule_cfg_info info = make_info();
    emule_cfg_file(path, file_ex::open_read_write).load(info);
    expect_fixture_state(info);
}

// Mutated files never crash the reader, fail only with 10009, and never make
// it allocate in proportion to a count: what it allocates stays within a
// small multiple of the file's size (the in-memory record of the smallest
// entry, a resource record of 12 bytes, takes under five times its bytes).
TEST(emule_cfg_file, mutated_files_fail_cleanly_and_allocate_in_proportion_to_the_file) {
    // Two seeds: the fixture, and a download with many entries of every kind.
    std::vector<std::string> seeds = {fixture()};
    {
        emule_cfg_info big = make_info();
        fill_fixture_state(big);
        // Blocks 0, 3 and so on to 75 are 26 entries; block 2 from the fixture state makes 27.
        for (std::uint32_t i = 0; i < 77; i += 3) big.set_bcid(emule_bcid_entry{0, i, std::string(20, char(i))});
        for (int i = 0; i < 40; ++i) {
            big.resource_record().add("peer://" + std::to_string(i), range_queue(range(i * 1000, 500)));
            // Each range is 10 bytes long and the next starts 1000 further on, so they cannot
            // merge and the list keeps 40 separate entries.
            big.on_disk_ranges().add_range(range(12000000 + i * 1000, 10));
        }
        const std::string leaf(20, '\x5a');
        // Takes only whole AICH blocks: 52 of 184320 bytes fit into a part, and the remaining
        // 143360 bytes get no leaf. The leaf set by the fixture state is replaced.
        for (std::uint64_t s = 0; s + aich_block_size <= emule_part_size; s += aich_block_size) {
            big.aich_tree().set_block_hash(s, aich_block_size, reinterpret_cast<const std::uint8_t*>(leaf.data()));
        }
        emule_cfg_file::image img = emule_cfg_file::build_image(big, 1);
        seeds.push_back(emule_cfg_file::serialise(img));
    }
    // Small counts and values at the edges of 16, 31 and 32 bits, which tend to upset length
    // checks. 77 and 3 are the numbers of blocks and parts, each the first index out of range.
    const std::uint32_t interesting[] = {0, 1, 7, 8, 16, 0x7F, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF, 77, 3};
    // The fixed seed lets a failing round be repeated with the same build. Some calls below draw
    // two numbers in their arguments, whose order the language leaves open, so another compiler
    // may produce other files.
    std::mt19937 random(20240601);
    double worst_single = 0;
    double worst_total = 0;
    int refused = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string b = seeds[round % seeds.size()];
        const int mutations = 1 + static_cast<int>(random() % 4);
        // The check for an empty text is needed because a mutation can cut everything away, and
        // the next one would then take a remainder by zero.
        for (int m = 0; m < mutations && !b.empty(); ++m) {
            switch (random() % 5) {
            case 0:
                // The mask lies between 1 and 255, so the byte always changes.
                b[random() % b.size()] ^= static_cast<char>(1 + random() % 255);
                break;
            case 1:
                // With fewer than 4 bytes, size - 3 would be zero or wrap around. Rounding down to
                // a multiple of 4 hits whole fields in the front of the fixture; behind its single
                // filler byte the fields are off that grid, and the next case reaches those with
                // any offset.
                if (b.size() >= 4)
                    put_u32(b, (random() % (b.size() - 3)) & ~std::size_t{3},
                            interesting[random() % std::size(interesting)]);
                break;
            case 2:
                if (b.size() >= 4) put_u32(b, random() % (b.size() - 3), static_cast<std::uint32_t>(random()));
                break;
            case 3:
                // The new size is smaller than the old one and may be 0.
                b.resize(random() % b.size());
                break;
            default: {
                const std::size_t from = random() % b.size();
                // Copies up to 63 bytes of the file to another place in it, which shifts all that
                // follows while the lengths stay as they were.
                b.insert(random() % b.size(), b.substr(from, random() % 64));
            }
            }
        }
        // Created before the counter, so that its own allocations are not measured.
        emule_cfg_info info = make_info();
        std::size_t largest = 0;
        std::size_t total = 0;
        {
            // Counts from here to the end of the block, including what an exception allocates. Its
            // figures have to be read before the block ends, hence the two variables outside.
            allocation_counter counter;
            try {
                emule_cfg_file::apply(emule_cfg_file::parse(b, info), info);
            } catch (const file_exception& e) {
                EXPECT_EQ(e.error_code(), data_error_cfg_format) << e.what();
                ++refused;
            } catch (...) {
                ADD_FAILURE() << "an exception other than file_exception";
            }
            largest = counter.largest();
            total = counter.total();
        }
        // In very small files the fixed costs outweigh the size and would blur the printed ratios.
        // The limits below still apply to them.
        if (b.size() >= 256) {
            const double size = static_cast<double>(b.size());
            worst_single = std::max(worst_single, largest / size);
            worst_total = std::max(worst_total, total / size);
        }
        // The constant parts leave room for costs that do not depend on the size. For 335 bytes
        // the largest request may be 2699 bytes and the sum 76256.
        ASSERT_LE(largest, 5 * b.size() + 1024) << "round " << round;
        ASSERT_LE(total, 32 * b.size() + 65536) << "round " << round;
    }
    // Guards the test itself: if few files were refused, the mutations would hardly be reaching
    // the reader's checks.
    EXPECT_GT(refused, 1000);
    std::printf(
        "files of 256 bytes or more: largest allocation %.2f x the file size, all allocations %.2f x; %d of 4000 "
        "refused\n",
        worst_single, worst_total, refused);
}

}  // namespace
