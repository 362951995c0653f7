/*
 * Drives one emule_io_transfer on the loop of data_manager_host, partly by handing hand-made
 * completion lists to its host event sink and partly with real opens, writes and reads. What the
 * transfer reports travels through the publisher to a recorder, which turns it into text the tests
 * compare. The calls on the transfer are made inside host.on_loop, while most event checks run on
 * the test's thread once that work is over. For a real write, the first on_disk also fulfils a
 * promise, so the test can wait before it looks at the events and the file.
 */
#include "emule/emule_data_manager/emule_io_transfer.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "data_manager_host.h"
#include "emule/emule_data_manager/emule_data_event_publisher.h"

namespace {

// The inner events of a transfer, as text.
class inner_recorder : public emule_data_manager_inner_event {
public:
    std::vector<std::string> events;
    std::promise<void> first_on_disk;
    // Lets only the first on_disk fulfil the promise: a second set_value on the same promise would
    // throw, and a write may be reported in several events.
    bool waiting = true;

    void on_disk(const range_queue& q) override {
        events.push_back("on_disk" + text(q));
        if (waiting) first_on_disk.set_value();
        waiting = false;
    }
    void read_done(const range_queue& q) override { events.push_back("read_done" + text(q)); }
    void read_failed(const range_queue& q) override { events.push_back("read_failed" + text(q)); }
    void error(std::uint32_t code) override { events.push_back("error " + std::to_string(code)); }

    // Each range adds " start+length", so ranges 0+200 and 300+50 give " 0+200 300+50" and an
    // empty queue leaves the bare event name.
    static std::string text(const range_queue& q) {
        std::string out;
        for (const range& r : q.ranges()) out += " " + std::to_string(r.start) + "+" + std::to_string(r.length);
        return out;
    }
};

class emule_io_transfer_test : public ::testing::Test {
protected:
    void SetUp() override {
        write_whole_file(folder / "data", std::string(10000, 'a'));
        host.on_loop([&] {
            publisher.add_inner_listener(&recorder);
            transfer = new emule_io_transfer(&publisher);
        });
    }
    void TearDown() override {
        // TearDown runs before the fixture's members are destroyed, so the publisher, the recorder
        // and the host's loop still exist while the transfer goes.
        host.on_loop([&] { transfer->destroy(); });
    }

    temp_folder folder;
    data_manager_host host;
    emule_data_event_publisher publisher;
    inner_recorder recorder;
    emule_io_transfer* transfer = nullptr;
};

TEST_F(emule_io_transfer_test, completion_lists_raise_one_event_with_this_files_ranges) {
    std::int32_t id = -1;
    host.on_loop([&] { id = transfer->open(10000, folder / "data", range_queue(), 1, 0); });
    ASSERT_GE(id, 0);
    // An id that is not the transfer's. Entries listed under it must leave no trace in the events.
    const std::int32_t other = id + 1000;
    host.on_loop([&] {
        IFileIoSystemEvents* sink = transfer;
        // Together with mine_b this tests merging within one call: 0+100 and 100+100 touch and
        // become 0+200, while 300+50 stays apart, although an entry of another file lies between
        // the two.
        const range_record mine_a[] = {{0, 100}, {300, 50}};
        const range_record mine_b[] = {{100, 100}};
        const range_record theirs[] = {{5000, 10}};
        // Past the end of the file, and not sorted: the first is cut, the
        // second entry is refused.
        const range_record beyond[] = {{9990, 100}};
        const range_record unsorted[] = {{700, 10}, {600, 10}};

        const file_io_ranges only_theirs[] = {{other, 1, theirs}};
        sink->OnWriteDone(1, only_theirs);
        const file_io_ranges two_of_mine[] = {{id, 2, mine_a}, {other, 1, theirs}, {id, 1, mine_b}};
        sink->OnWriteDone(3, two_of_mine);
        // 9990+100 is cut to the 10 bytes before the end at 10000. The unsorted entry goes as a
        // whole, so its first range, 700+10, is not reported either.
        const file_io_ranges odd[] = {{id, 1, beyond}, {id, 2, unsorted}};
        sink->OnReadDone(2, odd);
        // Points at the third entry, mine_b under this transfer's id, so a list of one entry
        // reports 100+100.
        sink->OnReadFailed(1, two_of_mine + 2);
        sink->OnReadFailed(0, nullptr);
        sink->OnFileError(other, 112);
        sink->OnFileError(id, 112);
    });
    // Comparing the whole list also proves the silent calls: the list with only the other file,
    // the empty failure list and the other file's error add nothing. Code 112 for this file
    // arrives as error 10004.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"on_disk 0+200 300+50", "read_done 9990+10",
                                                         "read_failed 100+100", "error 10004"}));
}

TEST_F(emule_io_transfer_test, writes_reach_the_file_and_come_back_as_on_disk) {
    auto on_disk = recorder.first_on_disk.get_future();
    host.on_loop([&] {
        ASSERT_GE(transfer->open(10000, folder / "data", range_queue(range(0, 10000)), 1, 0), 0);
        EXPECT_TRUE(transfer->is_opened());
        const std::string bytes(1000, 'z');
        transfer->write(reinterpret_cast<const std::uint8_t*>(bytes.data()), range(2000, 1000));
        EXPECT_TRUE(transfer->flush());
        EXPECT_TRUE(transfer->query());
    });
    // The wait is outside on_loop, so the loop stays free meanwhile. The recorder stores the event
    // before it fulfils the promise, so front() exists once the future is ready.
    ASSERT_TRUE(arrives(on_disk, 30));
    EXPECT_EQ(recorder.events.front(), "on_disk 2000+1000");
    // 2000 + 1000 + 7000 bytes: the write changed its own range and left both neighbours and the
    // file's length alone.
    EXPECT_EQ(read_whole_file(folder / "data"),
              std::string(2000, 'a') + std::string(1000, 'z') + std::string(7000, 'a'));
    host.on_loop([&] {
        std::string back(1000, '\0');
        EXPECT_EQ(transfer->read(reinterpret_cast<std::uint8_t*>(back.data()), range(2000, 1000), true), 1000);
        EXPECT_EQ(back, std::string(1000, 'z'));
        transfer->release();
        // After a release the id is back to -1 and a read answers -1, which sets it apart from a
        // count of bytes read.
        EXPECT_EQ(transfer->file_id(), -1);
        EXPECT_EQ(transfer->read(reinterpret_cast<std::uint8_t*>(back.data()), range(0, 10), false), -1);
    });
}

TEST_F(emule_io_transfer_test, held_copies_follow_the_writes_until_a_discard_error_or_close) {
    host.on_loop([&] {
        ASSERT_GE(transfer->open(10000, folder / "data", range_queue(), 1, 0), 0);
        EXPECT_EQ(transfer->held_writes(), nullptr);
        // One part of 4000 bytes and a short one: windows [0, 4000), [4000, 8000), [8000, 10000).
        transfer->hold_writes(10000, 4000);
        // This reference is used across the error, the reopen, the close and the release, so the
        // store must stay the same object until hold_writes(0, 0) removes it at the end.
        emule_held_writes& held = *transfer->held_writes();
        const std::string bytes(10000, 'q');
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        const auto write_all = [&] { transfer->write(data, range(0, 10000)); };

        write_all();
        EXPECT_TRUE(held.holds(range(0, 10000)));
        // Bytes 3999 and 4000 lie on either side of a window edge, so two bytes cost two whole
        // windows: even byte 0 is no longer held, while the third window is untouched.
        transfer->discard(range_queue(range(3999, 2)));
        EXPECT_FALSE(held.holds(range(0, 1)));
        EXPECT_FALSE(held.holds(range(4000, 1)));
        EXPECT_TRUE(held.holds(range(8000, 2000)));

        // After a file error the host drops writes: none are held until the
        // file is opened again.
        write_all();
        static_cast<IFileIoSystemEvents*>(transfer)->OnFileError(transfer->file_id(), 112);
        EXPECT_EQ(held.window_count(), 0u);
        write_all();
        EXPECT_EQ(held.window_count(), 0u);
        transfer->reopen(folder / "data", range_queue(), 1, 0);
        write_all();
        EXPECT_TRUE(held.holds(range(0, 10000)));

        transfer->close();
        EXPECT_EQ(held.window_count(), 0u);

        // A created file keeps the writes queued before it has its path.
        ASSERT_GE(transfer->open_created(10000), 0);
        write_all();
        transfer->reopen(folder / "data", range_queue(), 1, 0);
        EXPECT_TRUE(held.holds(range(0, 10000)));
        transfer->release();
        EXPECT_EQ(held.window_count(), 0u);
        // Zero sizes turn holding off, and held_writes() is null again as before the first
        // hold_writes.
        transfer->hold_writes(0, 0);
        EXPECT_EQ(transfer->held_writes(), nullptr);
    });
}

TEST_F(emule_io_transfer_test, a_created_file_is_not_flushed_before_it_has_its_path) {
    host.on_loop([&] {
        // The file gets an id at once, yet it does not count as opened until reopen gives it a
        // path, so an id alone does not mean that flush will succeed.
        EXPECT_GE(transfer->open_created(5000), 0);
        EXPECT_FALSE(transfer->is_opened());
        EXPECT_FALSE(transfer->flush());
    });
}

TEST_F(emule_io_transfer_test, a_file_the_host_cannot_open_gets_no_id) {
    host.on_loop([&] {
        // The folder holds no such file. The failed open leaves the transfer as if none had been
        // tried: no id, not opened, nothing to flush.
        EXPECT_EQ(transfer->open(10, folder / "missing", range_queue(), 1, 0), -1);
        EXPECT_FALSE(transfer->is_opened());
        EXPECT_FALSE(transfer->flush());
    });
}

}  // namespace
