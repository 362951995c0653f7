// emule_data_manager: the data of one download, as the download task, its
// logics, the pipes and the host-facing objects see it. Through it they open
// the data, write received blocks, read verified data, ask for range sets
// and hashes, start the repair of corrupt parts, and close.
//
// It is the union of small faces, one per concern (the data's session, the
// file's facts, content ids, range sets, hashes, repair, reading, writing,
// counters); a user that needs one concern takes that face, and a test fake
// implements only the faces its case touches.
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

// Opening, starting and closing the data, and who hears its events.
class data_manager_session {
public:
    // Open modes.
    static constexpr int mode_new = 0;
    static constexpr int mode_resume = 1;
    static constexpr int mode_finished = 2;

    virtual ~data_manager_session() = default;

    // 0, or the error code (a file error code such as 10007 or 10009, or
    // -1). file_hash holds the 16-byte eD2k hash.
    virtual int open(const std::string& final_path, const std::string& temp_path, const std::string& cfg_path,
                     std::uint64_t file_size, const std::string& file_hash, int mode) = 0;
    // Opens the data file of a resumed or finished download and starts the
    // checks; false when the file cannot be opened.
    virtual bool start() = 0;
    // The asynchronous close; on_closed follows.
    virtual void close() = 0;
    virtual void add_listener(emule_data_manager_listener* listener) = 0;
    virtual void remove_listener(emule_data_manager_listener* listener) = 0;
};

// The file's facts: where it lies, its size and its eD2k hash.
class data_manager_file {
public:
    virtual ~data_manager_file() = default;

    virtual std::string get_file_path() = 0;
    virtual bool set_file_path(const std::string& path) = 0;
    virtual std::string get_cfg_path() = 0;
    virtual std::uint64_t get_file_size() = 0;
    virtual std::string get_file_hash() = 0;
};

// The content id of the file and of its sample blocks.
class data_manager_content_id {
public:
    virtual ~data_manager_content_id() = default;

    // The content-id sample ranges, and the parts that hold them.
    virtual void get_cid_ranges(range_queue& out) = 0;
    virtual void get_priority_ranges(range_queue& out) = 0;
    virtual bool get_bcid_list(std::string& out) = 0;
    virtual bool set_bcid_list(const std::string& cid, const std::string& list) = 0;
    virtual bool get_bcid_digest(std::string& out) = 0;
    virtual bool get_cid(std::string& out) = 0;
};

// What is verified, what is still needed and what is corrupt.
class data_manager_ranges {
public:
    virtual ~data_manager_ranges() = default;

    virtual bool is_complete() = 0;
    // [start, end) lies inside the verified ranges.
    virtual bool is_range_verified(std::uint64_t start, std::uint64_t end) = 0;
    virtual void get_verified_ranges(range_queue& out) = 0;
    // The bytes still to download, and the file size.
    virtual void get_needed_ranges(range_queue& out, std::uint64_t& file_size) = 0;
    virtual void get_corrupt_ranges(std::vector<range>& out) = 0;
};

// The part hashes and the AICH root the data is checked against.
class data_manager_hashes {
public:
    virtual ~data_manager_hashes() = default;

    virtual void set_aich_root(const std::string& root) = 0;
    virtual void get_aich_root(std::string& out) = 0;
    virtual void set_part_hash(std::uint32_t index, const std::string& hash) = 0;
    virtual bool get_part_hash(std::uint32_t index, std::string& out) = 0;
    virtual bool is_hash_set_complete() = 0;
};

// The repair of corrupt parts, and AICH recovery data for other peers.
class data_manager_repair {
public:
    // The resources behind the data of a part under repair: (ranges,
    // resource id) per resource.
    using part_resource_list = std::vector<std::pair<range_queue, std::string>>;

    virtual ~data_manager_repair() = default;

    // Repair of a corrupt part, by ICH or with a peer's AICH recovery data.
    virtual void start_ich(const range& part) = 0;
    virtual void start_aich_recovery(const range& part, const std::uint8_t* data, std::uint32_t length) = 0;
    // AICH recovery data of a part, for another peer.
    virtual std::uint16_t get_aich_recovery_size(const range& part) = 0;
    virtual bool get_aich_recovery_data(const range& part, std::string& out) = 0;
    virtual void get_part_resources(const range& part, part_resource_list& out) = 0;
};

// Reading verified data.
class data_manager_reader {
public:
    virtual ~data_manager_reader() = default;

    virtual void hint_read_range(const range& r) = 0;
    // The bytes read at once, 0 when the read completes later, -1 when the
    // range is not written or cannot be read.
    virtual int read_data(std::uint64_t start, std::uint8_t* buffer, std::uint32_t length,
                          std::uint32_t read_value) = 0;
    virtual data_input* get_data_input() = 0;
};

// Writing received data.
class data_manager_writer {
public:
    virtual ~data_manager_writer() = default;

    // A received block; data (block.length bytes) may be null for a
    // delivery that carries no bytes.
    virtual void write_received_data(const range& block, const std::uint8_t* data, const std::string& resource_id) = 0;
    virtual data_output* get_data_output() = 0;
};

// The download's byte counters by origin, and its running time.
class data_manager_counters {
public:
    virtual ~data_manager_counters() = default;

    virtual std::uint64_t get_downloaded_bytes() = 0;
    virtual std::uint64_t get_other_bytes() = 0;
    virtual std::uint64_t get_peer_bytes() = 0;
    virtual std::uint64_t get_emule_bytes() = 0;
    virtual std::uint64_t get_bt_bytes() = 0;
    virtual std::uint64_t get_lorq_bytes() = 0;
    virtual std::uint32_t get_elapsed_ms() = 0;
};

// The whole data manager: every face.
class emule_data_manager : public data_manager_session,
                           public data_manager_file,
                           public data_manager_content_id,
                           public data_manager_ranges,
                           public data_manager_hashes,
                           public data_manager_repair,
                           public data_manager_reader,
                           public data_manager_writer,
                           public data_manager_counters {
public:
    ~emule_data_manager() override = default;
};
