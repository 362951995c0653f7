/*
 * Drives the file manager through resuming, finished and new downloads against real files in
 * temporary folders, and checks the 28-byte trailer stored at the end of a temporary file. Reading
 * and writing of download data, the host's file creation and the volume lookup are played by fakes
 * that log their calls as strings. A new download therefore runs in two steps: open() asks for the
 * file, then the test writes it and reports the result through on_creation_complete. Expectations
 * compare those logs, the published events and the bytes left on disk.
 */
#include "emule/emule_data_manager/emule_file_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emule/emule_data_manager/emule_cfg_info.h"
#include "emule/emule_data_manager/emule_data_event_publisher.h"
#include "platform/win32/win32_error.h"
#include "runtime/block_size.h"
#include "runtime/file_exception.h"
#include "runtime/file_utility.h"
#include "tests/unit/emule/emule_data_manager/data_manager_test_support.h"
#include "tests/unit/runtime/temp_folder.h"

namespace {

// Sixteen raw bytes, each one different, so a reordered or shifted hash shows up in the trailer
// dumps.
const std::string hash_bytes = unhex("000102030405060708090a0b0c0d0e0f");

// A file manager whose creation and volume lookup the test plays.
class test_file_manager : public emule_file_manager {
public:
    using emule_file_manager::emule_file_manager;
    std::vector<std::string> creations;
    // A nonzero value makes post_creation throw before it logs anything, which plays a creation
    // that cannot even be started.
    std::uint32_t creation_throws = 0;
    std::string volume = "ext4";

protected:
    // Logs the request without making a file. Tests that go on to on_creation_complete must first
    // write the temporary file themselves.
    void post_creation(std::uint64_t size, const std::string& path) override {
        if (creation_throws != 0) throw file_exception("createfile error", creation_throws);
        creations.push_back(std::to_string(size) + " " + path);
    }
    void cancel_creation() override { creations.push_back("cancelled"); }
    bool get_volume_file_system(const std::string&, std::string& name) const override {
        // With no volume name set the lookup itself fails, which is different from finding a file
        // system of another kind.
        if (volume.empty()) return false;
        name = volume;
        return true;
    }
};

struct file_setup {
    explicit file_setup(std::uint64_t size, int mode, const std::string& name = "movie.avi")
        : info(size, emule_part_size, hash_bytes) {
        // One recorder listens on both channels, so its single list keeps ordinary and inner
        // events in the order they were published.
        publisher.add_listener(&recorder);
        publisher.add_inner_listener(&recorder);
        const std::string final_path = folder / name;
        manager =
            std::make_unique<test_file_manager>(final_path, final_path + ".emule.qx", &io, &publisher, &info, mode);
    }
    temp_folder folder;
    emule_cfg_info info;
    emule_data_event_publisher publisher;
    event_recorder recorder;
    fake_data_file_io io;
    // Declared last so that it is destroyed first: the manager was given raw pointers to io,
    // publisher and info, which must outlive it.
    std::unique_ptr<test_file_manager> manager;
};

TEST(temp_file_trailer, the_28_bytes_and_where_they_go) {
    temp_file_trailer trailer;
    trailer.file_size = 0x0102030405060708;
    trailer.file_hash = hash_bytes;
    // The size comes first, low byte first, then the hash, then a 4-byte 24 (0x18), which is the
    // length of the two fields before it: 8 + 16.
    EXPECT_EQ(lower_hex(trailer.to_bytes()),
              "0807060504030201"
              "000102030405060708090a0b0c0d0e0f"
              "18000000");

    // A download of 0 bytes has a 4096-byte file: the trailer sits at 4068.
    temp_folder folder;
    const std::string path = folder / "empty.emule.qx";
    // The size is rounded up to whole 4096-byte blocks and one more block is added for the
    // trailer, so even 0 bytes need 4096. The trailer then starts at 4096 - 28 = 4068.
    EXPECT_EQ(temp_file_preallocation_size(0), 4096u);
    write_whole_file(path, std::string(4096, '\0'));
    trailer.file_size = 0;
    trailer.write_to_file(path);
    const std::string content = read_whole_file(path);
    ASSERT_EQ(content.size(), 4096u);
    EXPECT_EQ(lower_hex(content.substr(4068)),
              "0000000000000000"
              "000102030405060708090a0b0c0d0e0f"
              "18000000");
    // Writing the trailer must leave the bytes in front of it untouched.
    EXPECT_EQ(content.substr(0, 4068), std::string(4068, '\0'));
    temp_file_trailer read_back;
    ASSERT_TRUE(read_back.read_from_file(path));
    EXPECT_EQ(read_back.file_size, 0u);
    EXPECT_EQ(read_back.file_hash, hash_bytes);
}

TEST(temp_file_trailer, a_trailer_is_read_only_when_it_fits_its_file) {
    temp_folder folder;
    struct row {
        const char* name;
        std::string content;
        bool readable;
    };
    // A valid trailer for 1000 bytes (0x03e8), so a file that carries it needs at least 1000 + 28
    // = 1028 bytes.
    const std::string good = unhex(
        "e803000000000000"
        "000102030405060708090a0b0c0d0e0f"
        "18000000");
    // The 999-byte row ends one byte short, at 1027. In the last row, adding 28 to 2^64 - 1 in 64
    // bits would wrap to 27 and seem to fit a 5028-byte file, so the fit check must not rely on
    // that sum.
    const row rows[] = {
        {"a 28-byte file", good, false},
        {"1000 bytes before it", std::string(1000, 'x') + good, true},
        {"999 bytes before it", std::string(999, 'x') + good, false},
        {"last field not 24", std::string(1000, 'x') + good.substr(0, 24) + unhex("19000000"), false},
        {"a size of 2^64 - 1", std::string(5000, 'x') + unhex("ffffffffffffffff") + good.substr(8), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = folder / "t.emule.qx";
        write_whole_file(path, r.content);
        temp_file_trailer trailer;
        EXPECT_EQ(trailer.read_from_file(path), r.readable);
        if (r.readable) {
            EXPECT_EQ(trailer.file_size, 1000u);
        }
    }
    temp_file_trailer trailer;
    EXPECT_FALSE(trailer.read_from_file(folder / "missing"));
    EXPECT_FALSE(trailer.read_from_file(""));
    // Writing leaves a file of 28 bytes or fewer alone.
    write_whole_file(folder / "short", "abc");
    trailer.write_to_file(folder / "short");
    EXPECT_EQ(read_whole_file(folder / "short"), "abc");
}

TEST(emule_file_manager, resuming_resizes_a_wrong_length_file_and_restores_its_trailer) {
    file_setup s(10000, emule_file_manager::mode_resume);
    // Ranges already on disk are handed to the I/O object when the file opens; they come back as
    // [0+4096] in the logged call below.
    s.info.on_disk_ranges().add_range(range(0, 4096));
    write_whole_file(s.manager->temp_path(), std::string(5000, 'd'));
    ASSERT_TRUE(s.manager->open());
    EXPECT_EQ(s.manager->state(), emule_file_manager::state_temp_open);
    const std::string content = read_whole_file(s.manager->temp_path());
    ASSERT_EQ(content.size(), 16384u);  // roundup(10000) + 4096
    // The file grows in place: the 5000 bytes already downloaded survive the resize.
    EXPECT_EQ(content.substr(0, 5000), std::string(5000, 'd'));
    // 16384 - 28 = 16356, and 0x2710 is 10000. The old file had no trailer, so this one was built
    // from info.
    EXPECT_EQ(lower_hex(content.substr(16356)),
              "1027000000000000"
              "000102030405060708090a0b0c0d0e0f"
              "18000000");
    // In these logs the closing digits are 10 when the temporary file is opened and 01 when the
    // final file is.
    EXPECT_EQ(s.io.calls, std::vector<std::string>{"open 10000 " + s.manager->temp_path() + " [0+4096] 10"});
    EXPECT_TRUE(s.manager->is_file_present());
}

TEST(emule_file_manager, missing_files_fail_with_their_codes) {
    file_setup resume(10000, emule_file_manager::mode_resume);
    EXPECT_FALSE(resume.manager->open());
    EXPECT_EQ(resume.manager->state(), emule_file_manager::state_closed);
    EXPECT_EQ(resume.recorder.events, std::vector<std::string>{"inner error 10001"});

    file_setup finished(10000, emule_file_manager::mode_finished);
    EXPECT_FALSE(finished.manager->open());
    EXPECT_EQ(finished.recorder.events, std::vector<std::string>{"inner error 10013"});
    EXPECT_FALSE(finished.manager->is_file_present());
    // A failed open is not final: once the file exists, the same manager opens it on a second
    // call.
    write_whole_file(finished.manager->final_path(), std::string(10000, 'f'));
    EXPECT_TRUE(finished.manager->open());
    EXPECT_EQ(finished.manager->state(), emule_file_manager::state_final_open);
    EXPECT_EQ(finished.io.calls.back(), "open 10000 " + finished.manager->final_path() + " [] 01");
}

TEST(emule_file_manager, a_new_download_avoids_an_existing_name_and_keeps_its_ids) {
    file_setup s(600000, emule_file_manager::mode_new);
    // The existing file takes the wanted name, so both the final and the temporary path must move
    // on to movie(1).avi, while file_name() keeps the name first asked for.
    write_whole_file(s.folder / "movie.avi", "someone else's file");
    // Ids learnt before the first write, and stale ranges.
    const std::string cid(20, '\x42');
    s.info.add_cid(emule_cid_entry{0, cid});
    ASSERT_TRUE(s.info.set_bcid_list(cid, std::string(60, 'a')));
    // A new download starts with an empty file, so written ranges left from before must be dropped
    // by open(), whereas the ids describe the content and stay valid.
    s.info.written_ranges().add_range(range(0, 10));

    ASSERT_TRUE(s.manager->open());
    EXPECT_EQ(s.manager->final_path(), s.folder / "movie(1).avi");
    EXPECT_EQ(s.manager->temp_path(), s.folder / "movie(1).avi.emule.qx");
    EXPECT_EQ(s.manager->file_name(), "movie.avi");
    EXPECT_EQ(s.recorder.events, std::vector<std::string>{"name_changed " + s.folder.path() + " movie(1).avi"});
    // 600000 bytes round up to 147 blocks of 4096, or 602112; the trailer block makes 606208.
    EXPECT_EQ(s.manager->creations, std::vector<std::string>{"606208 " + s.manager->temp_path()});
    // The I/O object is opened without a path here, because the host has not made the file yet.
    // The path follows with the reopen after creation completes.
    EXPECT_EQ(s.io.calls, std::vector<std::string>{"open_created 600000"});
    EXPECT_TRUE(s.info.written_ranges().empty());
    std::string out;
    EXPECT_TRUE(s.info.get_claimed_bcid(1, out));
    EXPECT_TRUE(s.info.get_cid(out));

    // The host made the file: the trailer goes on, the path is attached.
    write_whole_file(s.manager->temp_path(), std::string(606208, '\0'));
    s.manager->on_creation_complete(0);
    // 0x0927c0 is 600000, the download's size and not the 606208 bytes of the file.
    EXPECT_EQ(lower_hex(read_whole_file(s.manager->temp_path()).substr(606208 - 28)),
              "c027090000000000"
              "000102030405060708090a0b0c0d0e0f"
              "18000000");
    EXPECT_EQ(s.io.calls.back(), "reopen " + s.manager->temp_path() + " [] 10");
    EXPECT_EQ(s.recorder.events.back(), "file_ready");
}

TEST(emule_file_manager, a_new_download_creates_its_folder_one_level_deep) {
    temp_folder folder;
    emule_cfg_info info(100, emule_part_size, hash_bytes);
    emule_data_event_publisher publisher;
    event_recorder recorder;
    // Listens for inner events only, so a name change or a ready event sent on the other channel
    // would not appear in the list below.
    publisher.add_inner_listener(&recorder);
    fake_data_file_io io;
    test_file_manager one_level(folder / "new/x", folder / "new/x.emule.qx", &io, &publisher, &info,
                                emule_file_manager::mode_new);
    EXPECT_TRUE(one_level.open());
    // Both a and a/b are missing, and only the last folder of a path is created, so this open
    // fails with 10000.
    test_file_manager two_levels(folder / "a/b/x", folder / "a/b/x.emule.qx", &io, &publisher, &info,
                                 emule_file_manager::mode_new);
    EXPECT_FALSE(two_levels.open());
    EXPECT_EQ(recorder.events, std::vector<std::string>{"inner error 10000"});
}

TEST(emule_file_manager, creation_failures_are_classified_by_error_and_volume) {
    struct row {
        const char* name;
        std::uint64_t size;
        std::uint32_t error;
        bool at_start;
        const char* volume;
        std::uint32_t code;
    };
    const std::uint64_t four_gib = std::uint64_t{4} << 30;
    // Disk full is reported as a file-size limit only where volume and size fit: 4 GiB - 4096 plus
    // the trailer block is exactly 4 GiB, too much for FAT32, while 1 MiB there stays a plain
    // 10003. An unknown volume also falls back to 10003.
    const row rows[] = {
        {"disk full on FAT32, 4 GiB", four_gib - 4096, ERROR_DISK_FULL, false, "FAT32", 10010},
        {"disk full on FAT32, smaller", 1 << 20, ERROR_DISK_FULL, false, "FAT32", 10003},
        {"disk full on FAT16, above 65535", 70000, ERROR_DISK_FULL, false, "FAT16", 10011},
        {"disk full elsewhere", four_gib, ERROR_DISK_FULL, false, "NTFS", 10003},
        {"disk not ready", 100, ERROR_NOT_READY, false, "FAT32", 10003},
        {"volume unknown", four_gib, ERROR_DISK_FULL, false, "", 10003},
        {"access denied", 100, ERROR_ACCESS_DENIED, false, "NTFS", 10002},
        {"disk full at the start", four_gib, ERROR_DISK_FULL, true, "FAT32", 10010},
        {"error 26 at the start", 100, 26, true, "NTFS", 10004},
        {"other error at the start", 100, ERROR_ACCESS_DENIED, true, "NTFS", 10002},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        file_setup s(r.size, emule_file_manager::mode_new);
        s.manager->volume = r.volume;
        if (r.at_start) {
            // The error can arrive in two ways: thrown while open() asks for the file, or reported
            // later to on_creation_complete. Disk full on FAT32 and access denied give the same
            // code by both.
            s.manager->creation_throws = r.error;
            EXPECT_FALSE(s.manager->open());
            // The cancel runs even though the request threw; the request itself left no entry.
            EXPECT_EQ(s.manager->creations, std::vector<std::string>{"cancelled"});
        } else {
            ASSERT_TRUE(s.manager->open());
            // Stands for what the host wrote before failing; the manager must remove it.
            write_whole_file(s.manager->temp_path(), "partial");
            s.manager->on_creation_complete(r.error);
            EXPECT_FALSE(is_file_exist(s.manager->temp_path()));
        }
        EXPECT_EQ(s.manager->state(), emule_file_manager::state_closed);
        EXPECT_EQ(s.recorder.events.back(), "inner error " + std::to_string(r.code));
    }
}

TEST(emule_file_manager, the_finish_moves_the_file_to_its_name_cut_to_size) {
    file_setup s(10000, emule_file_manager::mode_resume);
    // These 14288 bytes are more than the download holds, so the finish has to cut the file to
    // 10000 and lose the tail with its trailer.
    write_whole_file(s.manager->temp_path(), std::string(10000, 'v') + std::string(4288, '\0'));
    ASSERT_TRUE(s.manager->open());
    // Added after open(), so these ranges can reach the I/O object only with the reopen, logged as
    // [0+10000].
    s.info.on_disk_ranges().add_range(range(0, 10000));
    s.info.verified_ranges().add_range(range(0, 10000));
    EXPECT_TRUE(s.manager->is_all_verified());
    s.manager->move_to_final(0, 1);
    EXPECT_EQ(s.manager->state(), emule_file_manager::state_final_open);
    EXPECT_EQ(read_whole_file(s.manager->final_path()), std::string(10000, 'v'));
    EXPECT_FALSE(is_file_exist(s.manager->temp_path()));
    EXPECT_EQ(s.io.calls.size(), 3u);
    // The temporary file is closed before the final one is attached; the first of the three calls
    // was the open.
    EXPECT_EQ(s.io.calls[1], "close");
    EXPECT_EQ(s.io.calls[2], "reopen " + s.manager->final_path() + " [0+10000] 01");
}

TEST(emule_file_manager, downloads_started_together_into_one_folder_claim_one_name) {
    // Each round, eight new downloads of one file start at once, as separate
    // gets given one output folder do. Exactly one may claim the temporary
    // file; the others fail "in use" and leave no second copy beside it.
    constexpr int downloads = 8;
    // A race may not show in one try, so the start is repeated, each time in a fresh folder.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        temp_folder folder;
        struct one {
            emule_cfg_info info{100, emule_part_size, hash_bytes};
            emule_data_event_publisher publisher;
            event_recorder recorder;
            fake_data_file_io io;
            std::unique_ptr<test_file_manager> manager;
            bool opened = false;
        };
        // Built at full size and never grown, so the pointers each manager holds into its own
        // element stay valid.
        std::vector<one> all(downloads);
        for (auto& d : all) {
            d.publisher.add_inner_listener(&d.recorder);
            d.publisher.add_listener(&d.recorder);
            d.manager = std::make_unique<test_file_manager>(folder / "movie.avi", folder / "movie.avi.emule.qx", &d.io,
                                                            &d.publisher, &d.info, emule_file_manager::mode_new);
        }
        // Holds the threads until all eight have arrived, so that their open() calls overlap.
        std::barrier start(downloads);
        std::vector<std::thread> threads;
        for (auto& d : all) {
            threads.emplace_back([&d, &start] {
                start.arrive_and_wait();
                // Each thread writes only its own element, and the flags are read after the joins,
                // so no lock is needed.
                d.opened = d.manager->open();
            });
        }
        for (auto& t : threads) t.join();
        int claimed = 0;
        for (const auto& d : all) {
            if (d.opened) {
                ++claimed;
                // The winner keeps the plain name. A temporary file claimed by another download
                // gives error 10012, not a numbered name as an existing final file does.
                EXPECT_EQ(d.manager->temp_path(), folder / "movie.avi.emule.qx");
                EXPECT_TRUE(d.recorder.events.empty());
            } else {
                EXPECT_EQ(d.recorder.events, std::vector<std::string>{"inner error 10012"});
            }
        }
        EXPECT_EQ(claimed, 1);
    }
}

TEST(emule_file_manager, a_lock_that_another_program_keeps_on_the_folder_does_not_stop_a_new_download) {
    file_setup s(100, emule_file_manager::mode_new);
    const int folder_fd = ::open(s.folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder_fd, 0);
    // A flock lock belongs to the open file description, so this one conflicts with a lock taken
    // through another open of the folder, even within this process. Code that waited for such a
    // lock in open() would hang here, as the lock is held until the close below.
    ASSERT_EQ(::flock(folder_fd, LOCK_EX), 0);
    EXPECT_TRUE(s.manager->open());
    EXPECT_EQ(s.manager->temp_path(), s.folder / "movie.avi.emule.qx");
    ::close(folder_fd);
}

}  // namespace
