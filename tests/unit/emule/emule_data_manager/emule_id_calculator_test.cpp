/*
 * Checks how content ids, block ids and block hashes are computed from a generated file on disk
 * and when they are announced or reset. A test builds a fixture, marks ranges in the shared info,
 * then calls the calculator, which reads through the hash manager and the file reader. Results are
 * read back from the info and from the events the recorder collected. The checks follow each call
 * directly, with no waiting or pumping, so they rely on the jobs having finished by the time the
 * call returns. Range marks have to be in place before the call that acts on them.
 */
#include "emule/emule_data_manager/emule_id_calculator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emule/emule_data_manager/emule_cfg_info.h"
#include "emule/emule_data_manager/emule_cfg_info_manager.h"
#include "emule/emule_data_manager/emule_data_event_publisher.h"
#include "runtime/block_size.h"
#include "tests/unit/emule/emule_data_manager/data_manager_test_support.h"
#include "tests/unit/runtime/temp_folder.h"

namespace {

// The test file: byte i is bits 16-23 of the i-th state of the 32-bit
// generator x = x * 1103515245 + 12345 from x = 1. The expected ids were
// computed from the same bytes with Python's hashlib:
//   x = 1; for i in range(n): x = (x * 1103515245 + 12345) & 0xFFFFFFFF; b[i] = (x >> 16) & 0xFF
//   hashlib.sha1(b[0:20480] + b[s//3:s//3+20480] + b[s-20480:s])     (content id)
//   hashlib.sha1(b[i*bs:min((i+1)*bs, s)])                            (block ids)
std::string generated_bytes(std::size_t n) {
    // Unsigned arithmetic wraps modulo 2^32, which replaces the mask in the Python formula. From x
    // = 1 the first state is 1103527590 (0x41C67EA6), so byte 0 is 0xC6. A shorter file is a
    // prefix of a longer one, so files with the same block size share the ids of their common
    // whole blocks.
    std::string out(n, '\0');
    std::uint32_t x = 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>((x >> 16) & 0xFF);
    }
    return out;
}

// Reads the file from disk with pread; a test may make a position fail.
class file_reader : public emule_hash_file_helper {
public:
    explicit file_reader(const std::string& path) : _fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~file_reader() override { ::close(_fd); }
    // By default no read fails; a test assigns its own predicate to make chosen reads return -1.
    std::function<bool(std::uint64_t position)> fails = [](std::uint64_t) { return false; };

    std::int32_t read(std::uint64_t position, std::uint8_t* buffer, std::uint32_t length) override {
        // The predicate sees just the start of a read, so a test that matches an exact position
        // depends on a read beginning there.
        if (fails(position)) return -1;
        return static_cast<std::int32_t>(::pread(_fd, buffer, length, static_cast<off_t>(position)));
    }
    void hint(const range&) override {}

private:
    int _fd;
};

// Owns the file on disk and the objects wired around it. The calculator is left out of the
// constructor because some tests first need a config manager built from this fixture's publisher
// and info.
struct id_setup {
    explicit id_setup(std::uint64_t size)
        : path(folder / "data.bin"), info(size, emule_part_size, std::string(16, '\x01')) {
        // The file has to exist before the reader is made, since the reader opens it in its
        // constructor.
        write_whole_file(path, generated_bytes(size));
        reader = std::make_unique<file_reader>(path);
        manager = std::make_unique<emule_hash_calc_manager>(reader.get());
        publisher.add_listener(&recorder);
        // The recorder is registered for inner events as well, which is how a test sees the
        // failure of a single hash job.
        publisher.add_inner_listener(&recorder);
    }
    void make_calculator(emule_cfg_info_manager* cfg_manager = nullptr) {
        calc = std::make_unique<emule_id_calculator>(&publisher, &info, cfg_manager, manager.get());
    }
    // Changes the range marks alone and tells the calculator nothing, so a test still has to queue
    // the jobs itself.
    void write_and_verify_all() {
        info.written_ranges().add_range(range(0, info.file_size()));
        info.verified_ranges().add_range(range(0, info.file_size()));
    }
    std::vector<std::string> cid_events() const {
        std::vector<std::string> out;
        for (const auto& e : recorder.events) {
            // The prefix lets through both "cid ..." and "cid_reset"; inner events start with
            // "inner" and drop out.
            if (e.starts_with("cid")) out.push_back(e);
        }
        return out;
    }

    // Declaration order matters here: path is built from folder, and destruction runs in reverse,
    // so the calculator goes before the manager, reader, publisher and info it was given pointers
    // to, and the folder goes last.
    temp_folder folder;
    std::string path;
    emule_cfg_info info;
    emule_data_event_publisher publisher;
    event_recorder recorder;
    std::unique_ptr<file_reader> reader;
    std::unique_ptr<emule_hash_calc_manager> manager;
    std::unique_ptr<emule_id_calculator> calc;
};

TEST(emule_id_calculator, sample_and_block_rules_by_file_size) {
    struct row {
        std::uint64_t size;
        std::vector<range> samples;
        std::uint64_t block_size;
    };
    // The 64-bit type keeps 4096 * mib, which is 2^32, from overflowing.
    const std::uint64_t mib = 1 << 20;
    // The rows sit on both sides of each limit. Up to 61440 bytes (3 * 20480) the whole file is
    // one sample; one byte more gives three samples, at 0, size / 3 and size - 20480. For 61441
    // that is 0, 20480 and 40961, leaving byte 40960 unsampled. A block is never larger than the
    // file; 128 MiB is exactly 512 blocks of 262144 bytes, one byte more doubles the block, and 2
    // MiB is still the size at 4096 MiB.
    const row rows[] = {
        {0, {}, 0},
        {1000, {range(0, 1000)}, 1000},
        {61439, {range(0, 61439)}, 61439},
        {61440, {range(0, 61440)}, 61440},
        {61441, {range(0, 20480), range(20480, 20480), range(40961, 20480)}, 61441},
        {mib, {range(0, 20480), range(349525, 20480), range(1028096, 20480)}, 262144},
        {128 * mib, {range(0, 20480), range(128 * mib / 3, 20480), range(128 * mib - 20480, 20480)}, 262144},
        {128 * mib + 1,
         {range(0, 20480), range((128 * mib + 1) / 3, 20480), range(128 * mib + 1 - 20480, 20480)},
         524288},
        {256 * mib + 1, {range(0, 20480), range((256 * mib + 1) / 3, 20480), range(256 * mib + 1 - 20480, 20480)}, mib},
        {512 * mib + 1,
         {range(0, 20480), range((512 * mib + 1) / 3, 20480), range(512 * mib + 1 - 20480, 20480)},
         2 * mib},
        {4096 * mib, {range(0, 20480), range(4096 * mib / 3, 20480), range(4096 * mib - 20480, 20480)}, 2 * mib},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        range_queue samples;
        get_cid_sample_ranges(r.size, samples);
        EXPECT_EQ(samples, range_queue(r.samples));
        EXPECT_EQ(get_bcid_block_size(r.size), r.block_size);
    }
}

TEST(emule_id_calculator, content_and_block_ids_match_an_independent_computation) {
    struct row {
        std::uint64_t size;
        const char* cid;
        std::vector<const char*> bcids;
        const char* digest;
    };
    // For 61440 and 1000 bytes the content id equals the single block id, because one sample and
    // one block both cover the whole file. For 600000 bytes the blocks are 262144, 262144 and
    // 75712 long, and the first two ids match those of the 1048576-byte file.
    const row rows[] = {
        {1048576,
         "3fa41a57147473179ed56d5b0dcdef89850ad483",
         {"71f9ac042cd8261355f744b0aba14db880a5d6fe", "6c16587d46e53a09ab2dff0ded95286adc2fe5f7",
          "3d726820fde1fb0ee6e90626bd71ece2499e997a", "bc7a99c92031dbab4b90fff2f5f56ce28608380c"},
         "cdc7b2b203c6fd050304a46312bd29118252549a"},
        {61440,
         "5526c7cbb7df212f8515503035b071a5c68a4347",
         {"5526c7cbb7df212f8515503035b071a5c68a4347"},
         "d6fe2a0f3cd4b4d9b8457809d428210529a5287c"},
        {600000,
         "94f11fbb3f32e9040a4a02fab7276d6a9df6c8a1",
         {"71f9ac042cd8261355f744b0aba14db880a5d6fe", "6c16587d46e53a09ab2dff0ded95286adc2fe5f7",
          "3e53c1bfc2a15864d5200883a5e84636f263c10e"},
         "e61677b325d20215c7a3d77abf58caa5d44064c7"},
        {1000,
         "c327df4ea9a4463b527c97fa6b0d1dbf87392388",
         {"c327df4ea9a4463b527c97fa6b0d1dbf87392388"},
         "f33a549f547ac07989394204bc3edbe6d54f7823"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        id_setup s(r.size);
        s.make_calculator();
        s.write_and_verify_all();
        s.calc->queue_cid_jobs(range());
        std::string value;
        ASSERT_TRUE(s.info.get_cid(value));
        EXPECT_EQ(lower_hex(value), r.cid);
        // The event says "verified" because the samples were marked verified before the job was
        // queued; with written marks alone it would say "unverified".
        EXPECT_EQ(s.cid_events(), std::vector<std::string>{std::string("cid ") + r.cid + " verified"});

        s.calc->queue_bcid_jobs(range(0, r.size));
        ASSERT_EQ(s.info.bcid_count(), r.bcids.size());
        for (std::uint32_t i = 0; i < r.bcids.size(); ++i) {
            ASSERT_TRUE(s.info.get_bcid(i, value));
            EXPECT_EQ(lower_hex(value), r.bcids[i]) << "block " << i;
        }
        ASSERT_TRUE(s.info.get_bcid_digest().has_value());
        EXPECT_EQ(lower_hex(*s.info.get_bcid_digest()), r.digest);
        range_queue covered;
        s.calc->get_bcid_covered(covered);
        EXPECT_EQ(covered, range_queue(range(0, r.size)));
        // Known ids are not computed again.
        s.calc->queue_bcid_jobs(range(0, r.size));
        EXPECT_EQ(s.calc->job_count(), 0u);
    }
}

TEST(emule_id_calculator, aich_block_jobs_set_the_leaf_and_the_hashed_ranges) {
    id_setup s(1048576);
    s.make_calculator();
    s.calc->queue_aich_job(range(0, aich_block_size));
    // 921600 + 126976 = 1048576, so this block runs to the end of the file. Nothing was marked
    // written or verified beforehand: these jobs do not wait for the marks.
    s.calc->queue_aich_job(range(921600, 126976));
    aich_hash leaf;
    ASSERT_TRUE(s.info.aich_tree().get_block_hash(0, aich_block_size, leaf));
    EXPECT_EQ(lower_hex(leaf.to_string()), "69a689c82597055e6a94f90270011925dd834bd4");
    ASSERT_TRUE(s.info.aich_tree().get_block_hash(921600, 126976, leaf));
    EXPECT_EQ(lower_hex(leaf.to_string()), "b491740b1964c1277620d6fd52c9fc83550b02ea");
    range_queue hashed(range(0, aich_block_size));
    hashed.add_range(range(921600, 126976));
    EXPECT_EQ(s.info.get_aich_hashed_ranges(), hashed);
}

TEST(emule_id_calculator, a_sample_that_cannot_be_read_gives_no_content_id) {
    id_setup s(1048576);
    s.make_calculator();
    s.write_and_verify_all();
    // The middle sample fails once: hashing the first and last alone would
    // give a content id over a gap.
    bool failed = false;
    // 349525 is 1048576 / 3 rounded down, the start of the middle sample. The flag is captured by
    // reference so that it outlasts the first pass and lets the second one read the same position.
    s.reader->fails = [&](std::uint64_t position) {
        if (failed || position != 349525) return false;
        failed = true;
        return true;
    };
    s.calc->queue_cid_jobs(range());
    std::string value;
    EXPECT_FALSE(s.info.get_cid(value));
    EXPECT_TRUE(s.cid_events().empty());
    // A failed pass must leave no job behind, or the pass below could not start afresh.
    EXPECT_EQ(s.calc->job_count(), 0u);
    EXPECT_NE(std::find(s.recorder.events.begin(), s.recorder.events.end(), "inner hash_job_failed 349525+20480"),
              s.recorder.events.end());

    // The next pass reads every sample and gives the right id.
    s.calc->queue_cid_jobs(range());
    ASSERT_TRUE(s.info.get_cid(value));
    EXPECT_EQ(lower_hex(value), "3fa41a57147473179ed56d5b0dcdef89850ad483");
}

TEST(emule_id_calculator, an_unverified_content_id_is_announced_again_once_its_samples_are_verified) {
    id_setup s(1048576);
    s.make_calculator();
    s.info.written_ranges().add_range(range(0, 1048576));
    // Nothing happens until every sample is written, or for ranges that miss
    // the samples.
    s.calc->note_written(range(100000, 1000));
    s.calc->queue_cid_jobs(range());
    EXPECT_EQ(s.cid_events(), std::vector<std::string>{"cid 3fa41a57147473179ed56d5b0dcdef89850ad483 unverified"});

    s.info.verified_ranges().add_range(range(0, 1048576));
    // With true as the second argument nothing is announced, although the samples are already
    // marked verified. The first call with false announces the id, and the repeated one adds no
    // duplicate.
    s.calc->note_verified(range(0, 1048576), true);
    EXPECT_EQ(s.cid_events().size(), 1u);
    s.calc->note_verified(range(0, 1048576), false);
    s.calc->note_verified(range(0, 1048576), false);
    EXPECT_EQ(s.cid_events(), (std::vector<std::string>{"cid 3fa41a57147473179ed56d5b0dcdef89850ad483 unverified",
                                                        "cid 3fa41a57147473179ed56d5b0dcdef89850ad483 verified"}));
    EXPECT_TRUE(s.calc->is_cid_verified());
}

TEST(emule_id_calculator, corrupt_sample_data_resets_the_content_id_until_it_is_written_again) {
    id_setup s(1048576);
    emule_cfg_info_manager cfg_manager(&s.publisher, s.folder / "x.cfg", &s.info);
    s.make_calculator(&cfg_manager);
    s.info.written_ranges().add_range(range(0, 1048576));
    s.calc->queue_cid_jobs(range());
    std::string value;
    ASSERT_TRUE(s.info.get_cid(value));

    // A range that misses the samples changes nothing.
    s.calc->note_corrupt(range(500000, 1000));
    ASSERT_TRUE(s.info.get_cid(value));

    // The range is longer than the file, so it touches all three samples. It is marked corrupt
    // before the note, as the calculator consults these marks when later notes arrive.
    s.info.corrupt_ranges().add_range(range(0, 9728000));
    s.calc->note_corrupt(range(0, 9728000));
    EXPECT_FALSE(s.info.get_cid(value));
    EXPECT_EQ(s.recorder.events.back(), "cid_reset");
    // The reset is on disk.
    emule_cfg_info stored(1048576, emule_part_size, std::string(16, '\x01'));
    ASSERT_TRUE(cfg_manager.load_into(stored));
    EXPECT_FALSE(stored.get_cid(value));

    // While the samples are corrupt nothing is computed; once repaired, again.
    s.calc->note_written(range(0, 100));
    EXPECT_FALSE(s.info.get_cid(value));
    // The marks are cleared before the repair is noted, since corrupt samples block the
    // computation. The note alone then brings the id back, with no call to queue_cid_jobs.
    s.info.corrupt_ranges().clear();
    s.calc->note_repaired(range(0, 9728000));
    ASSERT_TRUE(s.info.get_cid(value));
    EXPECT_EQ(lower_hex(value), "3fa41a57147473179ed56d5b0dcdef89850ad483");
}

TEST(emule_id_calculator, a_file_of_size_0_never_queues_a_job) {
    id_setup s(0);
    s.make_calculator();
    s.calc->queue_cid_jobs(range());
    s.calc->note_written(range(0, 0));
    s.calc->queue_bcid_jobs(range(0, 0));
    s.calc->note_verified(range(0, 0), false);
    EXPECT_EQ(s.calc->job_count(), 0u);
    EXPECT_TRUE(s.manager->idle());
    // An empty file has no samples and a block size of 0, so no id ever comes into being; having
    // nothing to compute does not count as all ids computed.
    EXPECT_FALSE(s.calc->all_ids_computed());
}

}  // namespace
