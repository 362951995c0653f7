// The downloads that `get` started in an instance's home, as the host keeps
// them: one small file per download, HOME/downloads/HASH (the 32
// upper-case hexadecimal digits of its ed2k hash), written 0600 in one step
// (a temporary file renamed over it). It holds lines "KEY=VALUE": link (the
// link given to get), folder (the folder of the download), state
// (downloading, stopped or failed) and done (the bytes written when get
// last looked). The kernel keeps the data and progress itself (the
// temporary file and HOME/config/HASH.cfg); this record is what tells the
// host where they are. A record is read with bounds: a file over 64 KiB,
// a line without "=", or one without link and folder is not a record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct download_record {
    std::string hash;  // 32 upper-case hexadecimal digits
    std::string link;
    std::string folder;
    std::string state;
    std::uint64_t done = 0;
};

// Writes (or replaces) the record of `record.hash`. False with a one-line
// reason in `error`.
bool save_download_record(const std::string& home, const download_record& record, std::string& error);

// Deletes the record of `hash`; true also when there is none.
bool forget_download_record(const std::string& home, const std::string& hash);

// The records of the home, in hash order; files that are not records are
// skipped.
std::vector<download_record> read_download_records(const std::string& home);
