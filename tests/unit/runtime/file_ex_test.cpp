/*
 * Runs file_ex against real files in a temp_folder that GoogleTest builds anew with the fixture
 * for each test. What was written is checked through read_whole_file or stat, so a mistake in
 * file_ex's own reading cannot hide one in its writing. Failures go through thrown_by, which turns
 * a throw into a value whose message and Windows error code can be compared. Where a test looks at
 * the disk after writing, an inner scope destroys the file_ex first.
 */
#include "runtime/file_ex.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "platform/win32/win32_error.h"
#include "runtime/file_exception.h"
#include "temp_folder.h"

namespace {

class file_ex_test : public ::testing::Test {
protected:
    // The exception an action throws; a default one when it throws none.
    template <typename Action>
    static file_exception thrown_by(Action action) {
        // Only file_exception is caught here; another type passes through and GoogleTest reports
        // it as a failure of the test.
        try {
            action();
        } catch (const file_exception& e) {
            return e;
        }
        // ADD_FAILURE marks the test failed but does not return, so a value is still needed. The
        // substitute carries error code 0, which matches none of the codes the tests expect.
        ADD_FAILURE() << "no file_exception";
        return file_exception("(none)");
    }

    temp_folder _folder;
};

TEST_F(file_ex_test, written_bytes_reach_the_disk_and_read_back) {
    const std::string path = _folder / "data.bin";
    {
        file_ex file(path, file_ex::create_always);
        file.write("hello ", 6);
        // A null pointer is allowed when the length is zero, and the position stays at 6; the next
        // write then ends at 6 + 5 = 11.
        file.write(nullptr, 0);
        file.write("world", 5);
        EXPECT_EQ(file.tell(), 11u);
        EXPECT_EQ(file.get_length(), 11u);
        // Position 6 is the "w" of "world". The one-byte write replaces it in place, and the
        // length stays 11.
        file.seek(6);
        file.write("W", 1);
        file.flush();
    }
    EXPECT_EQ(read_whole_file(path), "hello World");

    file_ex file(path, file_ex::open_read_only);
    char buffer[5] = {};
    file.seek(6);
    file.read(buffer, 5);
    EXPECT_EQ(std::string(buffer, 5), "World");
    // The position is already at the end, yet a read of zero bytes is no short read: it neither
    // throws nor moves.
    file.read(buffer, 0);
    EXPECT_EQ(file.tell(), 11u);
}

TEST_F(file_ex_test, set_length_cuts_and_extends_past_four_gigabytes) {
    const std::string path = _folder / "sparse.bin";
    write_whole_file(path, "0123456789");
    {
        file_ex file(path, file_ex::open_read_write);
        // Setting the length also moves the position to the new end, so the "X" lands at offset 4
        // and gives "0123X".
        file.set_length(4);
        EXPECT_EQ(file.tell(), 4u);
        file.write("X", 1);
    }
    EXPECT_EQ(read_whole_file(path), "0123X");

    // 5 * 2^30 + 3 is 5368709123, which needs more than 32 bits; cut to 32 bits it would come out
    // as 1073741827.
    const std::uint64_t big = (std::uint64_t{5} << 30) + 3;
    file_ex file(path, file_ex::open_read_write);
    file.set_length(big);
    EXPECT_EQ(file.get_length(), big);
    file.seek(big - 1);
    // Starts as something other than zero, so the check proves that the read stored the zero byte
    // of the extended part.
    char last = 'x';
    file.read(&last, 1);
    EXPECT_EQ(last, '\0');
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), big);
}

TEST_F(file_ex_test, open_modes) {
    const std::string existing = _folder / "existing";
    write_whole_file(existing, "old content");

    // Mode 1 makes only new files.
    EXPECT_EQ(thrown_by([&] { file_ex f(existing, file_ex::create_new); }).error_code(), ERROR_FILE_EXISTS);
    { file_ex f(_folder / "new", file_ex::create_new); }
    EXPECT_EQ(read_whole_file(_folder / "new"), "");

    // Mode 2 empties what is there.
    { file_ex f(existing, file_ex::create_always); }
    EXPECT_EQ(read_whole_file(existing), "");

    // Mode 3 reads only.
    write_whole_file(existing, "abc");
    {
        file_ex f(existing, file_ex::open_read_only);
        // The open succeeds and the write is what fails, so the mode is enforced on each operation
        // and not just at the start.
        const auto e = thrown_by([&] { f.write("z", 1); });
        EXPECT_EQ(e.message(), "write file error");
        EXPECT_EQ(e.error_code(), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(read_whole_file(existing), "abc");

    // Any other mode opens an existing file for reading and writing.
    for (const int mode : {0, 4, -1}) {
        {
            file_ex f(existing, mode);
            // The first pass grows "abc" to "abcd"; later passes overwrite the "d". A mode that
            // emptied the file would lose "abc" and fail the comparison.
            f.seek(3);
            f.write("d", 1);
        }
        EXPECT_EQ(read_whole_file(existing).substr(0, 4), "abcd") << "mode " << mode;
        EXPECT_EQ(thrown_by([&] { file_ex f(_folder / "absent", mode); }).error_code(), ERROR_FILE_NOT_FOUND);
    }
    EXPECT_FALSE(std::filesystem::exists(_folder / "absent"));
}

TEST_F(file_ex_test, failed_open_names_the_path_and_the_windows_code) {
    const std::string missing = _folder / "missing.dat";
    // Cleared first, so the code read at the end of this block must come from the failed open.
    set_last_error(ERROR_SUCCESS);
    const auto e = thrown_by([&] { file_ex f(missing, file_ex::open_read_only); });
    EXPECT_EQ(e.message(), "open file:" + missing + " error ");
    EXPECT_EQ(e.error_code(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(std::string(e.what()), "open file:" + missing + " error , error code: 2");
    EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);

    // A missing parent folder gives a different code from a missing file, and a folder is refused
    // even for reading. The name with the NUL needs its explicit length of 3, or the string would
    // stop at "a".
    const struct {
        std::string path;
        int mode;
        std::uint32_t code;
    } cases[] = {
        {_folder / "no_folder/file", file_ex::open_read_only, ERROR_PATH_NOT_FOUND},
        {_folder / "no_folder/file", file_ex::create_always, ERROR_PATH_NOT_FOUND},
        {_folder.path(), file_ex::open_read_only, ERROR_ACCESS_DENIED},
        {_folder.path(), file_ex::open_read_write, ERROR_ACCESS_DENIED},
        {_folder / std::string("a\0b", 3), file_ex::create_always, ERROR_INVALID_NAME},
        {"", file_ex::open_read_only, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrown_by([&] { file_ex f(c.path, c.mode); }).error_code(), c.code) << c.path << " mode " << c.mode;
    }
    // The name with a NUL byte does not create its first half.
    EXPECT_FALSE(std::filesystem::exists(_folder / "a"));
}

// A named pipe would block the open until a writer comes; it is refused at
// once instead.
TEST_F(file_ex_test, a_named_pipe_is_refused_without_blocking) {
    const std::string fifo = _folder / "fifo";
    // The owner may read and write the pipe, so the refusal cannot come from its permission bits.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(thrown_by([&] { file_ex f(fifo, file_ex::open_read_only); }).error_code(), ERROR_ACCESS_DENIED);
}

TEST_F(file_ex_test, read_past_the_end_throws_the_short_read_message) {
    const std::string path = _folder / "short";
    write_whole_file(path, "0123456789");
    file_ex file(path, file_ex::open_read_only);
    char buffer[16];
    // Sixteen bytes are asked of a ten-byte file; getting only some of them is an error, not a
    // smaller result.
    const auto e = thrown_by([&] { file.read(buffer, sizeof(buffer)); });
    EXPECT_EQ(e.message(), "while read file, only success read part data");
    EXPECT_EQ(e.error_code(), ERROR_HANDLE_EOF);
    EXPECT_EQ(get_last_error(), ERROR_HANDLE_EOF);

    // At the end, even one byte is a short read.
    file.seek(10);
    EXPECT_EQ(thrown_by([&] { file.read(buffer, 1); }).message(), "while read file, only success read part data");
}

TEST_F(file_ex_test, positions_beyond_the_system_limit_are_refused) {
    file_ex file(_folder / "f", file_ex::create_always);
    // 2^63 is one more than the largest signed 64-bit offset, so a plain cast would turn it
    // negative.
    const std::uint64_t too_far = std::uint64_t{1} << 63;
    const auto seek_error = thrown_by([&] { file.seek(too_far); });
    EXPECT_EQ(seek_error.message(), "set file pos error");
    EXPECT_EQ(seek_error.error_code(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(thrown_by([&] { file.set_length(too_far); }).message(), "set file length error");
    // The refused calls changed neither the length nor the position.
    EXPECT_EQ(file.get_length(), 0u);
    EXPECT_EQ(file.tell(), 0u);
}

}  // namespace
