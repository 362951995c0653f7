/*
 * Checks CreateFile of the I/O service against the real file system, in a fresh folder per test.
 * The create() helper runs one request on a loop thread, waits for its completion and returns the
 * error code, which the tests compare before looking at the file with stat or access. The last
 * test calls the service directly, since bad arguments are refused by the return value and never
 * reach the sink.
 */
#include "host/services/file_creation.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/services/asyn_io_service.h"
#include "io_test_support.h"

namespace {

using io_test::held;
using io_test::latch;
using io_test::loop_thread;
using io_test::operation_sink;

class FileCreation : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array.
        char pattern[] = "/tmp/kp_file_creation_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

    // CreateFile through the service, as the kernel calls it; the result
    // error code.
    std::uint32_t create(const std::string& path, std::uint64_t size) {
        operation_sink sink;
        latch done;
        sink.reaction = [&](IAsynIoOperation*) { done.fire(); };
        host_io_service io;
        held<IAsynIoOperation> op;
        io_test::make_operation(io.service(), &sink, 0, op);
        // Declared last, so it is destroyed first, while the service, operation and sink it works
        // with still exist.
        loop_thread loop(io);
        io.call([&] {
            EXPECT_EQ(sink.start([&] {
                return io.service()->CreateFile(op.get(), size, static_cast<std::uint32_t>(path.size()), path.data());
            }),
                      S_OK);
        });
        EXPECT_TRUE(done.wait());
        // No completion, or more than one, gives a value that none of the tests accepts as an
        // error code.
        if (sink.completions.size() != 1) return 0xFFFFFFFFu;
        EXPECT_FALSE(sink.completions[0].inside_start);
        EXPECT_EQ(sink.completions[0].bytes, 0u);
        return sink.completions[0].error;
    }

    std::string folder;
};

TEST_F(FileCreation, CreatesTheFileWithItsLengthAndItsSpaceReserved) {
    const std::string path = folder + "/data.part";
    { std::ofstream(path) << std::string(5000000, 'x'); }  // replaced, not kept
    constexpr std::uint64_t size = 3 * 1024 * 1024 + 17;
    ASSERT_EQ(create(path, size), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The old file had 5000000 bytes and the new size is 3145745, so old content left in place
    // would show as a longer file.
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size);
    // st_blocks counts units of 512 bytes; a sparse file would have the right st_size but too few
    // blocks.
    EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, size);  // the blocks exist on disk

    ASSERT_EQ(create(path, 0), 0u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(FileCreation, FailuresCarryTheirWin32Codes) {
    { std::ofstream(folder + "/plain") << "x"; }
    EXPECT_EQ(create(folder + "/missing/data.part", 10), 3u);  // path not found
    EXPECT_EQ(create(folder + "/plain/data.part", 10), 3u);    // a file on the way
    EXPECT_EQ(create(folder, 10), 5u);                         // a folder of that name
    EXPECT_EQ(create(folder + "/" + std::string(300, 'n'), 10), 206u);
}

TEST_F(FileCreation, ADeviceOfThatNameIsNeitherTruncatedNorRemoved) {
    EXPECT_EQ(create("/dev/null", 10), 5u);
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(FileCreation, ASizeThatCannotBeReservedFailsAndLeavesNoFile) {
    const std::string path = folder + "/huge.part";
    // 2^62 passes the argument check, which refuses 2^63 in the test below, so the failure comes
    // from creating the file and arrives as a completion.
    const std::uint32_t error = create(path, std::uint64_t{1} << 62);
    EXPECT_TRUE(error == 112u || error == 223u) << error;  // disk full, or too large for the file system
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(FileCreation, BadPathsAreRefusedAtOnce) {
    operation_sink sink;
    host_io_service io;
    held<IAsynIoOperation> op;
    io_test::make_operation(io.service(), &sink, 0, op);
    IAsynIoService* service = io.service();
    EXPECT_EQ(service->CreateFile(op.get(), 1, 0, ""), E_INVALIDARG);
    EXPECT_EQ(service->CreateFile(op.get(), 1, 4, nullptr), E_INVALIDARG);
    // Length 6 counts the NUL after the five characters of the path.
    EXPECT_EQ(service->CreateFile(op.get(), 1, 6, "/tmp/\0"), E_INVALIDARG);
    EXPECT_EQ(service->CreateFile(op.get(), std::uint64_t{1} << 63, 4, "/tmp"), E_INVALIDARG);
    EXPECT_EQ(service->CreateFile(nullptr, 1, 4, "/tmp"), E_INVALIDARG);
    // Gives a completion queued by mistake its chance to arrive before the sink is checked.
    io.poll();
    EXPECT_TRUE(sink.completions.empty());
}

}  // namespace
