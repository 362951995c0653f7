// null_data_manager: a download's data manager for tests that holds no
// file: it opens and starts, knows no name, size, hash or ranges, has
// nothing verified and no data input or output, reads nothing (-1) and
// drops what it is given. A test derives from it and overrides only what it
// looks at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emule/emule_data_manager/emule_data_manager.h"
#include "runtime/range.h"
#include "runtime/range_queue.h"

// Overrides that keep no state, so calls may come in any order and none changes what a later one
// answers. The answers are not worked out from each other: a test that overrides get_file_size
// alone still gets false from is_complete and an empty queue from get_verified_ranges, so related
// getters must be overridden together. Of the methods with an out parameter, only
// get_verified_ranges writes to it; the others leave the caller's value as it was.
class null_data_manager : public emule_data_manager {
public:
    int open(const std::string&, const std::string&, const std::string&, std::uint64_t, const std::string&,
             int) override {
        return 0;
    }
    bool start() override { return true; }
    void close() override {}
    // The pointer is not kept, so no listener is ever called from here; a test that waits for a
    // callback has to override this and store the pointer itself.
    void add_listener(emule_data_manager_listener*) override {}
    void remove_listener(emule_data_manager_listener*) override {}
    std::string get_file_path() override { return {}; }
    std::string get_cfg_path() override { return {}; }
    std::uint64_t get_file_size() override { return 0; }
    std::string get_file_hash() override { return {}; }
    void get_cid_ranges(range_queue&) override {}
    void get_priority_ranges(range_queue&) override {}
    // The string stays untouched, so only the result tells the caller that there is no list.
    bool get_bcid_list(std::string&) override { return false; }
    bool set_bcid_list(const std::string&, const std::string&) override { return false; }
    bool get_bcid_digest(std::string&) override { return false; }
    bool get_cid(std::string&) override { return false; }
    bool is_complete() override { return false; }
    bool is_range_verified(std::uint64_t, std::uint64_t) override { return false; }
    // Clearing matters when the caller reuses a queue: ranges left from an earlier call would
    // otherwise read as verified.
    void get_verified_ranges(range_queue& out) override { out.clear(); }
    // The 64-bit argument is not set either, so a caller has to give it a value before the call.
    void get_needed_ranges(range_queue&, std::uint64_t&) override {}
    bool set_file_path(const std::string&) override { return false; }
    void set_aich_root(const std::string&) override {}
    // With no result to look at, a caller sees whatever its string held before.
    void get_aich_root(std::string&) override {}
    void set_part_hash(std::uint32_t, const std::string&) override {}
    bool get_part_hash(std::uint32_t, std::string&) override { return false; }
    bool is_hash_set_complete() override { return false; }
    void start_ich(const range&) override {}
    void start_aich_recovery(const range&, const std::uint8_t*, std::uint32_t) override {}
    std::uint16_t get_aich_recovery_size(const range&) override { return 0; }
    bool get_aich_recovery_data(const range&, std::string&) override { return false; }
    void get_corrupt_ranges(std::vector<range>&) override {}
    void get_part_resources(const range&, part_resource_list&) override {}
    void hint_read_range(const range&) override {}
    // The answer is -1 for any length, zero included, and the buffer is not written.
    int read_data(std::uint64_t, std::uint8_t*, std::uint32_t, std::uint32_t) override { return -1; }
    void write_received_data(const range&, const std::uint8_t*, const std::string&) override {}
    data_input* get_data_input() override { return nullptr; }
    data_output* get_data_output() override { return nullptr; }
    std::uint64_t get_downloaded_bytes() override { return 0; }
    std::uint64_t get_other_bytes() override { return 0; }
    std::uint64_t get_peer_bytes() override { return 0; }
    std::uint64_t get_emule_bytes() override { return 0; }
    std::uint64_t get_bt_bytes() override { return 0; }
    std::uint64_t get_lorq_bytes() override { return 0; }
    std::uint32_t get_elapsed_ms() override { return 0; }
};
