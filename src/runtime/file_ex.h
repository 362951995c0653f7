// The kernel's synchronous file: one open file, closed with the object.
//
// Every failure throws file_exception with the operation's message and the
// Win32 code of the failure, which is also left as the thread's last error.
// Paths use '/'. Linux has no share modes: what others may do with an open
// file is not enforced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class file_ex {
public:
    // Open modes. Any mode other than the three named opens an existing file
    // for reading and writing (open_read_write).
    static constexpr int open_read_write = 0;
    // Creates a new file for reading and writing; fails when it exists.
    static constexpr int create_new = 1;
    // Creates the file, or empties an existing one, for reading and writing.
    static constexpr int create_always = 2;
    // Opens an existing file for reading only.
    static constexpr int open_read_only = 3;

    // Opens path in mode; the path must name a regular file (a folder, a
    // device or a pipe is refused with ERROR_ACCESS_DENIED). Throws
    // "open file:" + path + " error ".
    file_ex(const std::string& path, int mode);
    virtual ~file_ex();

    file_ex(const file_ex&) = delete;
    file_ex& operator=(const file_ex&) = delete;

    // Writes all count bytes at the current position; a count of 0 does
    // nothing. Throws "write file error" when nothing could be written, and
    // "while write file,only part data write success" when only a part was.
    void write(const void* data, std::size_t count);

    // Reads exactly count bytes from the current position. Throws "read file
    // error", or "while read file, only success read part data" (code
    // ERROR_HANDLE_EOF) when the file ends first.
    void read(void* buffer, std::size_t count);

    // The current position.
    std::uint64_t tell() const;

    // Moves to position, counted from the start of the file (past the end is
    // allowed). Throws "set file pos error".
    void seek(std::uint64_t position);

    // Moves to length and ends the file there, cutting or extending it.
    // Throws "set file length error".
    void set_length(std::uint64_t length);

    // The size of the file. Throws "get file length error".
    std::uint64_t get_length() const;

    // Writes the system's buffers of the file to the disk. Throws "flush file
    // error".
    void flush();

private:
    int _fd = -1;
};
