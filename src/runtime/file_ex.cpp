#include "runtime/file_ex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "platform/assertion.h"
#include "platform/win32/win32_error.h"
#include "runtime/file_exception.h"

namespace {

// One read or write call moves at most this many bytes; longer transfers
// loop.
constexpr std::size_t max_chunk = std::size_t{1} << 30;

constexpr std::uint64_t max_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

[[noreturn]] void fail(const std::string& message, std::uint32_t code) {
    set_last_error(code);
    throw file_exception(message, code);
}

// The handle is valid for the object's whole life, so EBADF from a read,
// write or truncation means the file is not open for that access, which
// Windows reports as ERROR_ACCESS_DENIED.
std::uint32_t code_for_access(int error_number) {
    return error_number == EBADF ? ERROR_ACCESS_DENIED : win32_error_from_errno(error_number);
}

int open_flags(int mode) {
    switch (mode) {
    case file_ex::create_new:
        return O_RDWR | O_CREAT | O_EXCL;
    case file_ex::create_always:
        return O_RDWR | O_CREAT | O_TRUNC;
    case file_ex::open_read_only:
        return O_RDONLY;
    default:
        return O_RDWR;
    }
}

// Windows tells a missing file (ERROR_FILE_NOT_FOUND) from a missing folder
// on its way (ERROR_PATH_NOT_FOUND); ENOENT covers both.
std::uint32_t code_for_open(const std::string& path, int error_number) {
    if (error_number != ENOENT) return win32_error_from_errno(error_number);
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return ERROR_FILE_NOT_FOUND;
    struct stat info {};
    const std::string folder = path.substr(0, slash);
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

}  // namespace

file_ex::file_ex(const std::string& path, int mode) {
    const std::string message = "open file:" + path + " error ";
    // A name with a NUL byte would open a shorter name than the one given.
    if (path.find('\0') != std::string::npos) fail(message, ERROR_INVALID_NAME);

    // O_NONBLOCK keeps an open of a pipe from waiting for a writer; a pipe is
    // refused just below, and a regular file ignores the flag.
    const int fd = ::open(path.c_str(), open_flags(mode) | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) fail(message, code_for_open(path, errno));

    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        fail(message, ERROR_ACCESS_DENIED);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    _fd = fd;
}

file_ex::~file_ex() {
    if (_fd >= 0) ::close(_fd);
}

void file_ex::write(const void* data, std::size_t count) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(_fd, bytes + done, std::min(count - done, max_chunk));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A write that moves nothing without an error only happens when the
        // disk has no room.
        const std::uint32_t code = n < 0 ? code_for_access(errno) : ERROR_DISK_FULL;
        fail(done == 0 ? "write file error" : "while write file,only part data write success", code);
    }
}

void file_ex::read(void* buffer, std::size_t count) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(_fd, bytes + done, std::min(count - done, max_chunk));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) fail("while read file, only success read part data", ERROR_HANDLE_EOF);
        if (errno == EINTR) continue;
        fail("read file error", code_for_access(errno));
    }
}

std::uint64_t file_ex::tell() const {
    const off_t position = ::lseek(_fd, 0, SEEK_CUR);
    // Only an invalid descriptor or a pipe make this fail, and the
    // constructor admits neither.
    morvane_assert(position >= 0);
    return static_cast<std::uint64_t>(position);
}

void file_ex::seek(std::uint64_t position) {
    if (position > max_offset) fail("set file pos error", ERROR_INVALID_PARAMETER);
    if (::lseek(_fd, static_cast<off_t>(position), SEEK_SET) < 0) {
        fail("set file pos error", win32_error_from_errno(errno));
    }
}

void file_ex::set_length(std::uint64_t length) {
    if (length > max_offset) fail("set file length error", ERROR_INVALID_PARAMETER);
    if (::lseek(_fd, static_cast<off_t>(length), SEEK_SET) < 0) {
        fail("set file length error", win32_error_from_errno(errno));
    }
    int result;
    do {
        result = ::ftruncate(_fd, static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    if (result != 0) fail("set file length error", code_for_access(errno));
}

std::uint64_t file_ex::get_length() const {
    struct stat info {};
    if (::fstat(_fd, &info) != 0) fail("get file length error", win32_error_from_errno(errno));
    return static_cast<std::uint64_t>(info.st_size);
}

void file_ex::flush() {
    if (::fsync(_fd) != 0) fail("flush file error", win32_error_from_errno(errno));
}
