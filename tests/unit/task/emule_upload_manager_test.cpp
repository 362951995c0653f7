/*
 * Checks how the upload manager reads, filters, saves and edits its list of shared files. The
 * tests build the expected bytes themselves and compare them with the file on disk: a four-byte
 * length, then entries of five length-prefixed strings. The first fixture calls the static load
 * and save functions on a list in a temporary folder; the second points the data folder there
 * through KP_DATA_DIR and runs whole managers from init to uninit. Entries that pass go to a map
 * ordered by file hash, and entries whose files are gone go to a second map.
 */
#include "task/emule_upload_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "plugin/module_utility.h"
#include "task/ed2k_file_link.h"
#include "task/emule_task.h"
#include "task/task_file_info.h"
#include "tests/unit/task/null_task.h"

namespace {

namespace fs = std::filesystem;

// The list bytes written by hand, independently of the manager's encoder.
void put_u16(std::string& out, std::size_t v) {
    // Low byte first: 10240 is 0x2800 and becomes 00 28. Anything above 65535 would lose its high
    // bits.
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put_string(std::string& out, const std::string& s) {
    // The prefix counts bytes without a terminator, so an empty string is just two zero bytes.
    put_u16(out, s.size());
    out += s;
}
// The length is passed apart from the body so that a test can write one that does not match.
std::string with_length(const std::string& body, std::uint32_t length) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    return out + body;
}

std::string hex_hash(int n) {
    // 32 digits and the terminator. The number sits in the last digits, so a larger n gives a
    // later key: 10 becomes 31 zeros and an A.
    char text[33];
    std::snprintf(text, sizeof(text), "%032X", n);
    return text;
}

// A finished download as the upload manager sees it: its file information.
class finished_task : public null_task {
public:
    finished_task(const std::string& link_text, const std::string& save, const std::string& cfg,
                  const std::string& name)
        : null_task(), _info(parse(link_text), cfg, nullptr, true) {
        _info.set_location(save, cfg, name);
    }
    bool is_kind_supported(std::uint32_t) override { return false; }
    std::uint32_t get_state() override { return state_complete; }
    task_file_info* get_file_info() override { return &_info; }

private:
    static ed2k_file_link parse(const std::string& text) {
        ed2k_file_link link;
        // A bad link only marks the test as failed; construction goes on with whatever parse left.
        EXPECT_TRUE(link.parse(text));
        return link;
    }
    task_file_info _info;
};

class upload_list_test : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep programs running at the same time out of each other's
        // folders.
        _root = fs::temp_directory_path() / ("upload_list_test_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(_root);
        fs::create_directories(_root / "save");
        fs::create_directories(_root / "cfg");
        // create_directories leaves the mode to the umask, so it is set explicitly afterwards.
        fs::create_directories(_root / "data");
        ::chmod((_root / "data").c_str(), 0700);
        _list = (_root / "data" / "emule_upload_list.dat").string();
    }
    void TearDown() override { fs::remove_all(_root); }

    // One entry whose data and configuration files exist when `files`.
    std::string entry(int n, bool files = true, const std::string& name_override = {}) {
        const std::string name = name_override.empty() ? "file" + std::to_string(n) + ".bin" : name_override;
        const std::string link = "ed2k://|file|" + name + "|1000|" + hex_hash(n) + "|/";
        if (files) {
            // One byte is enough although the link says 1000: entries made this way load as
            // shared, so their size is not held against them. Calling entry() again rewrites the
            // same files and returns the same bytes, which lets tests rebuild the expected text.
            std::ofstream(_root / "save" / name) << "x";
            std::ofstream(_root / "cfg" / (hex_hash(n) + ".cfg")) << "x";
        }
        std::string out;
        put_string(out, link);
        put_string(out, "");
        put_string(out, (_root / "save").string());
        put_string(out, (_root / "cfg").string());
        put_string(out, name);
        return out;
    }
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a load opens it.
    void write_list(const std::string& bytes) { std::ofstream(_list, std::ios::binary) << bytes; }
    std::string read_list() {
        std::ifstream in(_list, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::size_t load(emule_upload_manager::file_map& shared, emule_upload_manager::file_map& dropped) {
        return emule_upload_manager::load_list_file(_list, true, shared, dropped);
    }

    fs::path _root;
    std::string _list;
};

TEST_F(upload_list_test, written_list_reads_back_with_exact_bytes) {
    const std::string body = entry(2) + entry(1);
    write_list(with_length(body, static_cast<std::uint32_t>(body.size())));
    emule_upload_manager::file_map shared, dropped;
    ASSERT_EQ(load(shared, dropped), 2u);
    EXPECT_TRUE(dropped.empty());
    // Saved in key order: entry 1's hash sorts before entry 2's.
    ASSERT_TRUE(emule_upload_manager::save_list_file(_list, shared));
    const std::string sorted = entry(1) + entry(2);
    EXPECT_EQ(read_list(), with_length(sorted, static_cast<std::uint32_t>(sorted.size())));
    struct stat info {};
    ASSERT_EQ(::stat(_list.c_str(), &info), 0);
    // Saving has to end with owner-only access, whatever mode write_list gave the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto& first = shared.begin()->second;
    EXPECT_EQ(first.file_name, "file1.bin");
    EXPECT_TRUE(first.enabled);
    EXPECT_FALSE(first.failed);
}

TEST_F(upload_list_test, bad_input_keeps_what_came_before) {
    struct bad_case {
        const char* what;
        std::string bytes;
        std::size_t shared;
        std::size_t dropped;
    };
    const std::string good = entry(1) + entry(2);
    // Entry 3 has its files, so a reader that went on past the break would share it and the count
    // would be 3.
    const std::string third = entry(3);
    std::string oversized;
    put_u16(oversized, 10240);
    oversized += std::string(10240, 'a');
    std::string bad_link;
    put_string(bad_link, "ed2k://|file|broken|notasize|" + hex_hash(9) + "|/");
    put_string(bad_link, "");
    put_string(bad_link, (_root / "save").string());
    put_string(bad_link, (_root / "cfg").string());
    put_string(bad_link, "broken");
    std::string nameless;
    // The link itself parses and carries a name, so only the empty stored name below can rule the
    // entry out.
    put_string(nameless, "ed2k://|file|n|1000|" + hex_hash(6) + "|/");
    put_string(nameless, "");
    put_string(nameless, (_root / "save").string());
    put_string(nameless, (_root / "cfg").string());
    put_string(nameless, "");
    // The last string announces the 9 bytes of "file3.bin", but only 6 follow.
    const std::string cases_body = good + third.substr(0, third.size() - 3);
    // The two numbers are the expected sizes of the shared and dropped maps. Damage to the framing
    // ends the reading and keeps the entries before it; a bad link or an empty name skips just
    // that entry, so entry 2 behind it still loads, and the skipped one is not counted as dropped.
    // A length beyond the end of the file is no error: reading ends with the bytes there are.
    const bad_case cases[] = {
        {"truncated entry", with_length(cases_body, static_cast<std::uint32_t>(cases_body.size())), 2, 0},
        {"huge length", with_length(good, 0xFFFFFFF0u), 2, 0},
        {"length shorter than the entries", with_length(good + third, static_cast<std::uint32_t>(good.size())), 2, 0},
        {"string of 10240 bytes", with_length(good + oversized + third, 0xFFFFFFFFu), 2, 0},
        {"unparsable link", with_length(entry(1) + bad_link + entry(2), 0xFFFFFFFFu), 2, 0},
        {"empty file name", with_length(entry(1) + nameless + entry(2), 0xFFFFFFFFu), 2, 0},
        {"missing files", with_length(entry(1) + entry(7, false), 0xFFFFFFFFu), 1, 1},
        {"length field cut", std::string("\x05\x00", 2), 0, 0},
        {"zero length", with_length(good, 0), 0, 0},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_list(c.bytes);
        emule_upload_manager::file_map shared, dropped;
        EXPECT_EQ(load(shared, dropped), c.shared);
        EXPECT_EQ(dropped.size(), c.dropped);
    }
}

TEST_F(upload_list_test, foreign_or_linked_list_is_not_read) {
    const std::string body = entry(1);
    write_list(with_length(body, static_cast<std::uint32_t>(body.size())));
    emule_upload_manager::file_map shared, dropped;
    // The same bytes load here first, so the refusals below can only come from where the file is
    // or who owns it.
    ASSERT_EQ(load(shared, dropped), 1u);

    // A list that is a link to another file.
    const std::string target = (_root / "elsewhere.dat").string();
    fs::rename(_list, target);
    fs::create_symlink(target, _list);
    // `shared` still holds the entry of the first load; the result of 0 speaks for this call
    // alone.
    EXPECT_EQ(load(shared, dropped), 0u);
    fs::remove(_list);
    fs::rename(target, _list);

    // Giving a file to another user needs root, so other users skip this part.
    if (::geteuid() == 0) {
        // Another user's file, then another user's folder.
        ASSERT_EQ(::chown(_list.c_str(), 12345, 12345), 0);
        EXPECT_EQ(load(shared, dropped), 0u);
        ASSERT_EQ(::chown(_list.c_str(), 0, 0), 0);
        ASSERT_EQ(::chown((_root / "data").c_str(), 12345, 12345), 0);
        EXPECT_EQ(load(shared, dropped), 0u);
        ASSERT_EQ(::chown((_root / "data").c_str(), 0, 0), 0);
        // With both owners restored the list loads again, which ties the refusals to ownership.
        EXPECT_EQ(load(shared, dropped), 1u);
    }
}

class upload_manager_test : public upload_list_test {
protected:
    void SetUp() override {
        // The base comes first because it sets _root, and the variable must be in place before the
        // list path is asked for. Nothing here creates the "common" folder, and a stream creates
        // none, so write_list relies on get_list_path for it.
        upload_list_test::SetUp();
        ::setenv("KP_DATA_DIR", (_root / "common").c_str(), 1);
        _list = emule_upload_manager::get_list_path();
    }
    // The variable is cleared so that later tests in this process do not point at a deleted
    // folder.
    void TearDown() override {
        ::unsetenv("KP_DATA_DIR");
        upload_list_test::TearDown();
    }
};

TEST_F(upload_manager_test, init_keeps_first_200_in_key_order_and_rewrites) {
    std::string body;
    // Written from 201 down, so keeping the first 200 as read would leave 201 to 2. Key order has
    // to leave 1 to 200, and entry 500 drops out for its missing files.
    for (int n = 201; n >= 1; --n) body += entry(n);
    body += entry(500, false);
    write_list(with_length(body, static_cast<std::uint32_t>(body.size())));
    struct stat info {};
    ASSERT_EQ(::stat(get_data_folder(false).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    emule_upload_manager manager;
    manager.init();
    ASSERT_EQ(manager.get_shared_files().size(), 200u);
    std::string expected;
    for (int n = 1; n <= 200; ++n) expected += entry(n);
    // Read before uninit: init itself must already have written the shortened list.
    EXPECT_EQ(read_list(), with_length(expected, static_cast<std::uint32_t>(expected.size())));
    manager.uninit();
    EXPECT_TRUE(manager.get_shared_files().empty());
}

TEST_F(upload_manager_test, list_beside_the_executable_is_moved_in) {
    // A folder of the test's own stands for the executable's: the real one
    // is shared with every test program running beside this one.
    const fs::path exe_dir = _root / "exe";
    fs::create_directories(exe_dir);
    const std::string exe_folder = exe_dir.string() + "/";
    const std::string old_path = exe_folder + "emule_upload_list.dat";
    const std::string body = entry(3);
    std::ofstream(old_path, std::ios::binary) << with_length(body, static_cast<std::uint32_t>(body.size()));
    emule_upload_manager::file_map shared, dropped;
    // Nothing has been written to _list yet; the load must find the old file, take its entry and
    // leave the same bytes at the new place.
    EXPECT_EQ(emule_upload_manager::load_list(shared, dropped, exe_folder), 1u);
    EXPECT_FALSE(fs::exists(old_path));
    EXPECT_EQ(read_list(), with_length(body, static_cast<std::uint32_t>(body.size())));
}

TEST_F(upload_manager_test, enable_remove_and_failed_entries) {
    const std::string body = entry(1) + entry(2);
    write_list(with_length(body, static_cast<std::uint32_t>(body.size())));
    emule_upload_manager manager;
    manager.init();
    // A copy, since remove_file erases the map entry that holds this key.
    const std::string key1 = manager.get_shared_files().begin()->first;
    EXPECT_TRUE(manager.is_file_shared(key1));
    manager.set_file_enabled(key1, false);
    // Disabling keeps the entry in the map but stops it from being shared or given an upload task.
    // An unknown key is refused the same way.
    EXPECT_FALSE(manager.is_file_shared(key1));
    EXPECT_FALSE(manager.create_upload_task(key1));
    EXPECT_FALSE(manager.create_upload_task(std::string(16, '\x7f')));
    manager.set_file_enabled(key1, true);

    manager.remove_file(key1);
    EXPECT_EQ(manager.get_shared_files().size(), 1u);
    const std::string rest = entry(2);
    EXPECT_EQ(read_list(), with_length(rest, static_cast<std::uint32_t>(rest.size())));
    manager.uninit();

    // Removing while not started edits the file itself.
    const std::string key2 = std::string(16, '\0').replace(15, 1, 1, '\x02');
    emule_upload_manager idle;
    idle.remove_file(key2);
    // Removing the last entry leaves a file of four zero bytes, not a missing one.
    EXPECT_EQ(read_list(), with_length("", 0));
}

TEST_F(upload_manager_test, a_completed_download_is_shared_once_it_stops) {
    emule_upload_manager manager;
    manager.init();
    // Called only for the files it creates; the list stays unwritten.
    entry(8);
    const std::string link = "ed2k://|file|file8.bin|1000|" + hex_hash(8) + "|/";
    finished_task task(link, (_root / "save").string(), (_root / "cfg").string(), "file8.bin");
    ASSERT_TRUE(manager.add_completed_file(&task));
    EXPECT_EQ(manager.get_completed_files().size(), 1u);
    EXPECT_TRUE(manager.get_shared_files().empty());
    // While the download is only completed, nothing reaches the disk; stopping it moves it to the
    // shared files and saves the list at once.
    EXPECT_FALSE(std::filesystem::exists(_list));

    ASSERT_TRUE(manager.add_stopped_task(&task));
    EXPECT_TRUE(manager.get_completed_files().empty());
    ASSERT_EQ(manager.get_shared_files().size(), 1u);
    const std::string expected = entry(8);
    EXPECT_EQ(read_list(), with_length(expected, static_cast<std::uint32_t>(expected.size())));
    manager.uninit();
}

}  // namespace
