// File creation for IAsynIoService::CreateFile: the file is created (or
// replaced) and given its length with its space reserved on the disk, so
// that a full disk shows at creation rather than in the middle of a
// download.
#pragma once

#include <cstdint>
#include <string>

namespace kp_host_io {

// The longest path CreateFile takes (Linux PATH_MAX).
inline constexpr std::uint32_t max_path_length = 4096;

// Creates `path` with length `size`, replacing a file of that name, and
// reserves its space (posix_fallocate; where the file system cannot reserve,
// the length is only set). Returns 0 or the Win32 error: 112 disk full, 3
// path not found (a missing or non-folder component), 5 access denied (also
// a folder of that name), 21 device not ready, 206 name too long, 223 file
// too large. A file whose space could not be reserved is removed again.
// Blocking; runs on the service's file thread.
std::uint32_t create_preallocated_file(const std::string& path, std::uint64_t size);

}  // namespace kp_host_io
