#include "host/services/file_creation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "host/services/file_faults.h"
#include "platform/win32/win32_error.h"

namespace kp_host_io {
namespace {

std::uint32_t creation_error(int error_number) {
    switch (error_number) {
    case ENOENT:  // a missing folder on the way: O_CREAT makes the file itself
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EFBIG:
        return ERROR_FILE_TOO_LARGE;
    default:
        return win32_error_from_errno(error_number);
    }
}

}  // namespace

std::uint32_t create_preallocated_file(const std::string& path, std::uint64_t size) {
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    // A fault that a test injected (host/services/file_faults.h) comes first.
    if (const std::uint32_t injected = host_file_faults().take_creation_error(path, size)) return injected;
    // Only a regular file is created or replaced: a device or a FIFO of that
    // name is neither truncated nor removed.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) return ERROR_ACCESS_DENIED;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return creation_error(errno);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    int failure = 0;
    if (size > 0) {
        const auto length = static_cast<off_t>(size);
        failure = ::posix_fallocate(fd, 0, length);
        // File systems without reservation (EOPNOTSUPP, EINVAL on some) get
        // the length alone.
        if (failure == EOPNOTSUPP || failure == EINVAL) failure = ::ftruncate(fd, length) == 0 ? 0 : errno;
    }
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) {
        ::unlink(path.c_str());
        return creation_error(failure);
    }
    return ERROR_SUCCESS;
}

}  // namespace kp_host_io
