/*
 * Translates Linux errno values into Win32 error codes with one switch and keeps a last-error
 * value for each thread. The two halves do not touch each other: the translation only returns its
 * code, so a caller that wants it remembered passes it to set_last_error itself.
 */
#include "platform/win32/win32_error.h"

#include <cerrno>

namespace {

// One copy per thread, so a failure on one thread cannot overwrite the code that another is about
// to read.
thread_local std::uint32_t last_error = ERROR_SUCCESS;

}  // namespace

std::uint32_t win32_error_from_errno(int error_number) {
    switch (error_number) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    // The per-process and the system-wide descriptor limit give the same code; a caller cannot
    // tell them apart afterwards.
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    // Linux reports EISDIR when a folder is opened for writing; Windows refuses a plain file open
    // on a folder with access denied.
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case ENOMEDIUM:
    case ENODEV:
    case ENXIO:
        return ERROR_NOT_READY;
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case ENOSYS:
    case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
        return ERROR_BUSY;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EFBIG:
        return ERROR_FILE_TOO_LARGE;
    case EIO:
        return ERROR_IO_DEVICE;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    case ECANCELED:
        return ERROR_OPERATION_ABORTED;
    case ECONNRESET:
        return ERROR_NETNAME_DELETED;
    case ECONNREFUSED:
        return ERROR_CONNECTION_REFUSED;
    case ECONNABORTED:
        return ERROR_CONNECTION_ABORTED;
    case ETIMEDOUT:
        return ERROR_SEM_TIMEOUT;
    case ENETUNREACH:
        return ERROR_NETWORK_UNREACHABLE;
    case EHOSTUNREACH:
        return ERROR_HOST_UNREACHABLE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

std::uint32_t get_last_error() { return last_error; }

void set_last_error(std::uint32_t code) { last_error = code; }
