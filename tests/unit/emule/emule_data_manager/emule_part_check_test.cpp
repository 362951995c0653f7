#include "emule/emule_data_manager/emule_part_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emule/emule_data_manager/emule_cfg_info.h"
#include "emule/emule_data_manager/emule_data_event_publisher.h"
#include "runtime/block_size.h"
#include "tests/unit/emule/emule_data_manager/data_manager_test_support.h"
#include "tests/unit/runtime/temp_folder.h"

namespace {

constexpr std::uint64_t part = emule_part_size;

// Bytes of a simple generator, different for each seed.
std::string pseudo_random_bytes(std::uint64_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// Reads the file with pread and notes, at each read or take, whether it reaches a
// part while an earlier one has not ended yet.
class file_reader : public emule_hash_file_helper {
public:
    file_reader(const std::string& path, const event_recorder& recorder)
        : _fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), _recorder(recorder) {}
    ~file_reader() override { ::close(_fd); }
    bool overlapped = false;

    std::int32_t read(std::uint64_t position, std::uint8_t* buffer, std::uint32_t length) override {
        note_position(position);
        return static_cast<std::int32_t>(::pread(_fd, buffer, length, static_cast<off_t>(position)));
    }
    void hint(const range&) override {}

    // With hold_windows, the reader also holds the bytes of some windows as
    // a store of written bytes would: every even window of a part whole,
    // and window 3 of each part from its third step on.
    bool hold_windows = false;
    std::size_t held_answers = 0;
    emule_held_bytes take_held(std::uint64_t position, std::uint64_t length, const range&) override {
        if (!hold_windows) return {};
        note_position(position);
        const range whole(position / part * part, part);
        const range window = emule_part_check::slab_window(whole, position);
        const std::uint64_t index = (window.start - whole.start) / emule_part_check::slab_bytes;
        std::uint64_t from = window.start;
        if (index == 3) {
            from += 2 * emule_hash_calc_manager::step_bytes;
        } else if (index % 2 != 0) {
            return {};
        }
        if (position < from) return {};
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(window.length);
        const auto n = ::pread(_fd, bytes->data(), bytes->size(), static_cast<off_t>(window.start));
        if (n <= 0) return {};
        bytes->resize(static_cast<std::size_t>(n));
        if (position >= window.start + bytes->size()) return {};
        ++held_answers;
        const std::uint64_t offset = position - window.start;
        return emule_held_bytes{bytes, static_cast<std::size_t>(offset), std::min(length, bytes->size() - offset)};
    }

private:
    // A part is read (or taken) while an earlier one has not ended yet.
    void note_position(std::uint64_t position) {
        std::size_t ended = 0;
        for (const auto& e : _recorder.events) ended += e.starts_with("inner hash_job_") ? 1 : 0;
        if (position / part > ended) overlapped = true;
    }

    int _fd;
    const event_recorder& _recorder;
};

// Four parts (the last short) hashed as the kernel does, on the hash
// library's workers with the manager yielding between turns, so a part is
// read while the one before it still hashes. The verdicts come in part
// order and every digest matches those of independent tools: rhash for
// the parts' MD4, Python's hashlib for the SHA-1 of the AICH and block-id
// blocks. The same holds when the reader hands over some windows it holds
// (whole, and from within) and the others are read.
TEST(emule_part_check, parts_hashed_side_by_side_keep_their_order_and_match_independent_hashes) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held windows and reads" : "reads");
        temp_folder folder;
        const std::string path = folder / "data.bin";
        const std::uint64_t size = 3 * part + 300000;
        write_whole_file(path, pseudo_random_bytes(size, 7));
        const std::string dir = folder.path();
        std::istringstream md4_lines(output_of("cd '" + dir +
                                               "' && python3 -c \"import sys; d=open('data.bin','rb').read(); "
                                               "[open('p%d' % i,'wb').write(d[i*9728000:(i+1)*9728000]) for i in "
                                               "range(4)]\" && rhash --printf='%x{md4}\\n' p0 p1 p2 p3"));
        std::vector<std::string> part_md4(4);
        for (auto& h : part_md4) md4_lines >> h;
        ASSERT_EQ(part_md4[3].size(), 32u) << "rhash gave no digests";
        std::istringstream sha1_lines(output_of(
            "cd '" + dir +
            "' && python3 -c \"import hashlib; d=open('data.bin','rb').read(); s=len(d); P=9728000\n"
            "for p in range(0, s, P):\n"
            "  e=min(p+P, s)\n"
            "  for b in range(p, e, 184320): print('a', b, hashlib.sha1(d[b:min(b+184320, e)]).hexdigest())\n"
            "for b in range(0, s, 262144): print('b', b // 262144, hashlib.sha1(d[b:b+262144]).hexdigest())\""));
        std::map<std::uint64_t, std::string> aich_leaf;
        std::map<std::uint32_t, std::string> bcid;
        for (std::string kind, at, hash; sha1_lines >> kind >> at >> hash;) {
            if (kind == "a") aich_leaf[std::stoull(at)] = hash;
            if (kind == "b") bcid[static_cast<std::uint32_t>(std::stoul(at))] = hash;
        }
        ASSERT_EQ(aich_leaf.size(), 3 * 53 + 2u);

        emule_cfg_info info(size, part, std::string(16, '\x01'));
        ASSERT_EQ(info.bcid_block_size(), 262144u);
        // Part 1 is given part 0's hash (corrupt), part 2 none (an error).
        info.set_part_hash(0, unhex(part_md4[0]));
        info.set_part_hash(1, unhex(part_md4[0]));
        info.set_part_hash(3, unhex(part_md4[3]));
        emule_data_event_publisher publisher;
        event_recorder recorder;
        publisher.add_listener(&recorder);
        publisher.add_inner_listener(&recorder);
        file_reader reader(path, recorder);
        reader.hold_windows = held;
        std::deque<std::function<void()>> posted;
        emule_hash_calc_manager manager(&reader,
                                        [&](std::function<void()> call) { posted.push_back(std::move(call)); });
        {
            emule_part_check check(&publisher, &info, nullptr, &manager);
            for (std::uint64_t p = 0; p < 4; ++p) check.add_job(info.part_range(p));
            while (!posted.empty()) {
                auto call = std::move(posted.front());
                posted.pop_front();
                call();
            }
            EXPECT_TRUE(manager.idle());
            EXPECT_EQ(check.job_count(), 0u);
        }
        EXPECT_TRUE(reader.overlapped);
        EXPECT_EQ(reader.held_answers > 0, held);

        std::vector<std::string> verdicts;
        for (const auto& e : recorder.events) {
            if (e.starts_with("range_verified") || e.starts_with("part_corrupt") || e.starts_with("inner error"))
                verdicts.push_back(e);
        }
        EXPECT_EQ(verdicts, (std::vector<std::string>{"range_verified 0+9728000", "part_corrupt 9728000+9728000",
                                                      "inner error 40001", "range_verified 29184000+300000"}));
        EXPECT_EQ(info.verified_ranges().ranges(), (std::vector<range>{range(0, part), range(3 * part, 300000)}));

        // Every AICH block has its leaf, whatever its part's verdict.
        EXPECT_EQ(info.aich_hashed_ranges().ranges(), std::vector<range>{range(0, size)});
        for (const auto& [start, hash] : aich_leaf) {
            const std::uint64_t end = std::min({start + 184320, (start / part + 1) * part, size});
            aich_hash leaf;
            ASSERT_TRUE(info.aich_tree().get_block_hash(start, end - start, leaf)) << start;
            EXPECT_EQ(lower_hex(leaf.to_string()), hash) << start;
        }
        // Block ids are kept for the blocks wholly inside the verified parts.
        for (const auto& [index, hash] : bcid) {
            const range block(index * std::uint64_t{262144}, std::min<std::uint64_t>(262144, size - index * 262144));
            const bool kept = range(0, part).is_contain(block) || range(3 * part, 300000).is_contain(block);
            std::string got;
            ASSERT_EQ(info.get_bcid(index, got), kept) << index;
            if (kept) {
                EXPECT_EQ(lower_hex(got), hash) << index;
            }
        }
    }
}

// The check goes away while the parts it reads still hash on the library's
// workers and the manager still holds its jobs (as the verify manager tears
// down: the check, then the manager, its posted turns never run). The AICH
// leaves of the blocks read so far are taken and match Python's hashlib;
// nothing is kept of a block not read to its end.
TEST(emule_part_check, a_check_destroyed_while_its_parts_hash_keeps_only_whole_blocks_read) {
    temp_folder folder;
    const std::string path = folder / "data.bin";
    const std::uint64_t size = 3 * part;
    write_whole_file(path, pseudo_random_bytes(size, 11));
    std::istringstream sha1_lines(
        output_of("cd '" + folder.path() +
                  "' && python3 -c \"import hashlib; d=open('data.bin','rb').read(); P=9728000\n"
                  "for p in range(0, len(d), P):\n"
                  "  for b in range(p, p+P, 184320): print(b, hashlib.sha1(d[b:min(b+184320, p+P)]).hexdigest())\""));
    std::map<std::uint64_t, std::string> aich_leaf;
    for (std::string at, hash; sha1_lines >> at >> hash;) aich_leaf[std::stoull(at)] = hash;
    ASSERT_EQ(aich_leaf.size(), 3 * 53u);

    emule_cfg_info info(size, part, std::string(16, '\x01'));
    emule_data_event_publisher publisher;
    struct : emule_hash_file_helper {
        int fd = -1;
        std::uint64_t furthest = 0;
        std::int32_t read(std::uint64_t position, std::uint8_t* buffer, std::uint32_t length) override {
            furthest = std::max(furthest, position + length);
            return static_cast<std::int32_t>(::pread(fd, buffer, length, static_cast<off_t>(position)));
        }
        void hint(const range&) override {}
    } reader;
    reader.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::deque<std::function<void()>> posted;
    {
        emule_hash_calc_manager manager(&reader,
                                        [&](std::function<void()> call) { posted.push_back(std::move(call)); });
        emule_part_check check(&publisher, &info, nullptr, &manager);
        for (std::uint64_t p = 0; p < 3; ++p) check.add_job(info.part_range(p));
        // Turns (most of them find the workers still busy) until the second
        // part is half read.
        while (reader.furthest < part + part / 2 && !posted.empty()) {
            auto call = std::move(posted.front());
            posted.pop_front();
            call();
        }
        ASSERT_GE(reader.furthest, part + part / 2);
        ASSERT_FALSE(manager.idle());
    }
    posted.clear();
    ::close(reader.fd);

    const auto& hashed = info.aich_hashed_ranges().ranges();
    ASSERT_FALSE(hashed.empty());
    EXPECT_TRUE(info.aich_hashed_ranges().is_contain(range(0, 184320)));
    for (const range& r : hashed) {
        // Whole blocks only: each run begins and ends at a block's edge.
        EXPECT_TRUE(aich_leaf.count(r.start)) << r.start;
        EXPECT_TRUE(aich_leaf.count(r.end()) || r.end() % part == 0) << r.end();
        for (std::uint64_t start = r.start; start < r.end();) {
            const std::uint64_t end = std::min(start + 184320, (start / part + 1) * part);
            aich_hash leaf;
            ASSERT_TRUE(info.aich_tree().get_block_hash(start, end - start, leaf)) << start;
            EXPECT_EQ(lower_hex(leaf.to_string()), aich_leaf[start]) << start;
            start = end;
        }
    }
}

// Host reads that must wait (answered 0, then reported ready on a later
// turn) and one that fails, among parts hashed side by side: the failed
// part ends as failed and the others verify, all in part order, with the
// MD4 of rhash.
TEST(emule_part_check, reads_that_wait_or_fail_leave_the_other_parts_verified_in_order) {
    temp_folder folder;
    const std::string path = folder / "data.bin";
    const std::uint64_t size = 4 * part + 500000;
    write_whole_file(path, pseudo_random_bytes(size, 5));
    std::istringstream md4_lines(output_of("cd '" + folder.path() +
                                           "' && python3 -c \"d=open('data.bin','rb').read(); "
                                           "[open('p%d' % i,'wb').write(d[i*9728000:(i+1)*9728000]) for i in "
                                           "range(5)]\" && rhash --printf='%x{md4}\\n' p0 p1 p2 p3 p4 && "
                                           "rhash --printf='%x{ed2k}\\n' data.bin"));
    std::vector<std::string> hashes(6);  // the parts', then the file's
    for (auto& hash : hashes) {
        md4_lines >> hash;
        ASSERT_EQ(hash.size(), 32u) << "rhash gave no digest";
    }
    emule_cfg_info info(size, part, unhex(hashes[5]));
    for (std::uint32_t i = 0; i < 5; ++i) info.set_part_hash(i, unhex(hashes[i]));
    emule_data_event_publisher publisher;
    event_recorder recorder;
    publisher.add_inner_listener(&recorder);
    std::deque<std::function<void()>> posted;
    std::unique_ptr<emule_hash_calc_manager> manager;
    // Every seventh read waits for a load; part 2 fails at its fourth MiB.
    struct : emule_hash_file_helper {
        int fd = -1;
        int reads = 0;
        std::deque<std::function<void()>>* posted = nullptr;
        std::unique_ptr<emule_hash_calc_manager>* manager = nullptr;
        std::int32_t read(std::uint64_t position, std::uint8_t* buffer, std::uint32_t length) override {
            if (position == 2 * part + (std::uint64_t{4} << 20)) {
                posted->push_back(
                    [this, position, length] { (*manager)->on_read_failed(range_queue(range(position, length))); });
                return 0;
            }
            if (++reads % 7 == 0) {
                posted->push_back(
                    [this, position, length] { (*manager)->on_read_done(range_queue(range(position, length))); });
                return 0;
            }
            return static_cast<std::int32_t>(::pread(fd, buffer, length, static_cast<off_t>(position)));
        }
        void hint(const range&) override {}
    } reader;
    reader.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    reader.posted = &posted;
    reader.manager = &manager;
    manager = std::make_unique<emule_hash_calc_manager>(
        &reader, [&](std::function<void()> call) { posted.push_back(std::move(call)); });
    {
        emule_part_check check(&publisher, &info, nullptr, manager.get());
        for (std::uint64_t p = 0; p < 5; ++p) check.add_job(info.part_range(p));
        while (!posted.empty()) {
            auto call = std::move(posted.front());
            posted.pop_front();
            call();
        }
        EXPECT_TRUE(manager->idle());
        EXPECT_EQ(check.job_count(), 0u);
    }
    manager.reset();
    ::close(reader.fd);
    std::vector<std::string> expected;
    for (std::uint64_t p = 0; p < 5; ++p) {
        const range r = info.part_range(p);
        if (p == 2) {
            expected.push_back("inner hash_job_failed " + event_recorder::text(r));
            continue;
        }
        expected.push_back("inner hash_job_done " + event_recorder::text(r));
    }
    std::vector<std::string> job_ends;
    for (const auto& e : recorder.events) {
        if (e.starts_with("inner hash_job_")) job_ends.push_back(e);
    }
    EXPECT_EQ(job_ends, expected);
    EXPECT_EQ(info.verified_ranges().ranges(),
              (std::vector<range>{range(0, 2 * part), range(3 * part, size - 3 * part)}));
}

}  // namespace
