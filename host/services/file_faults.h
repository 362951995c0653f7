// file_faults: faults that tests inject into the stand-in host's file I/O,
// so that the kernel's handling of disk trouble can be driven on purpose:
// a creation that fails with a Win32 code (112 disk full, 21 device not
// ready, ...), writes that fail with a code, reads that fail as an I/O error
// does, and a disk that fills up.
//
// There is one set per process (one host per process): file creation
// (IAsynIoService::CreateFile) and the file I/O system consult it before
// they touch the disk. Faults name a file by the path exactly as the kernel
// gives it. Every operation is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "host/services/range_list.h"

namespace kp_host_io {

class file_faults {
public:
    // The next creation of `path` fails with `code`; the file is not made.
    void fail_creation(const std::string& path, std::uint32_t code);
    // Every write of `path` from now on fails with `code`.
    void fail_writes(const std::string& path, std::uint32_t code);
    // Reads of `path` that touch (start, length) fail as a failing disk does:
    // an immediate read answers -1, a load reports the range as failed.
    void fail_reads(const std::string& path, std::uint64_t start, std::uint64_t length);
    // A disk with `bytes` free: every creation takes its size and every
    // write its length; the first that does not fit fails with 112 (disk
    // full) and takes nothing. 0 is a full disk.
    void limit_free_space(std::uint64_t bytes);
    // Removes every fault; the disk has room again.
    void clear();

    // For the services: the Win32 code an injected fault gives this
    // creation or write (consuming a one-time fault and the free space), or
    // 0 when it goes ahead.
    std::uint32_t take_creation_error(const std::string& path, std::uint64_t size);
    std::uint32_t take_write_error(const std::string& path, std::uint64_t length);
    // True when a read of (start, length) of `path` is to fail.
    bool read_fails(const std::string& path, std::uint64_t start, std::uint64_t length) const;

private:
    std::uint32_t take_space_locked(std::uint64_t bytes);

    mutable std::mutex _lock;
    // False while no fault is set, so that the checks cost nothing then.
    std::atomic<bool> _any{false};
    std::map<std::string, std::uint32_t> _creations;
    std::map<std::string, std::uint32_t> _writes;
    std::map<std::string, range_list> _reads;
    std::optional<std::uint64_t> _free_space;
};

// The process's faults.
file_faults& host_file_faults();

}  // namespace kp_host_io
