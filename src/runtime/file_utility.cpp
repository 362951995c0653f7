/*
 * Implements path lookups, moves, copies and name building on top of POSIX calls and file_ex.
 * Lookups go through one stat helper that treats a path with a NUL byte as absent, while
 * operations check for it first and fail with a Win32 code. Moves try the cheapest way first and
 * fall back to copying the bytes, and setting aside a damaged file relies on such a move never
 * replacing anything. The functions share no state beyond the thread's last error.
 */
#include "runtime/file_utility.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "platform/win32/clock.h"

#include "platform/win32/win32_error.h"
#include "runtime/file_ex.h"
#include "runtime/file_exception.h"

namespace {

// Copies move through a buffer of this size.
constexpr std::uint64_t copy_buffer_size = 1 << 20;

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

[[noreturn]] void fail(const std::string& message, std::uint32_t code) {
    set_last_error(code);
    throw file_exception(message, code);
}

// Leaves errno untouched when a NUL byte is found, so errno explains a false result only for paths
// already checked with has_nul. It follows symbolic links, as stat does.
bool lookup(const std::string& path, struct stat& info) { return !has_nul(path) && ::stat(path.c_str(), &info) == 0; }

// Compares device and inode rather than text, so two spellings, hard links or a symbolic link to
// one file count as the same. If either path cannot be looked up, the answer is false.
bool is_same_file(const std::string& a, const std::string& b) {
    struct stat info_a {};
    struct stat info_b {};
    return lookup(a, info_a) && lookup(b, info_b) && info_a.st_dev == info_b.st_dev && info_a.st_ino == info_b.st_ino;
}

// Copies the length measured at the start: 2.5 MiB moves as 1 MiB, 1 MiB and 512 KiB. Bytes
// appended meanwhile are not copied, and a source that shrinks makes read throw. An empty source
// gives an empty buffer and skips the loop.
void copy_contents(file_ex& source, file_ex& target) {
    std::uint64_t left = source.get_length();
    std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min(left, copy_buffer_size)));
    while (left > 0) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        source.read(buffer.data(), count);
        target.write(buffer.data(), count);
        left -= count;
    }
}

// The move of a file to another file system: a copy that is on the disk
// before the source file goes.
void move_across_devices(const std::string& old_path, const std::string& new_path, const std::string& message) {
    struct stat info {};
    if (!lookup(old_path, info)) fail(message, win32_error_from_errno(errno));
    // Windows moves only files between volumes, not folders.
    if (!S_ISREG(info.st_mode)) fail(message, ERROR_NOT_SAME_DEVICE);
    // Set only once create_new has succeeded, so the cleanup below cannot delete a file that
    // already held the new name.
    bool created = false;
    try {
        file_ex source(old_path, file_ex::open_read_only);
        file_ex target(new_path, file_ex::create_new);
        created = true;
        copy_contents(source, target);
        // Must come before the unlink of the old name, otherwise a crash could lose both copies.
        target.flush();
    } catch (const file_exception& e) {
        if (created) ::unlink(new_path.c_str());
        fail(message, e.error_code() == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : e.error_code());
    }
    if (::unlink(old_path.c_str()) != 0) {
        // Saved first because the cleanup unlink may overwrite errno.
        const int error = errno;
        ::unlink(new_path.c_str());
        fail(message, win32_error_from_errno(error));
    }
}

// Only the last dot counts: "a.tar.gz" with 1 gives "a.tar(1).gz", and ".profile" gives
// "(1).profile".
std::string numbered_name(const std::string& name, std::uint64_t n) {
    const std::string number = "(" + std::to_string(n) + ")";
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return name + number;
    return name.substr(0, dot) + number + name.substr(dot);
}

}  // namespace

std::uint64_t get_file_size(const std::string& path) {
    struct stat info {};
    if (!lookup(path, info)) return ~std::uint64_t{0};
    return S_ISDIR(info.st_mode) ? 0 : static_cast<std::uint64_t>(info.st_size);
}

bool is_file_exist(const std::string& path) {
    struct stat info {};
    return lookup(path, info);
}

void rename_file(const std::string& old_path, const std::string& new_path) {
    const std::string message = "rename file error, old name is: " + old_path + " new name is: " + new_path;
    if (has_nul(old_path) || has_nul(new_path)) fail(message, ERROR_INVALID_NAME);

    // The kernel checks for the name and renames in one step, so a file created by another process
    // in between is not overwritten.
    if (::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) == 0) return;
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // A file system that cannot rename without replacing: a new link
        // fails when the name is taken, then the old name goes.
        if (::link(old_path.c_str(), new_path.c_str()) == 0) {
            if (::unlink(old_path.c_str()) == 0) return;
            error = errno;
            ::unlink(new_path.c_str());
            fail(message, win32_error_from_errno(error));
        }
        error = errno;
    }
    // Reached with the error of either the rename or the link attempt.
    if (error == EXDEV) {
        move_across_devices(old_path, new_path, message);
        return;
    }
    fail(message, error == EEXIST ? ERROR_ALREADY_EXISTS : win32_error_from_errno(error));
}

void remove_file(const std::string& path) {
    if (has_nul(path)) fail("remove file error", ERROR_INVALID_NAME);
    if (::unlink(path.c_str()) != 0) fail("remove file error", win32_error_from_errno(errno));
}

std::string keep_damaged_file(const std::string& path) {
    struct stat info {};
    if (!lookup(path, info) || !S_ISREG(info.st_mode)) return {};
    const std::time_t now = static_cast<std::time_t>(kp_clock::wall_time());
    std::tm utc{};
    char stamp[32] = {};
    if (::gmtime_r(&now, &utc) == nullptr || std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc) == 0) return {};
    const std::string base = path + ".damaged-" + stamp;
    // Tries the plain name, then "-1" to "-99". This works because rename_file throws instead of
    // replacing when a name is taken.
    for (int n = 0; n < 100; ++n) {
        const std::string target = n == 0 ? base : base + "-" + std::to_string(n);
        try {
            rename_file(path, target);
            return target;
        } catch (const std::exception&) {
            // A taken name is worth another suffix; if the target does not exist, the move failed
            // for another reason and a new name would not help.
            if (!is_file_exist(target)) return {};
        }
    }
    return {};
}

bool is_directory(const std::string& path) {
    struct stat info {};
    return lookup(path, info) && S_ISDIR(info.st_mode);
}

bool create_directory(const std::string& path) {
    if (has_nul(path)) {
        set_last_error(ERROR_INVALID_NAME);
        return false;
    }
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    // ENOENT here always means a missing parent folder.
    const int error = errno;
    set_last_error(error == EEXIST   ? ERROR_ALREADY_EXISTS
                   : error == ENOENT ? ERROR_PATH_NOT_FOUND
                                     : win32_error_from_errno(error));
    return false;
}

void copy_file(const std::string& source, const std::string& target, bool overwrite) {
    const std::string message = "copy file error, source name is: " + source + " dest name is: " + target;
    if (has_nul(source) || has_nul(target)) fail(message, ERROR_INVALID_NAME);
    if (!overwrite && is_file_exist(target)) return;
    // Opening the target would empty the source before it is read.
    if (is_same_file(source, target)) fail(message, ERROR_SHARING_VIOLATION);

    // The two flags tell the catch block how far the copy got: source not open, target being
    // opened, or target open and owned by this copy. Only in the last case may the target be
    // deleted. With overwrite, its former content is already gone by then.
    bool opening_target = false;
    bool target_written = false;
    try {
        file_ex in(source, file_ex::open_read_only);
        opening_target = true;
        file_ex out(target, overwrite ? file_ex::create_always : file_ex::create_new);
        target_written = true;
        copy_contents(in, out);
    } catch (const file_exception& e) {
        // A target that appeared since the look above is left alone too.
        if (!overwrite && opening_target && !target_written && e.error_code() == ERROR_FILE_EXISTS) return;
        if (target_written) ::unlink(target.c_str());
        fail(message, e.error_code());
    }
}

std::string make_temp_file_name(const std::string& path) { return path + ".emule.qx"; }

std::string make_unique_file_name(const std::string& folder, const std::string& name, bool check_temp_file) {
    std::string candidate = name;
    for (std::uint64_t n = 1;; ++n) {
        const std::string path = folder + candidate;
        if (!is_file_exist(path) && !(check_temp_file && is_file_exist(make_temp_file_name(path)))) return candidate;
        // Built from the original name each round, so the sequence is "x(1).avi", "x(2).avi" and
        // not "x(1)(2).avi".
        candidate = numbered_name(name, n);
    }
}

std::string make_wildcard_name(const std::string& name) {
    const auto last = name.rfind('.');
    // A last dot at index 0 has nothing before it, and last - 1 would wrap around and search the
    // whole name again.
    if (last == std::string::npos || last == 0) return name;
    const auto second_last = name.rfind('.', last - 1);
    if (second_last == std::string::npos) return name;
    return name.substr(0, second_last) + ".*.*";
}
