/*
 * Opens, claims, creates and finally renames the data file of one download. open() picks one of
 * three paths by mode: a resumed or finished file is handed to the host at once, while a new one
 * is created asynchronously and finished in on_creation_complete. A temporary file carries a
 * trailer in its last bytes, behind the download's data, and move_to_final cuts it off again. The
 * state, the two paths and the claim descriptor are shared by these steps. Failures close the
 * state and then reach the listeners through the event publisher.
 */
#include "emule/emule_data_manager/emule_file_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include <limits>

#include "emule/emule_data_manager/emule_cfg_info.h"
#include "emule/emule_data_manager/emule_data_event_publisher.h"
#include "emule/emule_data_manager/emule_data_manager_listener.h"
#include "platform/assertion.h"
#include "platform/win32/win32_error.h"
#include "runtime/asyn_open_file.h"
#include "runtime/file_ex.h"
#include "runtime/file_exception.h"
#include "runtime/file_utility.h"

namespace {

// Win32 errors that the creation of a file reports.
constexpr std::uint32_t error_not_dos_disk = 26;

// The file system magic of FAT volumes (statfs(2)); Linux tells FAT12, 16
// and 32 apart only inside the driver.
constexpr long msdos_super_magic = 0x4d44;

constexpr std::uint64_t fat16_size_limit = 65535;
// 4 << 30 is 4294967296. The test against it uses >=, because the largest file FAT32 can hold is
// one byte shorter.
constexpr std::uint64_t fat32_size_limit = std::uint64_t{4} << 30;

// An exclusive lock on a folder, held for one scope: downloads of every
// kernel instance that start into one folder choose and claim their names
// one after another. They hold it for microseconds; a lock that stays taken
// for longer than folder_lock_wait_ms is someone else's, and the download
// goes on without it. A folder that cannot be opened goes unlocked too; the
// creation that follows reports its own error.
class folder_lock {
public:
    static constexpr int folder_lock_wait_ms = 2000;

    // A flock belongs to the open file description, so two downloads in one process exclude each
    // other just as two processes do. The wait sleeps on the calling thread.
    explicit folder_lock(const std::string& folder)
        : _fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (_fd < 0) return;
        for (int waited_ms = 0; ::flock(_fd, LOCK_EX | LOCK_NB) != 0 && waited_ms < folder_lock_wait_ms;) {
            // An interrupted call is retried at once and does not count towards the wait. Errors
            // other than a held lock end the wait, leaving the folder unlocked.
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return;
            ::usleep(1000);
            ++waited_ms;
        }
    }
    ~folder_lock() {
        // Closing the descriptor also drops the lock; O_CLOEXEC keeps a program started meanwhile
        // from inheriting it and holding the lock on.
        if (_fd >= 0) ::close(_fd);
    }
    // A copy would close the same descriptor twice.
    folder_lock(const folder_lock&) = delete;
    folder_lock& operator=(const folder_lock&) = delete;

private:
    int _fd;
};

// Lowest byte first, whatever the byte order of the machine: 9728000 (0x947000) becomes 00 70 94
// followed by five zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t get_u64(const std::string& in, std::size_t at) {
    std::uint64_t v = 0;
    // The cast to an unsigned byte matters: where char is signed, a byte such as 0x94 would
    // otherwise be sign-extended and overwrite the higher bytes with ones. The caller must make
    // sure that eight bytes follow at.
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(in[at + i]);
    return v;
}

// The folder part of a path, with its trailing separator; empty when the
// path has none.
std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_of(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Layout: file size at offset 0 (8 bytes), hash at 8 (16 bytes), length field at 24 (4 bytes), 28
// bytes together. from_bytes relies on the same offsets.
std::string temp_file_trailer::to_bytes() const {
    std::string out;
    out.reserve(size);
    put_u64(out, file_size);
    std::string hash = file_hash.substr(0, 16);
    // A short hash is padded with zeros and a long one was cut above, so the length field stays at
    // offset 24.
    hash.resize(16, '\0');
    out += hash;
    const std::uint32_t length = length_value;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    return out;
}

// The members change only after every check has passed; a rejected trailer leaves the object as it
// was. The first check also keeps file_length - size below from wrapping around.
bool temp_file_trailer::from_bytes(const std::string& bytes, std::uint64_t file_length) {
    if (bytes.size() != size || file_length <= size) return false;
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<std::uint8_t>(bytes[24 + i]);
    if (length != length_value) return false;
    const std::uint64_t recorded = get_u64(bytes, 0);
    // The download's bytes lie in front of the trailer.
    if (recorded > file_length - size) return false;
    file_size = recorded;
    file_hash = bytes.substr(8, 16);
    return true;
}

// Best effort: a missing file, one no longer than the trailer, or a file error leaves without a
// report. The write covers exactly the last bytes, so the file's length does not change.
void temp_file_trailer::write_to_file(const std::string& path) const {
    try {
        if (path.empty() || !is_file_exist(path)) return;
        file_ex file(path, file_ex::open_read_write);
        const std::uint64_t length = file.get_length();
        if (length <= size) return;
        const std::string bytes = to_bytes();
        file.seek(length - size);
        file.write(bytes.data(), bytes.size());
    } catch (const file_exception&) {}
}

// Looks only at the end of the file, so the file must already have its final preallocated length
// for the trailer to be found.
bool temp_file_trailer::read_from_file(const std::string& path) {
    try {
        if (path.empty() || !is_file_exist(path)) return false;
        file_ex file(path, file_ex::open_read_only);
        const std::uint64_t length = file.get_length();
        if (length <= size) return false;
        std::string bytes(size, '\0');
        file.seek(length - size);
        file.read(bytes.data(), bytes.size());
        return from_bytes(bytes, length);
    } catch (const file_exception&) {
        return false;
    }
}

// Rounds up to whole pages and adds one more, so there is room for the trailer behind the data
// even when the size is an exact multiple: 9728000 is 2375 pages and gives 9732096; 1 gives 8192;
// 0 gives 4096.
std::uint64_t temp_file_preallocation_size(std::uint64_t file_size) {
    constexpr std::uint64_t page = 4096;
    // Near the top of the range the rounding would wrap to a small number; the largest value is
    // returned instead.
    if (file_size > std::numeric_limits<std::uint64_t>::max() - 2 * page)
        return std::numeric_limits<std::uint64_t>::max();
    return (file_size + page - 1) / page * page + page;
}

emule_file_manager::emule_file_manager(const std::string& final_path, const std::string& temp_path,
                                       emule_data_file_io* io, emule_data_event_publisher* publisher,
                                       emule_cfg_info* cfg_info, int mode)
    : _temp_path(temp_path),
      _final_path(final_path),
      _file_name(name_of(final_path)),
      _io_ptr(io),
      _cfg_info_ptr(cfg_info),
      _event_publisher_ptr(publisher),
      _mode(mode) {
    morvane_assert(_io_ptr);
    morvane_assert(_cfg_info_ptr);
    morvane_assert(_event_publisher_ptr);
}

emule_file_manager::~emule_file_manager() {
    // Pending operations go first, since their completion handler uses the pointers cleared below.
    release_all_operations();
    release_claim();
    _state = state_closed;
    _io_ptr = nullptr;
    _cfg_info_ptr = nullptr;
    _event_publisher_ptr = nullptr;
}

// Raises no event and does not touch the host's file; it only marks the state and lets other
// downloads claim the temporary file.
void emule_file_manager::close() {
    _state = state_closed;
    release_claim();
}

// Takes an exclusive lock on the temporary file and keeps it until release_claim. False means just
// one thing: someone else holds the lock. O_CREAT makes an empty file when none exists, so callers
// that need to know whether the file was there must look first.
bool emule_file_manager::claim_temp_file() {
    if (_claim_fd >= 0) return true;
    const int fd = ::open(_temp_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // A file that cannot be opened is left to the creation and the host,
    // which report their own errors.
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        // Other lock failures, such as a file system without lock support, do not stop the
        // download; it goes on without a claim.
        return error != EWOULDBLOCK;
    }
    _claim_fd = fd;
    return true;
}

void emule_file_manager::release_claim() {
    if (_claim_fd < 0) return;
    ::close(_claim_fd);
    _claim_fd = -1;
}

void emule_file_manager::fail(std::uint32_t code) {
    // The state is closed before the event goes out, so a listener that calls back in already
    // finds the file closed. The claim stays until close() or the destructor.
    _state = state_closed;
    _event_publisher_ptr->error(code);
}

temp_file_trailer emule_file_manager::own_trailer() const {
    temp_file_trailer trailer;
    trailer.file_size = _cfg_info_ptr->file_size();
    trailer.file_hash = _cfg_info_ptr->file_hash();
    return trailer;
}

bool emule_file_manager::open() {
    switch (_mode) {
    case mode_resume:
        return open_resume();
    case mode_finished:
        return open_finished();
    default:
        return open_new();
    }
}

bool emule_file_manager::open_resume() {
    // This check must precede the claim, which would create the missing file and hide the error.
    if (!is_file_exist(_temp_path)) {
        fail(data_error_file_missing);
        return false;
    }
    if (!claim_temp_file()) {
        fail(data_error_file_in_use);
        return false;
    }
    const std::uint64_t preallocation = temp_file_preallocation_size(_cfg_info_ptr->file_size());
    try {
        // The length is put right before the trailer is read, because the trailer is looked up
        // relative to the end of the file.
        if (get_file_size(_temp_path) != preallocation) {
            file_ex file(_temp_path, file_ex::open_read_write);
            file.set_length(preallocation);
        }
        temp_file_trailer trailer;
        // Any well-formed trailer is kept; one is written only when none can be read. A file error
        // here does not stop the resume, and the host's open follows in either case.
        if (!trailer.read_from_file(_temp_path)) own_trailer().write_to_file(_temp_path);
    } catch (const file_exception&) {}
    _io_ptr->open(_cfg_info_ptr->file_size(), _temp_path, _cfg_info_ptr->on_disk_ranges(), 1, 0);
    _state = state_temp_open;
    return true;
}

// Takes no claim and writes no trailer: the final file is neither resized nor changed here.
bool emule_file_manager::open_finished() {
    if (_final_path.empty() || !is_file_exist(_final_path)) {
        fail(data_error_final_file_missing);
        return false;
    }
    _io_ptr->open(_cfg_info_ptr->file_size(), _final_path, _cfg_info_ptr->on_disk_ranges(), 0, 1);
    _state = state_final_open;
    return true;
}

bool emule_file_manager::open_new() {
    const std::string folder = folder_of(_temp_path);
    if (!folder.empty()) {
        // Drops the trailing separator, except for the root folder, where it is the whole path.
        const std::string bare = folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder;
        if (!is_directory(bare) && !create_directory(bare)) {
            fail(data_error_create_folder);
            return false;
        }
    }
    {
        // The look for a held temporary file, the choice of a free name and
        // the claim are one step for every download starting into this
        // folder: otherwise one could take another's fresh temporary file
        // for a leftover and start a second copy under a new name.
        const folder_lock lock(folder);
        // A temporary file that another download holds is that download's:
        // this one does not start a second copy beside it.
        if (is_file_exist(_temp_path)) {
            // Only a probe for another holder. The claim is released again because the rename
            // below may choose another temporary path, and claim_temp_file returns early while a
            // descriptor is held, which would leave the new path unclaimed.
            if (!claim_temp_file()) {
                fail(data_error_file_in_use);
                return false;
            }
            release_claim();
        }
        // Must run before the final claim: that claim creates the temporary file, which would then
        // itself count as a collision.
        rename_on_collision(true);
        if (!claim_temp_file()) {
            fail(data_error_file_in_use);
            return false;
        }
    }
    // Kept in a member because a disk error may arrive only with the asynchronous completion,
    // which needs the size to tell a full disk from a file too large for the volume.
    _creation_size = temp_file_preallocation_size(_cfg_info_ptr->file_size());
    try {
        post_creation(_creation_size, _temp_path);
        _io_ptr->open_created(_cfg_info_ptr->file_size());
        // A fresh file holds nothing yet; ids set before it (a block-id list,
        // an AICH root, part hashes) stay.
        _cfg_info_ptr->reset_range_state();
        // The creation is still pending here; its outcome arrives through on_complete.
        _state = state_temp_open;
        return true;
    } catch (const file_exception& e) {
        cancel_creation();
        _state = state_closed;
        if (e.error_code() == ERROR_DISK_FULL) {
            report_disk_error(_temp_path, _creation_size);
        } else {
            _event_publisher_ptr->error(e.error_code() == error_not_dos_disk ? data_error_file_io
                                                                             : data_error_create_file);
        }
    } catch (const std::exception&) {
        cancel_creation();
        fail(data_error_create_file);
    }
    return false;
}

void emule_file_manager::post_creation(std::uint64_t size, const std::string& path) {
    // No operation is turned into an exception, so open_new handles it in the same place as a
    // failed post.
    asyn_io_operation* operation = create_operation(0);
    if (operation == nullptr) throw file_exception("createfile error");
    asyn_open_file(operation, size, path);
}

void emule_file_manager::cancel_creation() { release_all_operations(); }

// The result is fetched before the operation is released, and the outcome is handled last, so
// listeners run when the operation is already gone. Operations in another state are just released.
void emule_file_manager::on_complete(asyn_io_operation* operation) {
    if (operation == nullptr) return;
    std::uint32_t bytes = 0;
    std::uint32_t error = 0;
    const bool created = operation->state() == operation_state_create_file;
    if (created) operation->get_result(bytes, error);
    release_operation(operation);
    if (created) on_creation_complete(error);
}

void emule_file_manager::on_creation_complete(std::uint32_t error) {
    try {
        if (error == 0) {
            // The trailer is written before the host reopens the file, and the empty range queue
            // says that nothing is on disk yet.
            own_trailer().write_to_file(_temp_path);
            _io_ptr->reopen(_temp_path, range_queue(), 1, 0);
            // The whole file may have been verified while the creation was pending; the flush is
            // asked for here so that completion can follow the last writes.
            if (is_all_verified() && !_cfg_info_ptr->is_complete()) _io_ptr->flush();
            _event_publisher_ptr->on_file_ready();
            return;
        }
        // Writes are dropped from now on, as after every data error.
        _state = state_closed;
        // Removes what the failed creation left behind, including the empty file made by the
        // claim.
        if (is_file_exist(_temp_path)) remove_file(_temp_path);
        if (error == ERROR_DISK_FULL || error == ERROR_NOT_READY) {
            report_disk_error(_temp_path, _creation_size);
        } else {
            _event_publisher_ptr->error(data_error_create_file);
        }
    } catch (const file_exception&) {
        _state = state_closed;
        _io_ptr->release();
        _event_publisher_ptr->error(data_error_create_file);
    }
}

bool emule_file_manager::get_volume_file_system(const std::string& path, std::string& name) const {
    // The nearest folder of path that exists stands for the volume.
    std::string probe = folder_of(path);
    // Each round strips one level, so the loop ends: /a/b/ becomes /a/ when b is missing. A
    // relative path with no existing folder ends up empty and is probed as the current folder.
    while (!probe.empty() && !is_directory(probe)) {
        probe.pop_back();
        probe = folder_of(probe);
    }
    if (probe.empty()) probe = ".";
    struct statfs info {};
    if (::statfs(probe.c_str(), &info) != 0) return false;
    name = info.f_type == msdos_super_magic ? "FAT32" : "other";
    return true;
}

// Leaves the state alone; both callers close it first. When the volume cannot be examined the code
// stays data_error_disk_full.
void emule_file_manager::report_disk_error(const std::string& path, std::uint64_t size) {
    const std::string& fullpath = path;
    morvane_assert(!fullpath.empty());
    std::string name;
    std::uint32_t code = data_error_disk_full;
    if (get_volume_file_system(fullpath, name)) {
        if (name.starts_with("FAT16") && size > fat16_size_limit) code = data_error_fat16_size;
        // The size is the preallocated one, so the limit is met slightly early: a download of
        // 4294963200 bytes plus the extra page is exactly 4 GiB and reports data_error_fat32_size.
        if (name.starts_with("FAT32") && size >= fat32_size_limit) code = data_error_fat32_size;
    }
    _event_publisher_ptr->error(code);
}

// Before opening and after closing, either name counts, since the file may already have been
// moved.
bool emule_file_manager::is_file_present() const {
    if ((_state & flag_temp_open) != 0) return is_file_exist(_temp_path);
    if ((_state & flag_file_open) != 0) return is_file_exist(_final_path);
    return is_file_exist(_temp_path) || is_file_exist(_final_path);
}

bool emule_file_manager::is_all_verified() const {
    // Equality with one range from 0 to the size means no gap is left.
    return _cfg_info_ptr->verified_ranges() == range_queue(range(0, _cfg_info_ptr->file_size()));
}

// With with_temp_name, the temporary path is derived anew from the new final name so the two stay
// paired. Without it, the temporary path must stay, because it names the file about to be moved.
void emule_file_manager::rename_on_collision(bool with_temp_name) {
    if (!is_file_exist(_final_path) && !(with_temp_name && is_file_exist(_temp_path))) return;
    const std::string folder = folder_of(_final_path);
    const std::string name = make_unique_file_name(folder, name_of(_final_path), with_temp_name);
    _final_path = folder + name;
    if (with_temp_name) _temp_path = make_temp_file_name(_final_path);
    _event_publisher_ptr->on_file_name_changed(folder, name);
}

void emule_file_manager::move_to_final(std::uint8_t a, std::uint8_t b) {
    // The host's file is closed before the rename and reopened under the new name at the end.
    _io_ptr->close();
    rename_on_collision(false);
    if (is_file_exist(_temp_path)) {
        try {
            rename_file(_temp_path, _final_path);
        } catch (const file_exception&) {
            _state = state_closed;
            _io_ptr->release();
            _event_publisher_ptr->error(data_error_move_file);
            return;
        }
    }
    try {
        file_ex file(_final_path, file_ex::open_read_write);
        // Cuts the padding and the trailer: a 9732096-byte temporary file of a 9728000-byte
        // download shrinks to 9728000. An error here does not undo the move.
        file.set_length(_cfg_info_ptr->file_size());
        file.flush();
    } catch (const file_exception&) {}
    _state = state_final_open;
    _io_ptr->reopen(_final_path, _cfg_info_ptr->on_disk_ranges(), a, b);
}
