/*
 * Runs a configuration file manager against real files in a temporary folder and checks what
 * reaches the disk and what comes back. A manager is built over a publisher, a path and a
 * download's info: construction registers it as an inner listener and loads the file or creates
 * it, and destruction takes the listener off again. The info is handed over by pointer, so each
 * test declares it, like the publisher, ahead of the manager. Progress put into the info reaches
 * the file on a save.
 */
#include "emule/emule_data_manager/emule_cfg_info_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "emule/emule_data_manager/emule_data_manager_listener.h"
#include "platform/win32/clock.h"
#include "runtime/block_size.h"
#include "runtime/file_exception.h"
#include "tests/unit/emule/emule_data_manager/data_manager_test_support.h"
#include "tests/unit/runtime/temp_folder.h"

namespace {

const std::string hash_bytes(16, '\x05');

// Puts the process-wide clock under test control and gives the real one back on destruction, even
// when an assertion leaves the test early.
class manual_clock {
public:
    manual_clock() { kp_clock::use_manual(); }
    ~manual_clock() { kp_clock::use_real(); }
};

TEST(emule_cfg_info_manager, a_new_download_creates_the_file_and_saves_its_time) {
    manual_clock clock;
    temp_folder folder;
    const std::string path = folder / "0505.cfg";
    emule_data_event_publisher publisher;
    emule_cfg_info info(1000, emule_part_size, hash_bytes);
    {
        emule_cfg_info_manager manager(&publisher, path, &info);
        EXPECT_EQ(publisher.inner_listener_count(), 1u);
        EXPECT_EQ(read_whole_file(path), "");
        // Each save adds only the time since the one before: 1500 ms and then 500 ms make 2000.
        // Counting from construction both times would give 1500 + 2000 = 3500.
        kp_clock::advance_ms(1500);
        manager.save();
        kp_clock::advance_ms(500);
        info.written_ranges().add_range(range(0, 10));
        info.on_disk_ranges().add_range(range(0, 10));
        manager.save();
        EXPECT_EQ(info.elapsed_ms(), 2000u);
    }
    EXPECT_EQ(publisher.inner_listener_count(), 0u);
    EXPECT_EQ(emule_cfg_file::read_file_size(path), 1000u);

    // Opened again, the manager loads what was saved.
    emule_cfg_info again(1000, emule_part_size, hash_bytes);
    emule_cfg_info_manager manager(&publisher, path, &again);
    EXPECT_EQ(again.elapsed_ms(), 2000u);
    EXPECT_EQ(again.on_disk_ranges(), range_queue(range(0, 10)));
    emule_cfg_info copy(1000, emule_part_size, hash_bytes);
    EXPECT_TRUE(manager.load_into(copy));
    EXPECT_EQ(copy.written_ranges(), range_queue(range(0, 10)));
    // Another download's identity is refused.
    emule_cfg_info other(1001, emule_part_size, hash_bytes);
    EXPECT_FALSE(manager.load_into(other));
}

TEST(emule_cfg_info_manager, a_malformed_file_fails_the_construction_and_leaves_no_listener) {
    temp_folder folder;
    const std::string path = folder / "bad.cfg";
    write_whole_file(path, unhex("10000000"
                                 "07000000"));
    emule_data_event_publisher publisher;
    emule_cfg_info info(1000, emule_part_size, hash_bytes);
    try {
        // The constructor throws, so no destructor runs for this manager. The listener count after
        // the block shows that a failed construction leaves nothing registered.
        emule_cfg_info_manager manager(&publisher, path, &info);
        ADD_FAILURE() << "constructed";
    } catch (const file_exception& e) {
        EXPECT_EQ(e.error_code(), data_error_cfg_format);
        EXPECT_EQ(e.message(), "file head info error!!");
    }
    EXPECT_EQ(publisher.inner_listener_count(), 0u);
    // A folder that does not exist cannot hold the file.
    try {
        emule_cfg_info_manager manager(&publisher, folder / "none/x.cfg", &info);
        ADD_FAILURE() << "constructed";
    } catch (const file_exception& e) {
        EXPECT_EQ(e.error_code(), data_error_cfg_file);
    }
}

TEST(emule_cfg_info_manager, a_save_that_fails_is_reported_as_10007) {
    temp_folder folder;
    const std::string sub = folder / "sub";
    std::filesystem::create_directory(sub);
    emule_data_event_publisher publisher;
    event_recorder recorder;
    emule_cfg_info info(1000, emule_part_size, hash_bytes);
    emule_cfg_info_manager manager(&publisher, sub + "/x.cfg", &info);
    publisher.add_inner_listener(&recorder);
    EXPECT_TRUE(manager.save_or_report());
    // Removing the folder makes the second save fail where the first succeeded. save_or_report()
    // turns the failure into a false result and an event, while save() lets the exception out.
    std::filesystem::remove_all(sub);
    EXPECT_FALSE(manager.save_or_report());
    EXPECT_EQ(recorder.events, std::vector<std::string>{"inner error 10007"});
    EXPECT_THROW(manager.save(), file_exception);
}

TEST(emule_cfg_info_manager, trimming_forgets_resource_ranges_that_are_not_written) {
    temp_folder folder;
    emule_data_event_publisher publisher;
    emule_cfg_info info(3 * emule_part_size, emule_part_size, hash_bytes);
    emule_cfg_info_manager manager(&publisher, folder / "x.cfg", &info);
    info.resource_record().add("emule://a", range_queue(range(0, 100)));
    info.resource_record().add("emule://b", range_queue(range(emule_part_size, 100)));
    info.written_ranges().add_range(range(50, 100));
    // The first resource's bytes 0 to 99 meet the written bytes 50 to 149 in range(50, 50). The
    // second resource lies wholly in part 1, where nothing is written, so it goes and part 1 has
    // no entry left.
    manager.trim_resource_record();
    EXPECT_EQ(info.resource_record().resources().size(), 1u);
    EXPECT_EQ(info.resource_record().resources().at("emule://a"), range_queue(range(50, 50)));
    EXPECT_EQ(info.resource_record().part_resources(1), nullptr);
}

}  // namespace
