// emule_data_manager_listener: the events that one download's data manager
// raises to the outside (the download task, its logics and the debug
// output). Every event has an empty default body, so a listener overrides
// only what it handles. Events arrive on the kernel thread, synchronously,
// from inside the operation that caused them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/range.h"

// The data error codes carried by on_error and by the inner error event.
enum emule_data_error : std::uint32_t {
    // The folder of the temporary data file cannot be created.
    data_error_create_folder = 10000,
    // The data file is missing (a resume without its temporary file, or a
    // file check that found no file).
    data_error_file_missing = 10001,
    // The creation of the temporary data file failed.
    data_error_create_file = 10002,
    // The disk is full, or its volume cannot be examined.
    data_error_disk_full = 10003,
    // The creation failed with Win32 error 26, or the host reported a file
    // error.
    data_error_file_io = 10004,
    // The configuration file cannot be opened or written.
    data_error_cfg_file = 10007,
    // The move to the final name failed.
    data_error_move_file = 10008,
    // The configuration file is malformed.
    data_error_cfg_format = 10009,
    // A FAT32 volume cannot hold a file of 4 GiB or more.
    data_error_fat32_size = 10010,
    // A FAT16 volume, and a file above 65535 bytes.
    data_error_fat16_size = 10011,
    // The temporary data file is held by another download (another
    // process downloading the same file into the same folder).
    data_error_file_in_use = 10012,
    // The finished file is missing.
    data_error_final_file_missing = 10013,
    // A part of a download with parts has no part hash.
    data_error_no_part_hash = 40001,
};

class emule_data_manager_listener {
public:
    virtual ~emule_data_manager_listener() = default;

    // The asynchronous creation of a new temporary data file completed.
    virtual void on_file_ready() {}
    // A part's MD4 matched, or a recovery proved the range.
    virtual void on_range_verified(const range& r) { (void)r; }
    // A recovery found the range bad; the resources delivered its bytes.
    virtual void on_range_corrupt(const range& r, const std::vector<std::string>& resource_ids) {
        (void)r;
        (void)resource_ids;
    }
    // The content id (length bytes, 20) was computed, or proven by verified
    // data.
    virtual void on_cid(const std::uint8_t* cid, std::uint32_t length, bool verified) {
        (void)cid;
        (void)length;
        (void)verified;
    }
    // The download reached its final name and its configuration was saved.
    virtual void on_complete() {}
    // The asynchronous close finished.
    virtual void on_closed() {}
    // A data error (emule_data_error).
    virtual void on_error(std::uint32_t code) { (void)code; }
    // Data inside a content-id sample changed after the content id was
    // computed.
    virtual void on_cid_reset() {}
    // A part's MD4 did not match.
    virtual void on_part_corrupt(const range& part) { (void)part; }
    // The final name changed to avoid a collision: folder (with its trailing
    // separator) and new name.
    virtual void on_file_name_changed(const std::string& folder, const std::string& name) {
        (void)folder;
        (void)name;
    }
};
