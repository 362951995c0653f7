/*
 * Setters record faults by exact path under one mutex and raise `_any`; the checks made by file
 * creation and the I/O workers read that flag before locking. A fault set for a path is looked up
 * first, and the simulated free space is charged only when there is none.
 */
#include "host/services/file_faults.h"

#include "platform/win32/win32_error.h"

namespace kp_host_io {

void file_faults::fail_creation(const std::string& path, std::uint32_t code) {
    std::lock_guard guard(_lock);
    _creations[path] = code;
    // Stays true after the one-time fault is consumed; only clear() lowers it.
    _any = true;
}

void file_faults::fail_writes(const std::string& path, std::uint32_t code) {
    std::lock_guard guard(_lock);
    _writes[path] = code;
    _any = true;
}

void file_faults::fail_reads(const std::string& path, std::uint64_t start, std::uint64_t length) {
    std::lock_guard guard(_lock);
    _reads[path].add(start, length);
    _any = true;
}

void file_faults::limit_free_space(std::uint64_t bytes) {
    std::lock_guard guard(_lock);
    _free_space = bytes;
    _any = true;
}

void file_faults::clear() {
    std::lock_guard guard(_lock);
    _creations.clear();
    _writes.clear();
    _reads.clear();
    _free_space.reset();
    _any = false;
}

// The caller holds `_lock`, which is not recursive.
std::uint32_t file_faults::take_space_locked(std::uint64_t bytes) {
    if (!_free_space) return ERROR_SUCCESS;
    // Comparing first keeps the unsigned subtraction from wrapping: with 100 free, 60 leaves 40,
    // then 50 fails and still leaves 40.
    if (bytes > *_free_space) return ERROR_DISK_FULL;
    *_free_space -= bytes;
    return ERROR_SUCCESS;
}

std::uint32_t file_faults::take_creation_error(const std::string& path, std::uint64_t size) {
    if (!_any) return ERROR_SUCCESS;
    std::lock_guard guard(_lock);
    if (auto found = _creations.find(path); found != _creations.end()) {
        const std::uint32_t code = found->second;
        // Erased so that a retry of the same path goes on to the space check.
        _creations.erase(found);
        return code;
    }
    return take_space_locked(size);
}

std::uint32_t file_faults::take_write_error(const std::string& path, std::uint64_t length) {
    if (!_any) return ERROR_SUCCESS;
    std::lock_guard guard(_lock);
    // The entry stays, so later writes fail too, and a failed write takes no space.
    if (auto found = _writes.find(path); found != _writes.end()) return found->second;
    return take_space_locked(length);
}

bool file_faults::read_fails(const std::string& path, std::uint64_t start, std::uint64_t length) const {
    if (!_any) return false;
    std::lock_guard guard(_lock);
    const auto found = _reads.find(path);
    return found != _reads.end() && found->second.overlaps(start, length);
}

file_faults& host_file_faults() {
    static file_faults faults;
    return faults;
}

}  // namespace kp_host_io
