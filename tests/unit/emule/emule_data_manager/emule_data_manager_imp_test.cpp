/*
 * Takes whole downloads through the data manager on real files and compares the results with
 * hashes computed by outside tools. A typical test opens a download, starts it, hands in the part
 * hashes, writes blocks and waits for an event; the manager verifies each part, records progress
 * in the configuration file and moves the temporary file to its final path. Other tests break one
 * step: a damaged byte, a close midway, a folder that vanishes, a killed process. Access to the
 * manager goes through with(), and an expected event is registered before the action that raises
 * it, so that it cannot be missed.
 */
#include "emule/emule_data_manager/emule_data_manager_imp.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "com_class/data_objects.h"
#include "data_manager_host.h"
#include "emule/emule_data_manager/aich_hash_tree.h"
#include "emule/emule_data_manager/emule_cfg_info.h"
#include "emule/emule_data_manager/emule_data_input_imp.h"
#include "emule/emule_data_manager/emule_verify_manager.h"
#include "tests/unit/platform/com/unowned_com_object.h"

// Builds a one-line summary for failure messages, so that a timed-out wait shows how far the
// download got. Ranges print as start+length: one written block at the start of the file reads
// "written 0+10240".
std::string test_download::state() {
    std::string out;
    with([&](emule_data_manager_imp& dm) {
        emule_cfg_info* info = dm.cfg_info();
        if (info == nullptr) {
            out = "not open";
            // Leaves only the lambda; state() still returns the text set just before.
            return;
        }
        auto text = [](const range_queue& q) {
            std::string t;
            for (const range& r : q.ranges()) t += " " + std::to_string(r.start) + "+" + std::to_string(r.length);
            return t;
        };
        out = "written" + text(info->written_ranges()) + "; on disk" + text(info->on_disk_ranges()) + "; verified" +
              text(info->verified_ranges()) + "; verified on disk" + text(info->verified_parts_on_disk()) +
              "; aich hashed" + text(info->get_aich_hashed_ranges()) + "; bcids " + std::to_string(info->bcid_count()) +
              "/" + std::to_string(info->bcid_block_count());
        std::string cid;
        out += info->get_cid(cid) ? "; cid" : "; no cid";
        // The job counts are added only while there is a verify manager, so their absence from the
        // text is itself information.
        if (emule_verify_manager* v = dm.verify_manager()) {
            emule_hash_calc_manager* h = v->hash_calc_manager();
            out += "; jobs " + std::to_string(h->job_count()) + (h->waiting() ? " waiting" : "") +
                   (h->step_posted() ? " posted" : "");
        }
    });
    return out;
}

namespace {

// A part is exactly 950 blocks (950 * 10240 = 9728000), so blocks laid from the start of a file
// never straddle a part edge.
constexpr std::uint64_t part = 9728000;
constexpr std::uint64_t block = 10240;

// One download in a fresh folder: its content on disk as "source" (for the
// tools), and the paths the data manager works with.
struct download_case {
    temp_folder folder;
    std::string content;
    reference_hashes reference;
    std::string final_path;
    std::string temp_path;
    std::string cfg_path;

    // The order matters: the tools hash the file on disk, so the content is written first, and the
    // configuration file's name is built from the hash they return.
    download_case(std::uint64_t size, std::uint32_t seed) : content(make_content(size, seed)) {
        write_whole_file(folder / "source", content);
        reference = hash_with_tools(folder / "source");
        final_path = folder / "file.bin";
        temp_path = final_path + ".emule.qx";
        cfg_path = folder / (lower_hex(reference.file_hash) + ".cfg");
    }

    std::uint64_t size() const { return content.size(); }

    int open(test_download& d, int mode) const {
        return d.open(final_path, temp_path, cfg_path, size(), reference.file_hash, mode);
    }
};

// True for a directory as well as a file, and false whenever stat fails, whatever the cause.
bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

cfg_progress progress_of(const std::string& cfg_path) {
    cfg_progress progress;
    // A function that returns a value cannot use ASSERT, so an unreadable file marks the test as
    // failed and the caller still gets a progress object to compare.
    EXPECT_TRUE(read_cfg_progress(read_whole_file(cfg_path), progress)) << cfg_path;
    return progress;
}

std::vector<range> ranges_of(const range_queue& q) { return q.ranges(); }

// The host is a member of the fixture, so it outlives the test_download objects that the test
// bodies create on it.
class emule_data_manager_imp_test : public ::testing::Test {
protected:
    data_manager_host host;
};

// ---------------------------------------------------------------------------
// Whole downloads against rhash and alcc

class emule_data_manager_imp_sizes : public emule_data_manager_imp_test,
                                     public ::testing::WithParamInterface<std::uint64_t> {};

// Covers the whole path from an empty download to the moved file for one size. The size also seeds
// the content, so each case has its own bytes but repeats exactly from run to run.
TEST_P(emule_data_manager_imp_sizes, random_blocks_verify_every_part_and_finish_byte_identical) {
    const std::uint64_t size = GetParam();
    download_case c(size, static_cast<std::uint32_t>(size));
    test_download d(host);
    ASSERT_EQ(c.open(d, emule_data_manager::mode_new), 0);
    ASSERT_TRUE(d.start());
    // The hashes come in before any data, so each part can be checked as soon as its last block is
    // written. A later test covers the opposite order.
    d.set_part_hashes(c.reference.part_hashes);
    d.write(c.content, make_blocks(size, block, 7));
    ASSERT_TRUE(d.wait_complete()) << "size " << size << ": " << d.state();

    EXPECT_TRUE(d.corrupt_parts().empty());
    EXPECT_TRUE(d.errors().empty());
    EXPECT_EQ(d.complete_count(), 1);
    d.with([&](emule_data_manager_imp& dm) {
        EXPECT_TRUE(dm.is_complete());
        EXPECT_TRUE(dm.is_range_verified(0, size));
        EXPECT_EQ(dm.get_file_path(), c.final_path);
        std::string root;
        dm.get_aich_root(root);
        EXPECT_EQ(lower_hex(root), lower_hex(c.reference.aich_root));
        EXPECT_TRUE(dm.is_hash_set_complete());
        for (std::size_t i = 0; i < c.reference.part_hashes.size(); ++i) {
            std::string hash;
            EXPECT_TRUE(dm.get_part_hash(static_cast<std::uint32_t>(i), hash));
            EXPECT_EQ(lower_hex(hash), lower_hex(c.reference.part_hashes[i]));
        }
        std::string cid;
        EXPECT_TRUE(dm.get_cid(cid));
        // The block ids, those across part edges among them, match Python's
        // hashlib (blocks of 256 KiB, or the whole file below that).
        std::string bcids;
        EXPECT_TRUE(dm.get_bcid_list(bcids));
        // The expected ids come from an independent implementation. A file of 1 byte gives one
        // hash of that byte; one of 9728000 bytes gives 38, the last over a shorter block.
        std::string expected = output_of(
            "python3 -c \"import hashlib, sys; d = open(sys.argv[1], 'rb').read(); b = min(262144, len(d)); "
            "print(''.join(hashlib.sha1(d[i:i + b]).hexdigest() for i in range(0, len(d), b)))\" '" +
            c.final_path + "'");
        // Python's print ends its output with a newline, which is not part of the hashes.
        if (!expected.empty() && expected.back() == '\n') expected.pop_back();
        EXPECT_EQ(lower_hex(bcids), expected);
        EXPECT_EQ(dm.get_downloaded_bytes(), size);
        EXPECT_EQ(dm.get_emule_bytes(), size);
    });
    // Every part (a single-part file: the whole file) was proven once.
    const std::uint64_t parts = size < part ? 1 : size / part + (size % part != 0);
    // The count rounds up: 9728000 bytes make 1 part, 9728001 make 2, and 30004321 make 4, since
    // three full parts leave 820321 bytes over.
    EXPECT_EQ(d.verified().size(), parts);

    EXPECT_EQ(read_whole_file(c.final_path), c.content);
    EXPECT_FALSE(exists(c.temp_path));
    const cfg_progress done = progress_of(c.cfg_path);
    EXPECT_EQ(done.file_size, size);
    // Once verified, a range leaves the on-disk list and stands only among the verified parts, so
    // a finished download has an empty list here.
    EXPECT_TRUE(done.on_disk.empty());
    EXPECT_EQ(done.verified_parts, std::vector<range>{range(0, size)});

    ASSERT_TRUE(d.close_and_wait());
    EXPECT_EQ(read_whole_file(c.final_path), c.content);
    // Closing a finished download must change neither the file nor the recorded progress.
    EXPECT_EQ(progress_of(c.cfg_path).verified_parts, std::vector<range>{range(0, size)});
}

// The sizes sit on the edges: a single byte, one byte below and exactly at the 184320-byte AICH
// block, one below, at and one above a full part, two whole parts, and a file with a short fourth
// part.
INSTANTIATE_TEST_SUITE_P(sizes, emule_data_manager_imp_sizes,
                         ::testing::Values(1, 184319, 184320, 9727999, 9728000, 9728001, 2 * 9728000,
                                           30 * 1000 * 1000 + 4321));

// ---------------------------------------------------------------------------
// Corruption, stop and resume

TEST_F(emule_data_manager_imp_test, a_flipped_byte_makes_exactly_that_part_corrupt_and_it_is_downloaded_again) {
    download_case c(2 * part + 12345, 11);
    std::string damaged = c.content;
    // Flips one bit of byte 777 in the middle part. An exclusive or with a nonzero value always
    // changes the byte, whatever the random content holds there.
    damaged[part + 777] ^= 0x40;
    test_download d(host);
    ASSERT_EQ(c.open(d, emule_data_manager::mode_new), 0);
    ASSERT_TRUE(d.start());
    d.set_part_hashes(c.reference.part_hashes);
    auto corrupt = d.expect_part_corrupt();
    d.write(damaged, make_blocks(c.size(), block, 3), "emule://127.0.0.9:4662");
    ASSERT_TRUE(arrives(corrupt));
    // The range is a start and a length: it begins at 9728000 and is one part long, so the first
    // part and the short last one must not be reported.
    EXPECT_EQ(d.corrupt_parts(), std::vector<range>{range(part, part)});

    // The download logic hands a corrupt part to repair; without repair
    // data it is fetched again.
    d.with([&](emule_data_manager_imp& dm) {
        dm.start_ich(range(part, part));
        range_queue needed;
        std::uint64_t size = 0;
        dm.get_needed_ranges(needed, size);
        EXPECT_EQ(ranges_of(needed), std::vector<range>{range(part, part)});
        // The second output is the size of the whole file, not the number of bytes still needed.
        EXPECT_EQ(size, c.size());
        EXPECT_EQ(dm.get_downloaded_bytes(), c.size() - part);
    });
    // All blocks are offered again, not just the middle part's. The byte count checked at the end
    // still equals the file size, so data that arrives twice is credited once.
    d.write(c.content, make_blocks(c.size(), block, 4), "emule://127.0.0.8:4662");
    ASSERT_TRUE(d.wait_complete()) << d.state();
    EXPECT_EQ(d.corrupt_parts().size(), 1u);
    EXPECT_EQ(read_whole_file(c.final_path), c.content);
    d.with([&](emule_data_manager_imp& dm) {
        // The bad copy's bytes are no longer credited to its resource.
        EXPECT_EQ(dm.get_emule_bytes(), c.size());
    });
}

TEST_F(emule_data_manager_imp_test, stopped_midway_and_resumed_it_completes_with_nothing_written_lost) {
    download_case c(3 * part - 5000, 21);
    const auto blocks = make_blocks(c.size(), block, 9);
    // Only the first quarter of the block list, rounded down, is written in the first run. The
    // second run offers the full list, so it also repeats blocks that are already on disk.
    const std::vector<range> first_quarter(blocks.begin(), blocks.begin() + blocks.size() / 4);
    std::uint64_t written_before = 0;
    {
        test_download d(host);
        ASSERT_EQ(c.open(d, emule_data_manager::mode_new), 0);
        ASSERT_TRUE(d.start());
        d.set_part_hashes(c.reference.part_hashes);
        d.write(c.content, first_quarter);
        d.with([&](emule_data_manager_imp& dm) { written_before = dm.get_downloaded_bytes(); });
        // What is on disk when the close comes is kept, whatever the load
        // on the machine makes the flushes take.
        ASSERT_TRUE(d.wait_written_on_disk()) << d.state();
        ASSERT_TRUE(d.close_and_wait());
    }
    EXPECT_TRUE(exists(c.temp_path));
    EXPECT_FALSE(exists(c.final_path));
    const cfg_progress saved = progress_of(c.cfg_path);
    // Saved progress is split over two lists, on disk but unverified and verified, so both are
    // merged before the total is compared with what had been written.
    range_queue saved_ranges(saved.on_disk);
    saved_ranges.add_ranges(saved.verified_parts);
    EXPECT_EQ(saved_ranges.total_length(), written_before);

    test_download d(host);
    ASSERT_EQ(c.open(d, emule_data_manager::mode_resume), 0);
    // Checked before start(): opening alone brings the saved progress back.
    d.with([&](emule_data_manager_imp& dm) { EXPECT_EQ(dm.get_downloaded_bytes(), written_before); });
    ASSERT_TRUE(d.start());
    // No part hashes are handed in this time, so completion depends on the hash set kept from the
    // first run.
    d.write(c.content, blocks);
    ASSERT_TRUE(d.wait_complete()) << d.state();
    EXPECT_TRUE(d.corrupt_parts().empty());
    EXPECT_EQ(read_whole_file(c.final_path), c.content);
    EXPECT_FALSE(exists(c.temp_path));
}

TEST_F(emule_data_manager_imp_test, a_part_written_before_its_hash_is_checked_once_the_hash_set_is_complete) {
    download_case c(part + 4096, 31);
    test_download d(host);
    ASSERT_EQ(c.open(d, emule_data_manager::mode_new), 0);
    ASSERT_TRUE(d.start());
    // Without part hashes a full part cannot be judged. The manager reports this as an error but
    // keeps the data, so the bytes count as downloaded while the part stays unverified.
    auto no_hash = d.expect_error(data_error_no_part_hash);
    d.write(c.content, make_blocks(c.size(), block, 5));
    ASSERT_TRUE(arrives(no_hash));
    d.with([&](emule_data_manager_imp& dm) {
        EXPECT_FALSE(dm.is_range_verified(0, part));
        EXPECT_EQ(dm.get_downloaded_bytes(), c.size());
    });
    // Still running: the hashes arrive, the written parts are checked.
    d.set_part_hashes(c.reference.part_hashes);
    ASSERT_TRUE(d.wait_complete()) << d.state();
    EXPECT_EQ(read_whole_file(c.final_path), c.content);
    // The missing-hash error may come more than once, depending on how many checks run before the
    // hashes arrive, but no other error is accepted.
    for (std::uint32_t code : d.errors()) EXPECT_EQ(code, data_error_no_part_hash);
}

TEST_F(emule_data_manager_imp_test, a_failed_move_is_an_error_and_the_resumed_download_finishes_at_start) {
    download_case c(part + 100, 41);
    // The final file gets a folder of its own, so that folder can be taken away without touching
    // the temporary and configuration files.
    const std::string final_folder = c.folder / "done";
    std::filesystem::create_directory(final_folder);
    const std::string final_path = final_folder + "/file.bin";
    const std::string temp_path = c.folder / "file.bin.emule.qx";
    {
        test_download d(host);
        ASSERT_EQ(d.open(final_path, temp_path, c.cfg_path, c.size(), c.reference.file_hash, 0), 0);
        ASSERT_TRUE(d.start());
        d.set_part_hashes(c.reference.part_hashes);
        // The final folder goes away: the move cannot succeed.
        std::filesystem::remove(final_folder);
        auto move_failed = d.expect_error(data_error_move_file);
        d.write(c.content, make_blocks(c.size(), block, 6));
        ASSERT_TRUE(arrives(move_failed));
        EXPECT_EQ(d.complete_count(), 0);
        ASSERT_TRUE(d.close_and_wait());
    }
    EXPECT_TRUE(exists(temp_path));
    // Verification had already finished, so the saved progress covers the whole file even though
    // the move failed.
    EXPECT_EQ(progress_of(c.cfg_path).verified_parts, std::vector<range>{range(0, c.size())});

    std::filesystem::create_directory(final_folder);
    test_download d(host);
    ASSERT_EQ(d.open(final_path, temp_path, c.cfg_path, c.size(), c.reference.file_hash, 1), 0);
    ASSERT_TRUE(d.start());
    // Nothing is written in this run. With every part verified, starting is enough to try the move
    // again and complete.
    ASSERT_TRUE(d.wait_complete()) << d.state();
    EXPECT_EQ(read_whole_file(final_path), c.content);
    EXPECT_FALSE(exists(temp_path));
}

TEST_F(emule_data_manager_imp_test, a_data_file_the_host_cannot_open_fails_the_start_and_takes_no_writes) {
    download_case c(200000, 51);
    {
        test_download d(host);
        ASSERT_EQ(c.open(d, emule_data_manager::mode_new), 0);
        // This first round exists only to leave a configuration file behind, which a resume needs.
        ASSERT_TRUE(d.close_and_wait());
    }
    // Something that is not a regular file stands where the data file was.
    std::filesystem::create_directory(c.temp_path);
    test_download d(host);
    ASSERT_EQ(c.open(d, emule_data_manager::mode_resume), 0);
    auto refused = d.expect_error(data_error_file_io);
    // The open before this succeeds; it is start() that has to open the data file and so fails on
    // the directory.
    EXPECT_FALSE(d.start());
    ASSERT_TRUE(arrives(refused));
    d.write(c.content, make_blocks(c.size(), block));
    d.with([&](emule_data_manager_imp& dm) {
        EXPECT_EQ(dm.get_downloaded_bytes(), 0u);
        range_queue needed;
        std::uint64_t size = 0;
        dm.get_needed_ranges(needed, size);
        // The write was dropped whole: nothing is counted and the complete file is still needed,
        // so a later attempt would fetch everything.
        EXPECT_EQ(ranges_of(needed), std::vector<range>{range(0, c.size())});
    });
}

TEST_F(emule_data_manager_imp_test, open_fails_with_its_code_and_leaves_nothing_behind) {
    download_case c(5000, 61);
    test_download d(host);
    // A resume without a configuration file.
    EXPECT_EQ(c.open(d, emule_data_manager::mode_resume), data_error_cfg_file);
    // A failed open must undo whatever it had built, leaving the getters null and the object ready
    // for the second open below.
    d.with([&](emule_data_manager_imp& dm) {
        EXPECT_EQ(dm.cfg_info(), nullptr);
        EXPECT_EQ(dm.file_manager(), nullptr);
        EXPECT_EQ(dm.get_data_input(), nullptr);
    });
    // A configuration file of another download.
    write_whole_file(c.cfg_path, std::string("\x08\x00\x00\x00garbage!", 12));
    // The code differs from the one above: here the file is present, but its content cannot be
    // used.
    EXPECT_EQ(c.open(d, emule_data_manager::mode_resume), data_error_cfg_format);
    d.with([&](emule_data_manager_imp& dm) { EXPECT_EQ(dm.cfg_info(), nullptr); });
}

// ---------------------------------------------------------------------------
// A finished file, and the data input

TEST_F(emule_data_manager_imp_test, a_finished_file_serves_reads_and_recovery_data_and_drops_writes) {
    download_case c(2 * part + 3000, 71);
    {
        test_download d(host);
        ASSERT_EQ(c.open(d, emule_data_manager::mode_new), 0);
        ASSERT_TRUE(d.start());
        d.set_part_hashes(c.reference.part_hashes);
        d.write(c.content, make_blocks(c.size(), block, 8));
        ASSERT_TRUE(d.wait_complete()) << d.state();
        ASSERT_TRUE(d.close_and_wait());
    }
    test_download d(host);
    // The first run has already moved the file to its final path, so this mode works on the
    // finished file, and no data output exists.
    ASSERT_EQ(c.open(d, emule_data_manager::mode_finished), 0);
    ASSERT_TRUE(d.start());
    d.with([&](emule_data_manager_imp& dm) {
        EXPECT_EQ(dm.get_data_output(), nullptr);
        // Dropped, not asserted.
        const std::string junk(block, 'x');
        dm.write_received_data(range(0, block), reinterpret_cast<const std::uint8_t*>(junk.data()), "emule://a:1");
        // A null buffer goes the same way as real data: the write must be dropped before the
        // pointer is read. The repair calls after it are ignored too.
        dm.write_received_data(range(0, block), nullptr, "emule://a:1");
        dm.start_ich(range(0, part));
        dm.start_aich_recovery(range(0, part), nullptr, 0);
        EXPECT_EQ(dm.get_downloaded_bytes(), c.size());

        std::string bytes(4000, '\0');
        // The read crosses a part edge, with 1000 bytes from the first part and 3000 from the
        // second, and returns the number of bytes read.
        EXPECT_EQ(dm.read_data(part - 1000, reinterpret_cast<std::uint8_t*>(bytes.data()), 4000, 0), 4000);
        EXPECT_EQ(bytes, c.content.substr(part - 1000, 4000));

        // Recovery data of a part proves the file's AICH root.
        std::string recovery;
        // A part holds 53 AICH blocks: 52 full ones of 184320 bytes and one of 143360. The
        // expected size works out at 4 + 22 * 55 = 1214 bytes.
        EXPECT_EQ(dm.get_aich_recovery_size(range(part, part)), 4 + 22 * (2 + 53));
        ASSERT_TRUE(dm.get_aich_recovery_data(range(part, part), recovery));
        AICH_hash_tree tree(c.size());
        ASSERT_TRUE(tree.load_recovery_data(reinterpret_cast<const std::uint8_t*>(recovery.data()), recovery.size()));
        // The tree starts from the file size alone and gets its hashes from the recovery data.
        // Recalculating upward has to reach the same root as the outside tool, which shows the
        // data is enough for one part.
        tree.recalculate();
        EXPECT_EQ(lower_hex(tree.get_hash().to_string()), lower_hex(c.reference.aich_root));
    });
    EXPECT_EQ(read_whole_file(c.final_path), c.content);
    ASSERT_TRUE(d.close_and_wait());
    EXPECT_EQ(read_whole_file(c.final_path), c.content);
}

// A host sink of the data input's events.
class input_sink final : public unowned_com_object<IDataInputEvents> {
public:
    std::vector<range_queue> added;
    std::vector<range> reads;
    std::promise<void> first_read;

    HRESULT OnReadComplete(std::int32_t failed, std::uint64_t start, std::uint64_t length) override {
        if (failed == 0) reads.emplace_back(start, length);
        // A promise may be set only once. The size check skips later successful reads, and the
        // check of failed skips a failing read that arrives while the list still holds one entry.
        if (reads.size() == 1 && failed == 0) first_read.set_value();
        return S_OK;
    }
    // Keeps only the added ranges, one entry for each event; the first two arguments, the other
    // half of the change, are ignored.
    HRESULT OnRangesChanged(std::uint32_t, const range_record*, std::uint32_t added_count,
                            const range_record* added_first) override {
        range_queue q;
        array_to_ranges(added_count, added_first, q);
        added.push_back(q);
        return S_OK;
    }
};

TEST_F(emule_data_manager_imp_test, the_host_reads_verified_data_through_the_data_input) {
    download_case c(part + 50000, 81);
    // Declared ahead of the download because the data input keeps a pointer to it from Advise to
    // Unadvise.
    input_sink sink;
    test_download d(host);
    ASSERT_EQ(c.open(d, emule_data_manager::mode_new), 0);
    ASSERT_TRUE(d.start());
    d.set_part_hashes(c.reference.part_hashes);
    IDataInput* input = nullptr;
    d.with([&](emule_data_manager_imp& dm) {
        // Only borrowed: no reference is taken, so the pointer is used only while the manager
        // lives. The detached test below takes one.
        input = dm.get_data_input()->host_object();
        input->Advise(&sink);
    });
    // Only the first part: it is verified, the rest is not written.
    auto verified = d.expect_range_verified(range(0, part));
    d.write(c.content, make_blocks(part, block, 2));
    ASSERT_TRUE(arrives(verified));
    d.with([&](emule_data_manager_imp&) {
        range_queue available;
        CRangesSetter setter(&available);
        input->GetAvailableRanges(&setter);
        EXPECT_EQ(ranges_of(available), std::vector<range>{range(0, part)});
        ASSERT_FALSE(sink.added.empty());
        // The last event's added ranges are the whole part, so the part is announced in one piece
        // once verified, not block by block.
        EXPECT_EQ(ranges_of(sink.added.back()), std::vector<range>{range(0, part)});

        std::uint64_t size = 0;
        input->GetFileSize(&size);
        EXPECT_EQ(size, c.size());
        std::string bytes(3000, '\0');
        std::int32_t result = 0;
        input->Read(part - 3000, reinterpret_cast<std::uint8_t*>(bytes.data()), 3000, 0, &result);
        EXPECT_EQ(result, 3000);
        EXPECT_EQ(bytes, c.content.substr(part - 3000, 3000));
        input->Read(part, reinterpret_cast<std::uint8_t*>(bytes.data()), 10, 0, &result);
        // No byte of the second part has been written, so the read fails at once instead of
        // waiting for data.
        EXPECT_EQ(result, -1);
    });

    // Written bytes still on their way to the disk: the read completes later,
    // into the buffer given.
    std::string later(5000, '\0');
    auto read_over = sink.first_read.get_future();
    // The write and the read share one call, so the read comes while the bytes are still on their
    // way to the disk. The result 0 means pending, and the buffer is declared outside because it
    // is filled after this call returns.
    d.with([&](emule_data_manager_imp& dm) {
        dm.write_received_data(range(part, 10000), reinterpret_cast<const std::uint8_t*>(c.content.data()) + part,
                               "emule://127.0.0.1:4662");
        emule_data_input_imp* own = static_cast<emule_data_input_imp*>(dm.get_data_input());
        EXPECT_EQ(own->read(part + 1000, reinterpret_cast<std::uint8_t*>(later.data()), 5000, 0), 0);
    });
    ASSERT_TRUE(arrives(read_over, 30));
    // One entry only: the earlier reads returned their result directly and raised no completion
    // event.
    EXPECT_EQ(sink.reads, std::vector<range>{range(part + 1000, 5000)});
    EXPECT_EQ(later, c.content.substr(part + 1000, 5000));
    d.with([&](emule_data_manager_imp&) { input->Unadvise(&sink); });
}

TEST_F(emule_data_manager_imp_test, a_detached_data_input_outlives_its_data_manager) {
    download_case c(300000, 91);
    test_download d(host);
    ASSERT_EQ(c.open(d, emule_data_manager::mode_new), 0);
    ASSERT_TRUE(d.start());
    // No part hashes are set. At 300000 bytes the file is a single part, which is checked against
    // the file hash given at open.
    d.write(c.content, make_blocks(c.size(), block, 12));
    ASSERT_TRUE(d.wait_complete()) << d.state();
    IDataInput* input = nullptr;
    d.with([&](emule_data_manager_imp& dm) {
        input = dm.get_data_input()->host_object();
        input->AddRef();  // the host keeps it
        dm.get_data_input()->set_detached(1);
    });
    ASSERT_TRUE(d.close_and_wait());
    d.destroy();
    // The manager is gone, so with() can no longer be used and the work goes to the host's loop
    // directly.
    host.on_loop([&] {
        std::string bytes(1000, '\0');
        std::int32_t result = 0;
        input->Read(5000, reinterpret_cast<std::uint8_t*>(bytes.data()), 1000, 0, &result);
        EXPECT_EQ(result, 1000);
        EXPECT_EQ(bytes, c.content.substr(5000, 1000));
        range_queue available;
        CRangesSetter setter(&available);
        input->GetAvailableRanges(&setter);
        EXPECT_EQ(ranges_of(available), std::vector<range>{range(0, c.size())});
        // The host lets go: the input goes with its I/O transfer.
        auto* object = static_cast<CDataInput*>(input);
        // Detached mode ends before the reference is dropped, because the pointer must not be used
        // after Release.
        object->input()->set_detached(0);
        input->Release();
    });
}

// ---------------------------------------------------------------------------
// A process killed midway

// Runs in a child process (the same test program, started by the test
// below): downloads every part but the last of the file in its folder, then
// waits to be killed.
TEST(emule_data_manager_imp_child, download_until_killed) {
    const char* dir = std::getenv("KP_DM_CHILD_DIR");
    // In a normal run of the test program the variable is unset and this test skips itself, so
    // that it does not hang waiting to be killed.
    if (dir == nullptr) GTEST_SKIP() << "runs as the child of the kill test only";
    const std::string folder = std::string(dir) + "/";
    const std::string content = read_whole_file(folder + "source");
    const std::string hashes = read_whole_file(folder + "hashes");
    std::vector<std::string> part_hashes;
    // Each line is 32 hex digits and a newline, hence the step of 33. With two hashes, 66 bytes,
    // the loop reads at 0 and 33 and stops at 66.
    for (std::size_t at = 0; at + 32 <= hashes.size(); at += 33) part_hashes.push_back(unhex(hashes.substr(at, 32)));
    const std::string file_hash = unhex(read_whole_file(folder + "file_hash"));

    file_io_options options;
    // A short interval gets data and progress to the disk often, so the parent soon sees verified
    // parts to act on.
    options.sync_interval_ms = 50;
    data_manager_host child_host(options);
    test_download d(child_host);
    ASSERT_EQ(d.open(folder + "file.bin", folder + "file.bin.emule.qx", folder + "download.cfg", content.size(),
                     file_hash, 0),
              0);
    ASSERT_TRUE(d.start());
    d.set_part_hashes(part_hashes);
    // Integer division drops the short tail of the file. It is never written, so the download
    // cannot complete before the kill.
    const std::uint64_t parts = content.size() / part;
    std::vector<std::uint64_t> order;
    for (std::uint64_t i = 0; i < parts; ++i) order.push_back(i);
    // The parts are shuffled with a fixed seed, so saved progress need not be one run from the
    // start of the file, and the order repeats.
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    for (const std::uint64_t index : order) {
        std::vector<range> blocks;
        // The blocks are laid out for the first part and shifted into place: in part 2, a block at
        // 10240 moves to 2 * 9728000 + 10240 = 19466240.
        for (const range& b : make_blocks(part, block, static_cast<std::uint32_t>(index + 1)))
            blocks.emplace_back(b.start + index * part, b.length);
        d.write(content, blocks);
    }
    // Waits to be killed (the parent keeps the other end open).
    char byte;
    (void)::read(STDIN_FILENO, &byte, 1);
    // Reached when the parent's end of the pipe closes, for instance because the parent ended
    // early. It exits without running destructors, so no orderly close takes place here either.
    std::_Exit(0);
}

TEST_F(emule_data_manager_imp_test, killed_midway_and_resumed_no_verified_byte_is_lost) {
    const std::uint64_t size = 6 * part + 777;
    download_case c(size, 101);
    write_whole_file(c.folder / "file_hash", lower_hex(c.reference.file_hash));
    std::string hashes;
    for (const auto& h : c.reference.part_hashes) hashes += lower_hex(h) + "\n";
    write_whole_file(c.folder / "hashes", hashes);
    const std::string cfg_path = c.folder / "download.cfg";

    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is in place before the child starts, so no save is missed. It reports both a file
    // renamed into the folder and one written in place and closed.
    ASSERT_GE(::inotify_add_watch(watch, c.folder.path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    int to_child[2];
    ASSERT_EQ(::pipe(to_child), 0);

    // Everything the child needs is made before the fork: only calls that
    // are safe in a child of a threaded process run after it.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    environment.push_back("KP_DM_CHILD_DIR=" + c.folder.path());
    // These pointers lead into the strings of environment, so that vector must not change any more
    // once they are collected.
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program starts itself again, and the filter limits the new process to the child test.
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=emule_data_manager_imp_child.download_until_killed";
    char* args[] = {program.data(), filter.data(), nullptr};

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(to_child[0], STDIN_FILENO);
        ::close(to_child[1]);
        ::execve(args[0], args, envp.data());
        // Reached only when execve fails. Leaving this way keeps the copy of the test program from
        // running the remaining tests or exit handlers.
        std::_Exit(127);
    }
    ::close(to_child[0]);

    // Kills the child as soon as its saved progress holds two verified parts.
    std::uint64_t seen_verified = 0;
    char events[4096];
    while (seen_verified < 2 * part) {
        pollfd waiting{watch, POLLIN, 0};
        // Waits up to two minutes for each change in the folder, so a child that died or stalled
        // fails the test instead of hanging it.
        ASSERT_EQ(::poll(&waiting, 1, 120000), 1) << "the child saved no progress";
        ASSERT_GT(::read(watch, events, sizeof events), 0);
        cfg_progress progress;
        // Changes to other files wake the loop too, and the configuration file may be absent or
        // unreadable at that moment. Such a round is skipped and the next event tries again.
        if (read_cfg_progress(read_whole_file(cfg_path), progress))
            seen_verified = range_queue(progress.verified_parts).total_length();
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(to_child[1]);
    ::close(watch);
    // The child must have died from the signal. A normal exit would mean that it skipped or gave
    // up, and nothing would have been interrupted.
    ASSERT_TRUE(WIFSIGNALED(status));

    const cfg_progress saved = progress_of(cfg_path);
    const range_queue saved_verified(saved.verified_parts);
    // At least, not exactly: the child may have saved more between the last look at the file and
    // the kill.
    EXPECT_GE(saved_verified.total_length(), seen_verified);

    test_download d(host);
    ASSERT_EQ(d.open(c.folder / "file.bin", c.folder / "file.bin.emule.qx", cfg_path, size, c.reference.file_hash, 1),
              0);
    d.with([&](emule_data_manager_imp& dm) {
        range_queue verified;
        dm.get_verified_ranges(verified);
        EXPECT_TRUE(verified.is_contain(saved_verified));
    });
    // The saved verified bytes are the right ones.
    const std::string on_disk = read_whole_file(c.folder / "file.bin.emule.qx");
    for (const range& r : saved.verified_parts) {
        // Compares to a bool so that a mismatch prints only the offset of the range, not megabytes
        // of binary data.
        EXPECT_EQ(on_disk.substr(r.start, r.length) == c.content.substr(r.start, r.length), true) << r.start;
    }
    ASSERT_TRUE(d.start());
    // All blocks are offered again, including those on disk. What the child had not saved is
    // filled in, and no part may turn out corrupt.
    d.write(c.content, make_blocks(size, block, 13));
    ASSERT_TRUE(d.wait_complete()) << d.state();
    EXPECT_TRUE(d.corrupt_parts().empty());
    EXPECT_EQ(read_whole_file(c.folder / "file.bin"), c.content);
}

}  // namespace
