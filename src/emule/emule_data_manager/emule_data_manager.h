// emule_data_manager: the data of one download, as the download task, its
// logics, the pipes and the host-facing objects see it. Through it they open
// the data, write received blocks, read verified data, ask for range sets
// and hashes, start the repair of corrupt parts, and close.
//
// emule_data_manager_imp keeps a download in a temporary data file with its
// configuration file; the adapter serves data that the host holds.
//
// Kernel thread only; events reach the listeners synchronously, from inside
// the operation that caused them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/range.h"
#include "runtime/range_queue.h"

class data_input;
class data_output;
class emule_data_manager_listener;

class emule_data_manager {
public:
    // Open modes.
    static constexpr int mode_new = 0;
    static constexpr int mode_resume = 1;
    static constexpr int mode_finished = 2;

    // The resources behind the data of a part under repair: (ranges,
    // resource id) per resource.
    using part_resource_list = std::vector<std::pair<range_queue, std::string>>;

    virtual ~emule_data_manager() = default;

    // 1: 0, or the error code (a file error code such as 10007 or 10009, or
    // -1). file_hash holds the 16-byte eD2k hash.
    virtual int open(const std::string& final_path, const std::string& temp_path, const std::string& cfg_path,
                     std::uint64_t file_size, const std::string& file_hash, int mode) = 0;
    // 2: opens the data file of a resumed or finished download and starts
    // the checks; false when the file cannot be opened.
    virtual bool start() = 0;
    // 3: the asynchronous close; on_closed follows.
    virtual void close() = 0;
    virtual void add_listener(emule_data_manager_listener* listener) = 0;
    virtual void remove_listener(emule_data_manager_listener* listener) = 0;
    virtual std::string get_file_path() = 0;
    virtual std::string get_cfg_path() = 0;
    virtual std::uint64_t get_file_size() = 0;
    virtual std::string get_file_hash() = 0;
    // 10, 11: the content-id sample ranges, and the parts that hold them.
    virtual void get_cid_ranges(range_queue& out) = 0;
    virtual void get_priority_ranges(range_queue& out) = 0;
    virtual bool get_bcid_list(std::string& out) = 0;
    virtual bool set_bcid_list(const std::string& cid, const std::string& list) = 0;
    virtual bool get_bcid_digest(std::string& out) = 0;
    virtual bool get_cid(std::string& out) = 0;
    virtual bool is_complete() = 0;
    // 17: [start, end) lies inside the verified ranges.
    virtual bool is_range_verified(std::uint64_t start, std::uint64_t end) = 0;
    virtual void get_verified_ranges(range_queue& out) = 0;
    // 19: the bytes still to download, and the file size.
    virtual void get_needed_ranges(range_queue& out, std::uint64_t& file_size) = 0;
    virtual bool set_file_path(const std::string& path) = 0;
    virtual void set_aich_root(const std::string& root) = 0;
    virtual void get_aich_root(std::string& out) = 0;
    virtual void set_part_hash(std::uint32_t index, const std::string& hash) = 0;
    virtual bool get_part_hash(std::uint32_t index, std::string& out) = 0;
    virtual bool is_hash_set_complete() = 0;
    // 26, 27: repair of a corrupt part, by ICH or with a peer's AICH
    // recovery data.
    virtual void start_ich(const range& part) = 0;
    virtual void start_aich_recovery(const range& part, const std::uint8_t* data, std::uint32_t length) = 0;
    // 28, 29: AICH recovery data of a part, for another peer.
    virtual std::uint16_t get_aich_recovery_size(const range& part) = 0;
    virtual bool get_aich_recovery_data(const range& part, std::string& out) = 0;
    virtual void get_corrupt_ranges(std::vector<range>& out) = 0;
    virtual void get_part_resources(const range& part, part_resource_list& out) = 0;
    virtual void hint_read_range(const range& r) = 0;
    // 33: the bytes read at once, 0 when the read completes later, -1 when
    // the range is not written or cannot be read.
    virtual int read_data(std::uint64_t start, std::uint8_t* buffer, std::uint32_t length,
                          std::uint32_t read_value) = 0;
    // 34: a received block; data (block.length bytes) may be null for a
    // delivery that carries no bytes.
    virtual void write_received_data(const range& block, const std::uint8_t* data,
                                     const std::string& resource_id) = 0;
    virtual data_input* get_data_input() = 0;
    virtual data_output* get_data_output() = 0;
    virtual std::uint64_t get_downloaded_bytes() = 0;
    virtual std::uint64_t get_other_bytes() = 0;
    virtual std::uint64_t get_peer_bytes() = 0;
    virtual std::uint64_t get_emule_bytes() = 0;
    virtual std::uint64_t get_bt_bytes() = 0;
    virtual std::uint64_t get_lorq_bytes() = 0;
    virtual std::uint32_t get_elapsed_ms() = 0;
};
