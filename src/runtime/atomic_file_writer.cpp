/*
 * Replaces a file so that its path leads to either the old or the new content. The constructor
 * opens the temporary file, write appends to it, and commit flushes, closes and renames it. _fd
 * and _temporary_path record what is left to undo, and discard cleans up whatever they still name.
 */
#include "runtime/atomic_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace {

// Names tried for the temporary file before giving up; each try that finds
// its name taken moves on to the next number.
constexpr int max_name_tries = 64;

// Shared by all writers in the process, so two writers on one target try different names.
std::atomic<unsigned> next_number{0};

// "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x".
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A renamed file is durable only once its folder's entry is on the disk.
void flush_folder(const std::string& path) {
    const int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The rename has already happened, so a failure here does not change commit's result.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

atomic_file_writer::atomic_file_writer(std::string target, unsigned mode, write_function write)
    : _target(std::move(target)), _write(write ? std::move(write) : write_function(&atomic_file_writer::write_all)) {
    // An embedded NUL would cut the name short at c_str(), and a trailing slash names a folder.
    if (_target.empty() || _target.find('\0') != std::string::npos || _target.back() == '/') return;
    for (int i = 0; i < max_name_tries; ++i) {
        const std::string name = _target + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(next_number++);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              static_cast<mode_t>(mode & 07777));
        if (fd >= 0) {
            _fd = fd;
            _temporary_path = name;
            return;
        }
        // Another number helps only when the name is taken; other errors end the attempt.
        if (errno != EEXIST) return;
    }
}

atomic_file_writer::~atomic_file_writer() { discard(); }

bool atomic_file_writer::write_all(int fd, const void* data, std::size_t count) {
    const auto* bytes = static_cast<const char*>(data);
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, count);
        if (written < 0) {
            // The interrupted call wrote nothing, so the same range is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        // Going on after 0 could loop forever, since count would not shrink.
        if (written == 0) return false;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

bool atomic_file_writer::write(const void* data, std::size_t count) {
    if (_fd < 0 || _failed) return false;
    if (count == 0) return true;
    // A failed write may have left part of its data behind, so the failure is kept and commit
    // refuses the file.
    if (!_write(_fd, data, count)) _failed = true;
    return !_failed;
}

bool atomic_file_writer::commit() {
    if (_fd < 0 || _failed) {
        discard();
        return false;
    }
    const bool flushed = ::fsync(_fd) == 0;
    const bool closed = ::close(_fd) == 0;
    // Cleared even when close failed, so that discard does not close a number that may since
    // belong to another file.
    _fd = -1;
    if (!flushed || !closed || std::rename(_temporary_path.c_str(), _target.c_str()) != 0) {
        discard();
        return false;
    }
    // The name is gone after the rename; clearing it keeps the destructor from unlinking it.
    _temporary_path.clear();
    flush_folder(_target);
    return true;
}

void atomic_file_writer::discard() {
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    if (!_temporary_path.empty()) {
        ::unlink(_temporary_path.c_str());
        _temporary_path.clear();
    }
}

bool atomic_file_writer::replace(const std::string& target, std::string_view bytes, unsigned mode,
                                 write_function write) {
    atomic_file_writer writer(target, mode, std::move(write));
    // If the write fails, commit is skipped and the writer's destructor removes the temporary
    // file.
    return writer.write(bytes) && writer.commit();
}
