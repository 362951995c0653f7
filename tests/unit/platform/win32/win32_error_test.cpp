/*
 * Checks how errno values translate to Windows error codes, and that the last error is kept per
 * thread. The table test also pins a few constants to their numbers, while the thread test stores
 * different errors from two threads and compares what each one reads back.
 */
#include "platform/win32/win32_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

TEST(win32_error, errno_maps_to_the_windows_code) {
    const struct {
        int error_number;
        std::uint32_t code;
    } cases[] = {
        {0, 0},           {ENOENT, 2},          {ENOTDIR, 3},     {EMFILE, 4},
        {ENFILE, 4},      {EACCES, 5},          {EPERM, 5},       {EISDIR, 5},
        {EBADF, 6},       {ENOMEM, 8},          {ETXTBSY, 32},    {EEXIST, 80},
        {EINVAL, 87},     {ENOSPC, 112},        {EDQUOT, 112},    {ENAMETOOLONG, 206},
        {ECONNRESET, 64}, {ECONNREFUSED, 1225}, {ECANCELED, 995}, {EOWNERDEAD, ERROR_GEN_FAILURE},
    };
    for (const auto& c : cases) EXPECT_EQ(win32_error_from_errno(c.error_number), c.code) << "errno " << c.error_number;
    // The values are Windows' own.
    EXPECT_EQ(ERROR_NOT_READY, 21u);
    EXPECT_EQ(ERROR_SHARING_VIOLATION, 32u);
    EXPECT_EQ(ERROR_HANDLE_EOF, 38u);
    EXPECT_EQ(ERROR_HANDLE_DISK_FULL, 39u);
    EXPECT_EQ(ERROR_ALREADY_EXISTS, 183u);
}

TEST(win32_error, last_error_belongs_to_its_thread) {
    set_last_error(ERROR_DISK_FULL);
    std::uint32_t seen_by_other = 1;
    std::thread other([&] {
        seen_by_other = get_last_error();
        set_last_error(ERROR_ACCESS_DENIED);
    });
    // The join has to come before the checks: it makes reading seen_by_other free of a race and
    // ensures the other thread has already stored ERROR_ACCESS_DENIED when this one looks.
    other.join();
    EXPECT_EQ(seen_by_other, ERROR_SUCCESS);
    EXPECT_EQ(get_last_error(), ERROR_DISK_FULL);
    set_last_error(ERROR_SUCCESS);
}

}  // namespace
