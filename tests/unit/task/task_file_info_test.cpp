/*
 * Tests task_file_info on links that make_link parses from text: part counts, part status, name
 * cleaning, save and configuration paths, and hashes. Where verified ranges or hashes matter, a
 * fake_data_manager is passed by pointer, which records the questions and answers from its maps;
 * elsewhere the pointer is null. Paths are empty until set_location succeeds, so the path tests
 * call it first. The configuration path test works on real folders, because the answer depends on
 * what is on disk.
 */
#include "task/task_file_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "runtime/block_size.h"
#include "unit/runtime/temp_folder.h"

namespace {

const std::string hash_text = "00112233445566778899AABBCCDDEEFF";

// EXPECT_TRUE and not ASSERT_TRUE, because the fatal form needs a function returning void. After a
// failed parse the test therefore goes on with whatever the link holds.
ed2k_file_link make_link(std::uint64_t size, const std::string& name = "file.bin") {
    ed2k_file_link link;
    EXPECT_TRUE(link.parse("ed2k://|file|" + name + "|" + std::to_string(size) + "|" + hash_text + "|/"));
    return link;
}

// Records what the file information asks and answers from a table.
class fake_data_manager : public task_file_data_manager {
public:
    // Copies aich_hash::size bytes, so root must point to at least that many.
    void set_aich_root(const std::uint8_t* root) override { aich_root.assign(root, aich_hash::size); }
    bool is_range_verified(std::uint64_t start, std::uint64_t end) override {
        asked_ranges.emplace_back(start, end);
        // The presence of the start key decides, not the bool stored under it, and the end is
        // ignored: after verified[0] = true, both 0 to 100 and 0 to 9728000 count as verified.
        return verified.count(start) != 0;
    }
    bool get_part_hash(std::uint32_t index, kademlia_uint128& hash) override {
        // find and not operator[], which would insert an entry for a missing index and so bring
        // hashes.size() nearer to complete_after.
        const auto at = hashes.find(index);
        if (at == hashes.end()) return false;
        hash = at->second;
        return true;
    }
    void set_part_hash(std::uint32_t index, const kademlia_uint128& hash) override {
        ++set_calls;
        hashes[index] = hash;
    }
    // Without the test for zero, an empty map would count as complete, since 0 >= 0.
    bool is_hash_set_complete() override { return complete_after > 0 && hashes.size() >= complete_after; }

    aich_hash aich_root;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> asked_ranges;
    std::map<std::uint64_t, bool> verified;  // by range start
    std::map<std::uint32_t, kademlia_uint128> hashes;
    std::size_t complete_after = 0;  // 0: never complete
    int set_calls = 0;
};

kademlia_uint128 hash_of(std::uint8_t value) { return kademlia_uint128(value); }

TEST(task_file_info, part_counts_at_the_part_boundaries) {
    struct sample {
        std::uint64_t size;
        std::uint32_t parts;       // rounded up
        std::uint32_t ed2k_parts;  // with the empty part at exact multiples
        std::uint32_t part_hashes;
    };
    // The ed2k count of these sizes is size / part size + 1: one byte below a part gives 0 + 1 =
    // 1, a whole part 1 + 1 = 2. Part hashes match that count except below one part, where there
    // are none.
    const sample samples[] = {
        {1, 1, 1, 0},
        {emule_part_size - 1, 1, 1, 0},
        {emule_part_size, 1, 2, 2},
        {emule_part_size + 1, 2, 2, 2},
        {2 * emule_part_size, 2, 3, 3},
        {3 * emule_part_size + 5, 4, 4, 4},
        {ed2k_file_link::max_file_size, 28257, 28257, 28257},
    };
    for (const auto& s : samples) {
        const task_file_info info(make_link(s.size), "", nullptr);
        EXPECT_EQ(info.get_part_count(), s.parts) << s.size;
        EXPECT_EQ(info.get_ed2k_part_count(), s.ed2k_parts) << s.size;
        EXPECT_EQ(info.get_part_hash_count(), s.part_hashes) << s.size;
    }
    // A link that was never parsed has no parts of any kind; the counts are unsigned, so one sum
    // covers all three.
    const task_file_info empty(ed2k_file_link(), "", nullptr);
    EXPECT_EQ(empty.get_part_count() + empty.get_ed2k_part_count() + empty.get_part_hash_count(), 0u);
}

TEST(task_file_info, part_status_asks_one_range_per_ed2k_part) {
    using ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    const std::uint64_t p = emule_part_size;
    const std::pair<std::uint64_t, ranges> samples[] = {
        {p - 1, {{0, p - 1}}},
        // An exact multiple ends with the empty range at the end of the file.
        {p, {{0, p}, {p, p}}},
        {p + 1, {{0, p}, {p, p + 1}}},
        {2 * p, {{0, p}, {p, 2 * p}, {2 * p, 2 * p}}},
    };
    for (const auto& [size, expected] : samples) {
        fake_data_manager data;
        // Only the range starting at 0 is verified, so the first status byte must be 1 and the
        // later ones 0.
        data.verified[0] = true;
        const task_file_info info(make_link(size), "", &data);
        // Five stale values, more than any sample needs: the call has to shrink the vector as well
        // as overwrite it.
        std::vector<std::uint8_t> status = {7, 7, 7, 7, 7};
        info.build_part_status(status);
        EXPECT_EQ(data.asked_ranges, expected) << size;
        ASSERT_EQ(status.size(), expected.size());
        EXPECT_EQ(status[0], 1);
        for (std::size_t i = 1; i < status.size(); ++i) EXPECT_EQ(status[i], 0);
    }
    std::vector<std::uint8_t> untouched = {7};
    task_file_info(make_link(5), "", nullptr).build_part_status(untouched);
    EXPECT_EQ(untouched, std::vector<std::uint8_t>{7});
}

TEST(task_file_info, sanitizer_keeps_names_inside_their_folder) {
    struct sample {
        std::string name;
        bool accepted;
        std::string result;
    };
    // A slash gets the name refused, while a backslash is replaced like the other special
    // characters: five of them and a real x give six. The NUL samples pass their length, as a
    // plain literal would end at the NUL.
    const sample samples[] = {
        {"a:b?c", true, "axbxc"},
        {"<>|*\\x", true, "xxxxxx"},
        {"...", true, "..."},
        {".hidden", true, ".hidden"},
        {"\xC3\xA9t\xC3\xA9 file", true, "\xC3\xA9t\xC3\xA9 file"},
        {"", false, ""},
        {".", false, "."},
        {"..", false, ".."},
        {"../etc", false, "../etc"},
        {"a/b", false, "a/b"},
        {"/", false, "/"},
        {std::string("a\0b", 3), false, std::string("a\0b", 3)},
        {"tab\there", false, "tab\there"},
        {"line\n", false, "line\n"},
        {"del\x7F", false, "del\x7F"},
    };
    for (const auto& s : samples) {
        // The name is edited in place, so each sample works on a copy; a refused name must come
        // back unchanged.
        std::string name = s.name;
        EXPECT_EQ(sanitize_file_name(name), s.accepted) << s.name;
        EXPECT_EQ(name, s.result) << s.name;
    }
}

TEST(task_file_info, location_refuses_what_would_leave_the_folder) {
    // A link naming a path, or carrying a NUL, gives no location.
    for (const std::string name : {"..%2F..%2Fpasswd", "a%00b", "..", "x%2F"}) {
        // The link itself parses; it is set_location that refuses the decoded name, here
        // "../../passwd" for the first one.
        task_file_info info(make_link(5, name), "", nullptr);
        EXPECT_FALSE(info.set_location("/downloads/", "", info.get_file_name())) << name;
        EXPECT_EQ(info.get_full_path(), "") << name;
        EXPECT_EQ(info.get_cfg_path(), "") << name;
    }

    task_file_info info(make_link(5, "name%3F.bin"), "", nullptr);
    ASSERT_TRUE(info.set_location("/downloads", "/cfg", info.get_file_name()));
    // %3F is decoded to a question mark, which the cleaning turns into x.
    EXPECT_EQ(info.get_file_name(), "namex.bin");
    EXPECT_EQ(info.get_full_path(), "/downloads/namex.bin");
    EXPECT_EQ(info.get_temp_path(true), "/downloads/namex.bin.emule.qx");
    EXPECT_EQ(info.get_temp_path(false), "/downloads/namex.bin");

    // A refused location changes nothing.
    EXPECT_FALSE(info.set_location("/other/", "", "a/b"));
    // An empty save folder is refused even with a good name.
    EXPECT_FALSE(info.set_location("", "", "fine.bin"));
    EXPECT_EQ(info.get_full_path(), "/downloads/namex.bin");
    EXPECT_EQ(info.get_cfg_folder(), "/cfg");
}

TEST(task_file_info, long_folders_fail_and_long_names_are_cut) {
    task_file_info info(make_link(5), "", nullptr);
    // Too long a folder fails: no fall-back to the working folder.
    EXPECT_FALSE(info.set_location("/" + std::string(199, 'd'), "", "file.bin"));
    EXPECT_EQ(info.get_full_path(), "");

    // Folder, slash and name together get 197 bytes here: 190 + 1 leaves 6 for the name, so
    // "0123456789" becomes "012345".
    const std::string folder = "/" + std::string(189, 'd');  // 190 bytes
    ASSERT_TRUE(info.set_location(folder, "", "0123456789"));
    EXPECT_EQ(info.get_file_name(), "012345");
    EXPECT_EQ(info.get_full_path(), folder + "/012345");

    // UTF-8 is cut before a character, never inside one.
    ASSERT_TRUE(info.set_location(folder, "", "abcd\xC3\xA9xyz"));
    // The two bytes of the accented letter are the fifth and sixth, so it just fits.
    EXPECT_EQ(info.get_file_name(), "abcd\xC3\xA9");
    ASSERT_TRUE(info.set_location(folder, "", "abcde\xC3\xA9z"));
    // Here the letter would take bytes six and seven, so it is dropped whole and five bytes
    // remain.
    EXPECT_EQ(info.get_file_name(), "abcde");

    // The cut may leave a name that is refused.
    EXPECT_FALSE(info.set_location("/" + std::string(193, 'd'), "", "..abc"));
    // The folder has 196 bytes and the slash makes 197, so nothing is left for the name. One line
    // up two bytes are left, and "..abc" shrinks to "..".
    EXPECT_FALSE(info.set_location("/" + std::string(195, 'd'), "", "abc"));
}

TEST(task_file_info, configuration_path_prefers_an_existing_file_then_the_folder) {
    const temp_folder home;
    const std::string save = home / "save";
    ASSERT_TRUE(std::filesystem::create_directory(save));
    const std::string cfg_name = hash_text + ".cfg";
    task_file_info info(make_link(5), "", nullptr);

    // Without a configuration folder: beside the data.
    ASSERT_TRUE(info.set_location(save, "", "f"));
    EXPECT_EQ(info.get_cfg_path(), save + "/" + cfg_name);

    // A missing configuration folder is made.
    const std::string cfg = home / "cfg";
    ASSERT_TRUE(info.set_location(save, cfg, "f"));
    EXPECT_EQ(info.get_cfg_path(), cfg + "/" + cfg_name);
    EXPECT_TRUE(std::filesystem::is_directory(cfg));

    // A configuration file beside the data stays where it is.
    write_whole_file(save + "/" + cfg_name, "kept");
    // No set_location comes between this and the check above, so the path is worked out from the
    // disk at each call and not stored.
    EXPECT_EQ(info.get_cfg_path(), save + "/" + cfg_name);
    // Left in place, this file would be found first in the cases below and hide whether they fall
    // back to the data folder.
    std::filesystem::remove(save + "/" + cfg_name);

    // A folder that cannot be made (its parent is missing, or a file holds
    // its name) leaves the file beside the data.
    ASSERT_TRUE(info.set_location(save, home / "missing/cfg", "f"));
    EXPECT_EQ(info.get_cfg_path(), save + "/" + cfg_name);
    // Only the last folder of the path may be made, never its parents.
    EXPECT_FALSE(std::filesystem::exists(home / "missing"));
    write_whole_file(home / "plain", "x");
    // The save folder ends in a slash this time, and the expected path still has just one.
    ASSERT_TRUE(info.set_location(save + "/", home / "plain", "f"));
    EXPECT_EQ(info.get_cfg_path(), save + "/" + cfg_name);
}

TEST(task_file_info, part_hashes_go_through_the_data_manager) {
    fake_data_manager data;
    // One byte more than a part makes two parts, so two stored hashes complete the set.
    data.complete_after = 2;
    task_file_info info(make_link(emule_part_size + 1), "", &data);
    ASSERT_EQ(info.get_part_hash_count(), 2u);

    // Wrong lengths are refused before the data manager sees anything.
    EXPECT_FALSE(info.set_part_hash_string(std::string(31, 'h')));
    EXPECT_FALSE(info.set_part_hash_string(std::string(33, 'h')));
    EXPECT_FALSE(info.set_part_hashes({hash_of(1)}));
    EXPECT_EQ(data.set_calls, 0);

    EXPECT_TRUE(info.set_part_hash_string(hash_of(1).to_string() + hash_of(2).to_string()));
    EXPECT_EQ(info.get_part_hashes(), hash_of(1).to_string() + hash_of(2).to_string());
    EXPECT_TRUE(info.is_hash_set_complete());
    // A complete set is not replaced.
    EXPECT_TRUE(info.set_part_hashes({hash_of(8), hash_of(9)}));
    EXPECT_EQ(data.set_calls, 2);

    // A new manager is needed, because the first one is complete and takes no more hashes.
    fake_data_manager fresh;
    fresh.complete_after = 2;
    task_file_info other(make_link(emule_part_size + 1), "", &fresh);
    EXPECT_TRUE(other.set_part_hashes({hash_of(8), hash_of(9)}));
    EXPECT_EQ(other.get_part_hash_list(), (std::vector<kademlia_uint128>{hash_of(8), hash_of(9)}));

    // An index the data manager lacks is skipped.
    fresh.hashes.erase(0);
    // With index 0 gone the text starts with the hash of part 1, so a position in it no longer
    // gives the part index.
    EXPECT_EQ(other.get_part_hashes(), hash_of(9).to_string());

    const std::uint8_t root[20] = {1, 2, 3};
    other.set_aich_hash(root);
    EXPECT_EQ(fresh.aich_root, other.get_aich_hash());
    EXPECT_FALSE(fresh.aich_root.is_zero());
}

TEST(task_file_info, completion_and_link) {
    fake_data_manager data;
    task_file_info info(make_link(100), "", &data);
    EXPECT_EQ(info.get_upload_class(), 9u);
    EXPECT_FALSE(info.is_range_complete(0, 100));
    // The same question now gets another answer, so the result is asked for each time and not
    // remembered.
    data.verified[0] = true;
    EXPECT_TRUE(info.is_range_complete(0, 100));
    // The fourth argument makes the range complete without a data manager; when it is left out, a
    // null manager means not complete.
    EXPECT_TRUE(task_file_info(make_link(100), "", nullptr, true).is_range_complete(0, 100));
    EXPECT_FALSE(task_file_info(make_link(100), "", nullptr).is_range_complete(0, 100));

    ed2k_file_link source;
    // 19456000 is 2 x 9728000, an exact multiple, hence three part hashes. The final B keeps the
    // base32 AICH root from being all zero.
    ASSERT_TRUE(source.parse("ed2k://|file|x.bin|19456000|" + hash_text + "|h=" + std::string(31, 'A') + "B|p=" +
                             std::string(32, '1') + ":" + std::string(32, '2') + ":" + std::string(32, '3') + "|/"));
    task_file_info from_link(source, "", nullptr);
    ed2k_file_link out;
    from_link.to_ed2k_file_link(out);
    EXPECT_EQ(out.get_file_name(), "x.bin");
    EXPECT_EQ(out.get_file_size(), 19456000u);
    EXPECT_EQ(out.get_file_hash(), source.get_file_hash());
    EXPECT_EQ(out.get_aich_hash(), source.get_aich_hash());
    EXPECT_EQ(out.get_part_hashes(), source.get_part_hashes());
}

}  // namespace
