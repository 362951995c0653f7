#include "task/emule_download_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "com_class/kernel_control.h"
#include "emule/emule_data_manager/emule_data_manager.h"
#include "emule/emule_data_manager/emule_data_manager_listener.h"
#include "platform/win32/clock.h"
#include "task/emule_download_task_listener.h"
#include "task/emule_task_list.h"
#include "task/task_file_info.h"
#include "unit/emule/emule_data_manager/data_manager_host.h"
#include "unit/runtime/kernel_files.h"

namespace {

// Little-endian fields read from raw bytes, independent of the record
// structs.
std::uint64_t le(const std::uint8_t* at, int width) {
    // The highest byte is shifted in first, so bytes 34 12 with width 2 give 0x1234. Widths up to
    // 8 fit the result.
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

std::string text_at(const std::uint8_t* at, std::size_t field) {
    // strnlen stops at the field's end, so a text that fills its field without a NUL is returned
    // whole and the next field is never read.
    const char* p = reinterpret_cast<const char*>(at);
    return std::string(p, strnlen(p, field));
}

// Callbacks can arrive on the kernel's thread while the test thread reads, so the counters, the
// log and the promise are changed under one lock.
class recording_listener : public emule_download_task_listener {
public:
    void on_task_started(emule_download_task*) override {
        std::lock_guard guard(_lock);
        ++started;
        // A promise may be set only once and throws on a second set_value, so later starts are
        // counted without signalling again.
        if (!_started_set) _started.set_value();
        _started_set = true;
    }
    void on_task_ended(emule_download_task*, std::uint32_t state) override {
        std::lock_guard guard(_lock);
        // States are kept in order of arrival, so a test can check both the code and that each run
        // ended exactly once.
        ended_states.push_back(state);
    }
    void on_task_removed(emule_download_task*) override {
        std::lock_guard guard(_lock);
        ++removed;
    }
    void get_task_object(emule_download_task*, IEmuleTask** out) override { *out = nullptr; }

    // Ready once the next start has been reported.
    std::future<void> next_start() {
        // A promise hands out its future once, so each wait needs a fresh one. Call this before
        // starting the task: a start reported earlier would have gone to the old promise.
        std::lock_guard guard(_lock);
        _started = std::promise<void>();
        _started_set = false;
        return _started.get_future();
    }
    std::vector<std::uint32_t> ended() {
        // Returns a copy taken under the lock, so the caller can compare it while callbacks
        // continue.
        std::lock_guard guard(_lock);
        return ended_states;
    }

    int started = 0;
    int removed = 0;
    std::vector<std::uint32_t> ended_states;

private:
    std::mutex _lock;
    std::promise<void> _started;
    // Tells whether the current promise has been used; guarded by _lock and reset together with
    // the promise.
    bool _started_set = false;
};

// Builds a link with a made-up hash that depends only on the seed. Seed 1 gives 1, 18, 35 and so
// on, with the last byte, 256, wrapping to 0. Tasks are looked up by hash, so different seeds mean
// different files, while content written under such a link will not match its hash.
ed2k_file_link make_link(const std::string& name, std::uint64_t size, std::uint8_t seed) {
    std::uint8_t hash[16];
    for (int i = 0; i < 16; ++i) hash[i] = static_cast<std::uint8_t>(seed + i * 17);
    return ed2k_file_link(name, size, hash);
}

// A kernel on the host's real loop and file system; tasks are driven from
// the test thread, which is a host thread.
class emule_download_task_test : public ::testing::Test {
protected:
    void SetUp() override {
        host.on_loop([] { ASSERT_TRUE(start_kernel()); });
    }
    void TearDown() override {
        host.on_loop([] { stop_kernel(); });
    }

    // The task gets plain pointers to the fixture's listener and factory, so it must be destroyed
    // before the fixture. A unique_ptr local to the test body meets this, since it goes before
    // TearDown runs.
    std::unique_ptr<emule_download_task> make_task(const ed2k_file_link& link, std::uint32_t kind = 0) {
        return std::make_unique<emule_download_task>(link, folder.path(), "", folder / "cfg", kind, &listener,
                                                     &task_only);
    }
    // Starts `task` and waits until the kernel has run the start.
    void start(emule_download_task& task) {
        task.start();
        host.turn();
    }
    void with_data(emule_download_task& task, const std::function<void(emule_data_manager&)>& work) {
        host.on_loop([&] {
            // A failed ASSERT leaves only this lambda: the work is skipped and the failure
            // recorded, but the calling test carries on.
            ASSERT_NE(task.get_data_manager(), nullptr);
            work(*task.get_data_manager());
        });
    }

    kernel_files_in_temp kernel_files;
    data_manager_host host;
    temp_folder folder;
    recording_listener listener;
    // The task alone: its data manager, no download logic (this host runs
    // no range dispatcher).
    download_task_factory task_only;
};

TEST_F(emule_download_task_test, the_statistics_record_holds_each_field_at_its_offset) {
    const ed2k_file_link link = make_link("movie.avi", 300000, 1);
    auto task = make_task(link);

    std::uint8_t bytes[2132];
    task_statistics record;
    task->get_statistics(record);
    std::memcpy(bytes, &record, sizeof bytes);
    EXPECT_EQ(le(bytes + 0, 8), 300000u);
    EXPECT_EQ(std::memcmp(bytes + 2056, link.get_file_hash().data(), 16), 0);
    EXPECT_EQ(le(bytes + 2072, 4), 10u);
    EXPECT_EQ(le(bytes + 2100, 4), 0u) << "a new download's data is not ready yet";

    auto started = listener.next_start();
    start(*task);
    ASSERT_TRUE(ready(started));
    host.on_loop([&] { task->on_file_ready(); });
    task->get_statistics(record);
    std::memcpy(bytes, &record, sizeof bytes);
    EXPECT_EQ(text_at(bytes + 8, 1024), folder / "movie.avi");
    EXPECT_EQ(text_at(bytes + 1032, 1024), folder / "movie.avi.emule.qx");
    EXPECT_EQ(le(bytes + 2072, 4), 0u);
    EXPECT_EQ(le(bytes + 2100, 4), 1u);

    // Written bytes reach the record on the kernel's next update, one
    // second after the open, which shows a speed for them at once.
    const std::string content = make_content(184320, 7);
    with_data(*task, [&](emule_data_manager& dm) {
        dm.write_received_data(range(0, content.size()), reinterpret_cast<const std::uint8_t*>(content.data()),
                               "emule://127.0.0.1:4662");
    });
    {
        // The update comes a second after the open, whatever the speed of
        // this machine: the rate spans no empty interval.
        const bool was_real = kp_clock::scale() != 0;
        kp_clock::use_manual();
        kp_clock::advance_ms(emule_download_task::update_period_ms);
        host.on_loop([&] { task->on_timer(emule_download_task::timer_update); });
        if (was_real) kp_clock::use_real();
    }
    task->get_statistics(record);
    std::memcpy(bytes, &record, sizeof bytes);
    EXPECT_EQ(le(bytes + 2120, 8), 184320u);
    EXPECT_GT(le(bytes + 2092, 4), 0u);
    EXPECT_GE(le(bytes + 2108, 4), le(bytes + 2116, 4));

    // An upload-only share has its data ready from the start.
    auto share = make_task(make_link("shared.bin", 10, 2), emule_task::kind_upload);
    share->get_statistics(record);
    std::memcpy(bytes, &record, sizeof bytes);
    EXPECT_EQ(le(bytes + 2100, 4), 1u);
}

// Filling the record needs no kernel, so this is a plain test. The fields follow each other
// without padding and end at 324 + 128 = 452. The 8-byte value at 290 is not on an 8-byte
// boundary, so the record has to stay packed.
TEST(peer_info_record, fields_sit_at_their_offsets_and_texts_are_cut_on_a_character) {
    task_peer_view peer;
    peer.has_download_pipe = true;
    peer.client_id = 0x01020304;
    // 200 two-byte characters: 400 bytes, cut to the 127 whole characters
    // that fit before the terminating NUL.
    for (int i = 0; i < 200; ++i) peer.nick_name += "\xC3\xA9";
    const std::uint8_t ip[4] = {127, 0, 0, 9};
    std::memcpy(&peer.ip, ip, 4);
    peer.tcp_port = 4662;
    peer.source_type = 4;
    peer.percent = 55;
    peer.received_bytes = 0x1122334455667788ull;
    peer.uploaded_bytes = 99;
    peer.connect_tick = 123456;
    peer.download_speed = 1000;
    peer.upload_speed = 7;
    peer.state = 2;
    peer.remote_queue_rank = 31;
    peer.emule_version = 0x3C;

    peer_info_record record;
    fill_peer_info_record(peer, record);
    std::uint8_t b[452];
    std::memcpy(b, &record, sizeof b);
    EXPECT_EQ(le(b + 0, 4), 0x01020304u);
    const std::string nick = text_at(b + 4, 256);
    // 127 characters of 2 bytes make 254. A 255th byte would fit before the NUL but would be half
    // a character.
    EXPECT_EQ(nick.size(), 254u);
    EXPECT_EQ(b[4 + 255], 0);
    EXPECT_EQ(text_at(b + 260, 20), "127.0.0.9");
    EXPECT_EQ(le(b + 280, 2), 4662u);
    EXPECT_EQ(le(b + 282, 4), 4u);
    EXPECT_EQ(le(b + 286, 4), 55u);
    EXPECT_EQ(le(b + 290, 8), 0x1122334455667788ull);
    EXPECT_EQ(le(b + 298, 8), 99u);
    EXPECT_EQ(le(b + 306, 4), 123456u);
    EXPECT_EQ(le(b + 310, 4), 1000u);
    EXPECT_EQ(le(b + 314, 4), 7u);
    // The state goes in as 2 and comes out as 3, so this field is derived from the peer rather
    // than copied.
    EXPECT_EQ(le(b + 318, 4), 3u) << "a peer we upload to is transferring";
    EXPECT_EQ(le(b + 322, 2), 31u);
    // With no mod text the version takes its place, printed in decimal: 0x3C is 60.
    EXPECT_EQ(text_at(b + 324, 128), "60");

    // A mod text of 200 ASCII bytes keeps 127 and the NUL; without a
    // download pipe the percentage is 0.
    peer.mod_text = std::string(200, 'm');
    peer.has_download_pipe = false;
    // The same record is filled again, so the old 55 and "60" must be overwritten, not merely left
    // unset.
    fill_peer_info_record(peer, record);
    std::memcpy(b, &record, sizeof b);
    EXPECT_EQ(text_at(b + 324, 128), std::string(127, 'm'));
    EXPECT_EQ(b[451], 0);
    EXPECT_EQ(le(b + 286, 4), 0u);
}

// Both tasks share one link and so one hash. Only one running task may hold a hash in the task
// list, and the loser must not disturb the holder's entry.
TEST_F(emule_download_task_test, a_second_task_for_a_running_file_fails_and_leaves_the_first_running) {
    const ed2k_file_link link = make_link("twice.bin", 5000, 3);
    auto first = make_task(link);
    auto second = make_task(link);
    auto started = listener.next_start();
    start(*first);
    ASSERT_TRUE(ready(started));
    // No future is awaited here, because the start is expected to fail; the loop turn inside the
    // helper is enough for the failure to show.
    start(*second);

    EXPECT_EQ(first->get_state(), emule_task::state_running);
    EXPECT_EQ(second->get_state(), emule_task::state_failed);
    EXPECT_EQ(second->get_error_code(), -1);
    EXPECT_EQ(second->get_run_status(), emule_download_task::run_stopped);
    // The list is read on the loop thread. Finding the first task proves that the failed one
    // neither replaced nor removed its entry.
    host.on_loop([&] { EXPECT_EQ(emule_task_list::instance()->find_task(link.get_file_hash()), first.get()); });
    task_statistics record;
    second->get_statistics(record);
    // EXPECT_EQ takes its arguments by reference, which cannot bind to a packed field, so the
    // value is copied out first.
    const std::uint32_t state = record.state;
    EXPECT_EQ(state, 12u);
}

TEST_F(emule_download_task_test, a_file_name_that_cannot_be_placed_fails_with_its_own_code_not_the_duplicate_one) {
    for (const char* name : {"../escape.bin", "a/b.bin", ".."}) {
        auto task = make_task(make_link(name, 5000, 9));
        start(*task);
        EXPECT_EQ(task->get_state(), emule_task::state_failed) << name;
        EXPECT_EQ(task->get_error_code(), emule_download_task::error_bad_location) << name;
        EXPECT_NE(task->get_error_code(), emule_download_task::error_duplicate) << name;
    }
}

TEST_F(emule_download_task_test, a_host_thread_stops_a_running_task_and_a_second_start_resumes_its_progress) {
    // Three parts, hashed by rhash and alcc; the first part is downloaded.
    const std::uint64_t part = 9728000;
    const std::string content = make_content(3 * part - 5000, 4);
    write_whole_file(folder / "source", content);
    const reference_hashes reference = hash_with_tools(folder / "source");
    ASSERT_EQ(reference.part_hashes.size(), 3u);
    ed2k_file_link link("resume.bin", content.size(),
                        reinterpret_cast<const std::uint8_t*>(reference.file_hash.data()));
    std::vector<kademlia_uint128> part_hashes;
    for (const std::string& h : reference.part_hashes)
        part_hashes.emplace_back(reinterpret_cast<const std::uint8_t*>(h.data()));
    link.set_part_hashes(part_hashes);

    auto task = make_task(link);
    auto started = listener.next_start();
    start(*task);
    ASSERT_TRUE(ready(started));
    EXPECT_EQ(task->get_state(), emule_task::state_running);
    // The stop comes once the first part is verified (its bytes are on disk
    // then), so what is checked is what the stop keeps, not how fast the
    // disk is.
    struct part_watch final : emule_data_manager_listener {
        std::promise<void> verified;
        std::uint64_t part_end = 0;
        bool seen = false;
        void on_range_verified(const range& r) override {
            if (!seen && r.start == 0 && r.end() >= part_end) {
                seen = true;
                verified.set_value();
            }
        }
    } watch;
    watch.part_end = part;
    auto part_verified = watch.verified.get_future();
    with_data(*task, [&](emule_data_manager& dm) { dm.add_listener(&watch); });
    for (const range& block : make_blocks(part, 184320)) {
        with_data(*task, [&](emule_data_manager& dm) {
            dm.write_received_data(block, reinterpret_cast<const std::uint8_t*>(content.data()) + block.start,
                                   "emule://127.0.0.1:4662");
        });
    }
    ASSERT_TRUE(ready(part_verified));
    with_data(*task, [&](emule_data_manager& dm) { dm.remove_listener(&watch); });
    task->request_stop();
    task->request_stop();
    task->stop_and_wait();
    EXPECT_EQ(task->get_state(), emule_task::state_stopped);
    EXPECT_EQ(task->get_run_status(), emule_download_task::run_stopped);
    EXPECT_EQ(listener.ended(), std::vector<std::uint32_t>{10});
    host.on_loop([&] { EXPECT_EQ(emule_task_list::instance()->find_task(link.get_file_hash()), nullptr); });

    // What the close left on disk: the data file with the written part, the
    // configuration file in the configuration folder.
    std::string hex = lower_hex(reference.file_hash);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string cfg_path = folder / ("cfg/" + hex + ".cfg");
    cfg_progress progress;
    ASSERT_TRUE(read_cfg_progress(read_whole_file(cfg_path), progress)) << cfg_path;
    range_queue saved(progress.on_disk);
    saved.add_ranges(progress.verified_parts);
    EXPECT_EQ(saved.total_length(), part);
    EXPECT_EQ(read_whole_file(folder / "resume.bin.emule.qx").substr(0, part), content.substr(0, part));

    // Started again, it resumes: opened as new it would delete that
    // configuration file and start from nothing.
    started = listener.next_start();
    start(*task);
    ASSERT_TRUE(ready(started));
    with_data(*task, [&](emule_data_manager& dm) { EXPECT_EQ(dm.get_downloaded_bytes(), part); });
    task->stop_and_wait();
    EXPECT_EQ(listener.ended(), (std::vector<std::uint32_t>{10, 10}));
    // A stopped task's stop returns at once.
    task->stop_and_wait();
}

TEST_F(emule_download_task_test, rename_makes_the_name_safe_and_the_file_and_task_agree) {
    auto task = make_task(make_link("old.bin", 5000, 5));
    EXPECT_FALSE(task->rename_file("new.bin")) << "no data manager before the start";
    auto started = listener.next_start();
    start(*task);
    ASSERT_TRUE(ready(started));

    struct rename_case {
        std::string asked;
        bool accepted;
        std::string name;
    };
    const rename_case cases[] = {
        {"a:b?c*.bin", true, "axbxcx.bin"}, {"../outside.bin", false, "axbxcx.bin"}, {"..", false, "axbxcx.bin"},
        {"", false, "axbxcx.bin"},          {"bad\x01name", false, "axbxcx.bin"},    {"plain.bin", true, "plain.bin"},
    };
    for (const rename_case& c : cases) {
        EXPECT_EQ(task->rename_file(c.asked), c.accepted) << c.asked;
        EXPECT_EQ(task->get_file_name(), c.name) << c.asked;
        task_statistics record;
        task->get_statistics(record);
        EXPECT_EQ(std::string(record.file_path), folder / c.name);
        EXPECT_EQ(std::string(record.temp_file_path), folder / c.name + ".emule.qx");
        with_data(*task, [&](emule_data_manager& dm) { EXPECT_EQ(dm.get_file_path(), folder / c.name); });
    }
}

// Three reader threads call getters and setters in a tight loop while the loop thread writes data
// and the test thread renames. The final totals show that no update was lost.
TEST_F(emule_download_task_test, host_threads_read_while_the_kernel_thread_changes_the_task) {
    auto task = make_task(make_link("busy.bin", 409600, 6));
    auto started = listener.next_start();
    start(*task);
    ASSERT_TRUE(ready(started));

    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            for (int n = 0; !done.load(); ++n) {
                task_statistics record;
                task->get_statistics(record);
                const std::uint32_t connected = record.connected_sources;
                const std::uint32_t transferring = record.transferring_sources;
                // Both counts come from one copy of the record, so a torn snapshot could show more
                // transferring sources than connected ones.
                EXPECT_GE(connected, transferring);
                (void)task->get_file_name();
                (void)task->get_peer_info_list();
                transfer_stat own, p2sp, bt;
                task->get_transfer_stats(own, p2sp, bt);
                // The setters' effects are not checked; they are here to compete with the kernel
                // thread for the task's state.
                task->set_speedup_option(static_cast<std::uint32_t>(r), r % 2 == 0);
                if (n % 64 == 0) task->set_speedup_param("param");
                task->set_resource_tuning(r, r, r);
                task->set_resource_tuning(3, 1, 1);
                task->set_resource_tuning(-1, 1, 1);
                task->set_resource_entry(11, resource_setting_entry{});
                task->set_report_info("a", "b", r);
            }
        });
    }
    const std::string content = make_content(4096, 3);
    for (int i = 0; i < 100; ++i) {
        host.on_loop([&] {
            task->get_transfer_stat().counter[2] += 100;
            // 100 blocks of 4096 bytes fill the 409600-byte file exactly, each block starting
            // where the previous one ended.
            task->get_data_manager()->write_received_data(range(static_cast<std::uint64_t>(i) * 4096, 4096),
                                                          reinterpret_cast<const std::uint8_t*>(content.data()),
                                                          "emule://127.0.0.1:4662");
            task->on_timer(emule_download_task::timer_update);
        });
        // Ten of the hundred rounds rename the file from the test thread, outside the loop,
        // between two writes.
        if (i % 10 == 0) task->rename_file("busy" + std::to_string(i) + ".bin");
    }
    // The flag must be set before the joins, since the readers leave their loop only when they see
    // it.
    done = true;
    for (std::thread& t : readers) t.join();

    task->stop_and_wait();
    transfer_stat own, p2sp, bt;
    task->get_transfer_stats(own, p2sp, bt);
    // 100 rounds of 100 make 10000, and the counters stay readable after the stop.
    EXPECT_EQ(own.counter[2], 10000u);
    task_statistics record;
    task->get_statistics(record);
    // Packed fields: read by value.
    const std::uint64_t downloaded = record.downloaded_bytes;
    const std::uint64_t written = record.written_bytes;
    // Downloaded bytes follow the transfer counters while written bytes follow the data manager,
    // hence 10000 against 409600 in the same record.
    EXPECT_EQ(downloaded, 10000u);
    EXPECT_EQ(written, 100u * 4096);
}

TEST_F(emule_download_task_test, the_kernel_stop_stops_running_tasks_and_leaves_them_to_their_owner) {
    const ed2k_file_link link = make_link("owned.bin", 5000, 7);
    auto task = make_task(link);
    auto started = listener.next_start();
    start(*task);
    ASSERT_TRUE(ready(started));

    // The kernel is stopped under a running task. The checks follow without any wait, so the task
    // must be stopped and its end reported by the time this call returns.
    host.on_loop([] { stop_kernel(); });
    EXPECT_EQ(task->get_run_status(), emule_download_task::run_stopped);
    EXPECT_EQ(listener.ended(), std::vector<std::uint32_t>{10});
    // The host object still owns the task: its release deletes it once, and
    // its stop waits for nothing.
    task->stop_and_wait();
    task.reset();
    EXPECT_EQ(listener.removed, 1);

    // A task made while no kernel runs stops at once too.
    auto idle = make_task(make_link("idle.bin", 10, 8));
    idle->start();
    idle->stop_and_wait();
    EXPECT_EQ(idle->get_run_status(), emule_download_task::run_stopped);
    // The kernel is started again so that TearDown has a running one to stop, as in the other
    // tests.
    host.on_loop([] { ASSERT_TRUE(start_kernel()); });
}

}  // namespace
