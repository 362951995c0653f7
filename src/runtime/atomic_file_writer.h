// atomic_file_writer: writes a file in place of another in one step. The
// bytes go to a new temporary file in the target's folder (the target's name
// followed by ".tmp", the process id and a number), which is flushed to the
// disk and then renamed over the target; the folder is flushed after it.
// Until commit succeeds the target keeps its old content; a writer destroyed
// without a successful commit removes its temporary file. The temporary file
// is created exclusively, so a name planted there (a link included) is never
// followed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class atomic_file_writer {
public:
    // Writes count bytes at data to the open file fd; true when all of them
    // were written. The default is write_all; tests pass their own to make a
    // write fail part-way.
    using write_function = std::function<bool(int fd, const void* data, std::size_t count)>;

    // The kernel's state files (keys, credits, download state, lists) say
    // what the user shares and with whom: they are the owner's alone.
    static constexpr unsigned private_mode = 0600;

    // Creates the temporary file for target with the permission bits mode
    // (narrowed by the umask, as for any new file). is_open tells whether that
    // worked.
    explicit atomic_file_writer(std::string target, unsigned mode = private_mode, write_function write = {});
    ~atomic_file_writer();

    atomic_file_writer(const atomic_file_writer&) = delete;
    atomic_file_writer& operator=(const atomic_file_writer&) = delete;

    bool is_open() const { return _fd >= 0; }

    // Appends count bytes. False once any write has failed; the writer then
    // only discards.
    bool write(const void* data, std::size_t count);
    bool write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }

    // Flushes and closes the temporary file and renames it over the target.
    // False, with the temporary file removed and the target untouched, when
    // the file never opened, a write failed, or the flush or rename fails.
    bool commit();

    // The path of the temporary file (empty when it could not be created).
    const std::string& temporary_path() const { return _temporary_path; }

    // The default write: loops over write(2) until every byte is written.
    static bool write_all(int fd, const void* data, std::size_t count);

    // Writes bytes to target through a writer in one call.
    static bool replace(const std::string& target, std::string_view bytes, unsigned mode = private_mode,
                        write_function write = {});

private:
    void discard();

    std::string _target;
    std::string _temporary_path;
    write_function _write;
    int _fd = -1;
    bool _failed = false;
};
