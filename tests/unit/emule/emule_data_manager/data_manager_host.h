// What the tests of the data manager run it on: the host's real
// asynchronous I/O service, its loop on a thread of its own (the kernel
// thread), and the host's real file I/O system over real files, both in the
// kernel's holders; a data manager driven on that loop; reference values
// from independent tools (rhash, alcc); and a reader of the progress
// section of a configuration file written from its layout.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data_manager_test_support.h"
#include "emule/emule_data_manager/emule_cfg_info.h"
#include "emule/emule_data_manager/emule_data_manager_imp.h"
#include "emule/emule_data_manager/emule_data_manager_listener.h"
#include "host/services/file_io_system.h"
#include "plugin/qv_file_io_system.h"
#include "unit/runtime/real_loop.h"
#include "unit/runtime/temp_folder.h"

class data_manager_host {
public:
    explicit data_manager_host(file_io_options options = {}) {
        _loop.on_loop([&] {
            _files = std::make_unique<host_file_io_system>(_loop.io(), options);
            qv_file_io_system::replace(_files->service());
        });
    }
    ~data_manager_host() {
        _loop.on_loop([&] {
            qv_file_io_system::destroy();
            _files.reset();
        });
    }
    data_manager_host(const data_manager_host&) = delete;
    data_manager_host& operator=(const data_manager_host&) = delete;

    void on_loop(const std::function<void()>& work) { _loop.on_loop(work); }
    // Lets every completion queued so far reach the kernel.
    void turn() {
        _loop.on_loop([] {});
    }
    real_loop& loop() { return _loop; }

private:
    real_loop _loop;
    std::unique_ptr<host_file_io_system> _files;
};

// Bounded waits: a download of some tens of MB, synced to the disk, takes a
// few seconds on a slow machine.
template <typename T>
bool arrives(std::future<T>& future, int seconds = 120) {
    return future.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
}

// One data manager on the host's loop, and what it tells its listeners.
class test_download : public emule_data_manager_listener {
public:
    explicit test_download(data_manager_host& host) : _host(host) {}
    ~test_download() override { destroy(); }

    int open(const std::string& final_path, const std::string& temp_path, const std::string& cfg_path,
             std::uint64_t size, const std::string& hash, int mode) {
        int result = -1;
        {
            std::lock_guard guard(_lock);
            _completed = std::promise<void>();
            _closed = std::promise<void>();
            _completed_set = false;
            _closed_set = false;
        }
        _host.on_loop([&] {
            if (!_dm) {
                _dm = std::make_unique<emule_data_manager_imp>();
                _dm->add_listener(this);
            }
            result = _dm->open(final_path, temp_path, cfg_path, size, hash, mode);
        });
        return result;
    }
    bool start() {
        bool result = false;
        _host.on_loop([&] { result = _dm->start(); });
        return result;
    }
    void set_part_hashes(const std::vector<std::string>& hashes) {
        _host.on_loop([&] {
            for (std::size_t i = 0; i < hashes.size(); ++i)
                _dm->set_part_hash(static_cast<std::uint32_t>(i), hashes[i]);
        });
    }
    // Writes the blocks of content in the order given, a batch per turn of
    // the loop.
    void write(const std::string& content, const std::vector<range>& blocks,
               const std::string& resource = "emule://127.0.0.1:4662") {
        constexpr std::size_t batch = 128;
        for (std::size_t first = 0; first < blocks.size(); first += batch) {
            _host.on_loop([&] {
                for (std::size_t i = first; i < std::min(blocks.size(), first + batch); ++i) {
                    const range& b = blocks[i];
                    _dm->write_received_data(b, reinterpret_cast<const std::uint8_t*>(content.data()) + b.start,
                                             resource);
                }
            });
        }
    }
    bool wait_complete(int seconds = 120) {
        auto future = _completed.get_future();
        return arrives(future, seconds);
    }
    // What the data manager is doing, for the message of a failed wait.
    std::string state();
    // Waits until every written range is on disk (or seconds pass), so
    // that a close that follows does not race the flushes it waits for at
    // most a second.
    bool wait_written_on_disk(int seconds = 60) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            bool done = false;
            with([&](emule_data_manager_imp& dm) {
                const emule_cfg_info* info = dm.cfg_info();
                range_queue missing;
                if (info != nullptr) info->written_ranges().subtract_to(info->on_disk_ranges(), missing);
                done = info != nullptr && missing.empty();
            });
            if (done) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool close_and_wait() {
        auto future = _closed.get_future();
        _host.on_loop([&] { _dm->close(); });
        return arrives(future, 30);
    }
    void destroy() {
        if (_dm) _host.on_loop([&] { _dm.reset(); });
    }
    // Runs work with the data manager on the loop.
    void with(const std::function<void(emule_data_manager_imp&)>& work) {
        _host.on_loop([&] { work(*_dm); });
    }

    // A future that is ready once the data manager reports error code
    // (asked before the action that causes it).
    std::future<void> expect_error(std::uint32_t code) {
        std::lock_guard guard(_lock);
        return _awaited_errors[code].get_future();
    }
    std::future<void> expect_range_verified(const range& r) {
        std::lock_guard guard(_lock);
        return _awaited_verified[r].get_future();
    }
    std::future<void> expect_part_corrupt() {
        std::lock_guard guard(_lock);
        _awaited_corrupt = std::promise<void>();
        _awaiting_corrupt = true;
        return _awaited_corrupt.get_future();
    }

    std::vector<range> corrupt_parts() const { return locked(_corrupt); }
    std::vector<std::uint32_t> errors() const { return locked(_errors); }
    std::vector<range> verified() const { return locked(_verified); }
    int complete_count() const {
        std::lock_guard guard(_lock);
        return _complete_count;
    }

    // emule_data_manager_listener (on the loop)
    void on_range_verified(const range& r) override {
        std::lock_guard guard(_lock);
        _verified.push_back(r);
        const auto awaited = _awaited_verified.find(r);
        if (awaited != _awaited_verified.end()) {
            awaited->second.set_value();
            _awaited_verified.erase(awaited);
        }
    }
    void on_part_corrupt(const range& part) override {
        std::lock_guard guard(_lock);
        _corrupt.push_back(part);
        if (_awaiting_corrupt) _awaited_corrupt.set_value();
        _awaiting_corrupt = false;
    }
    void on_error(std::uint32_t code) override {
        std::lock_guard guard(_lock);
        _errors.push_back(code);
        const auto awaited = _awaited_errors.find(code);
        if (awaited != _awaited_errors.end()) {
            awaited->second.set_value();
            _awaited_errors.erase(awaited);
        }
    }
    void on_complete() override {
        std::lock_guard guard(_lock);
        ++_complete_count;
        if (!_completed_set) _completed.set_value();
        _completed_set = true;
    }
    void on_closed() override {
        std::lock_guard guard(_lock);
        if (!_closed_set) _closed.set_value();
        _closed_set = true;
    }

private:
    template <typename T>
    std::vector<T> locked(const std::vector<T>& v) const {
        std::lock_guard guard(_lock);
        return v;
    }

    data_manager_host& _host;
    std::unique_ptr<emule_data_manager_imp> _dm;
    mutable std::mutex _lock;
    std::vector<range> _verified;
    std::vector<range> _corrupt;
    std::vector<std::uint32_t> _errors;
    int _complete_count = 0;
    std::map<std::uint32_t, std::promise<void>> _awaited_errors;
    std::map<range, std::promise<void>> _awaited_verified;
    std::promise<void> _awaited_corrupt;
    bool _awaiting_corrupt = false;
    bool _completed_set = false;
    bool _closed_set = false;
    std::promise<void> _completed;
    std::promise<void> _closed;
};

// Pseudo-random bytes.
inline std::string make_content(std::uint64_t size, std::uint32_t seed) {
    std::mt19937_64 generator(seed);
    std::string out(size, '\0');
    std::uint64_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t v = generator();
        std::memcpy(out.data() + i, &v, 8);
    }
    for (; i < size; ++i) out[i] = static_cast<char>(generator() & 0xFF);
    return out;
}

// The blocks of [0, size) of block_size bytes (the last shorter), shuffled
// when seed is not 0.
inline std::vector<range> make_blocks(std::uint64_t size, std::uint64_t block_size, std::uint32_t seed = 0) {
    std::vector<range> blocks;
    for (std::uint64_t start = 0; start < size; start += block_size)
        blocks.emplace_back(start, std::min(block_size, size - start));
    if (seed != 0) std::shuffle(blocks.begin(), blocks.end(), std::mt19937(seed));
    return blocks;
}

inline std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// The hashes of a file by independent tools: rhash for the eD2k hash and
// the AICH root, alcc for the part hashes (only files of at least one part
// have them).
struct reference_hashes {
    std::string file_hash;                 // 16 bytes
    std::string aich_root;                 // 20 bytes
    std::vector<std::string> part_hashes;  // 16 bytes each
};

inline reference_hashes hash_with_tools(const std::string& path) {
    reference_hashes out;
    const std::string line = run_command("rhash --printf='%{ed2k} %x{aich}' '" + path + "'");
    const auto space = line.find(' ');
    if (space == std::string::npos) {
        ADD_FAILURE() << "rhash gave: " << line;
        return out;
    }
    out.file_hash = unhex(line.substr(0, space));
    out.aich_root = unhex(line.substr(space + 1, 40));
    const std::string link = run_command("alcc -p '" + path + "'");
    const auto p = link.find("|p=");
    if (p != std::string::npos) {
        std::string list = link.substr(p + 3, link.find('|', p + 3) - p - 3);
        for (std::size_t at = 0; at < list.size(); at += 33) out.part_hashes.push_back(unhex(list.substr(at, 32)));
    }
    return out;
}

// The progress section of a configuration file, read by its layout: u32
// total, head (u32 length, then its body), progress (u32 length, u64 file
// size, u32 part size, u32 4, u32 n, n filler bytes, u32 c1, c1 ranges, u32
// c2, c2 ranges). False when the bytes do not hold it.
struct cfg_progress {
    std::uint64_t file_size = 0;
    std::vector<range> on_disk;
    std::vector<range> verified_parts;
};

inline bool read_cfg_progress(const std::string& bytes, cfg_progress& out) {
    std::size_t at = 0;
    auto u32 = [&](std::uint32_t& v) {
        if (bytes.size() - at < 4) return false;
        v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
        at += 4;
        return true;
    };
    auto u64 = [&](std::uint64_t& v) {
        if (bytes.size() - at < 8) return false;
        v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
        at += 8;
        return true;
    };
    auto ranges = [&](std::vector<range>& list) {
        std::uint32_t count = 0;
        if (!u32(count) || (bytes.size() - at) / 16 < count) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            range r;
            u64(r.start);
            u64(r.length);
            list.push_back(r);
        }
        return true;
    };
    std::uint32_t total = 0, head = 0, progress = 0, part = 0, four = 0, filler = 0;
    if (!u32(total) || !u32(head) || bytes.size() - at < head) return false;
    at += head;
    if (!u32(progress) || !u64(out.file_size) || !u32(part) || !u32(four) || !u32(filler)) return false;
    if (bytes.size() - at < filler) return false;
    at += filler;
    return ranges(out.on_disk) && ranges(out.verified_parts);
}
