#include "runtime/atomic_file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/unit/runtime/temp_folder.h"

namespace {

// The directory is listed in no particular order, so callers compare names only when one is
// expected and otherwise just the count.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
}

TEST(atomic_file_writer, target_changes_only_on_commit) {
    temp_folder folder;
    const std::string target = folder / "file.dat";
    write_whole_file(target, "old");
    {
        atomic_file_writer writer(target);
        ASSERT_TRUE(writer.is_open());
        ASSERT_TRUE(writer.write("new "));
        ASSERT_TRUE(writer.write("content"));
        EXPECT_EQ(read_whole_file(target), "old");
        // The target and the temporary file, which exists until the commit.
        EXPECT_EQ(names_in(folder.path()).size(), 2u);
        ASSERT_TRUE(writer.commit());
    }
    EXPECT_EQ(read_whole_file(target), "new content");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"file.dat"});

    // Dropped without commit: the temporary file goes, the target stays.
    {
        atomic_file_writer writer(target);
        ASSERT_TRUE(writer.write("lost"));
    }
    EXPECT_EQ(read_whole_file(target), "new content");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"file.dat"});
}

TEST(atomic_file_writer, failed_write_is_never_committed) {
    temp_folder folder;
    const std::string target = folder / "file.dat";
    write_whole_file(target, "old");
    int calls = 0;
    // Stands in for the real write: the first call writes, and later ones return false without
    // touching the file.
    atomic_file_writer writer(target, 0666, [&calls](int fd, const void* data, std::size_t count) {
        return ++calls == 1 && atomic_file_writer::write_all(fd, data, count);
    });
    EXPECT_TRUE(writer.write("first"));
    EXPECT_FALSE(writer.write("second"));
    EXPECT_FALSE(writer.write("third"));
    // The third write never reached the function: after one failure the writer refuses by itself.
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(writer.commit());
    EXPECT_EQ(read_whole_file(target), "old");
    // The writer is still in scope, so the failed commit has already removed the temporary file
    // without waiting for the destructor.
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"file.dat"});
}

TEST(atomic_file_writer, mode_and_unusable_targets) {
    temp_folder folder;
    ASSERT_TRUE(atomic_file_writer::replace(folder / "private", "secret", 0600));
    struct stat info {};
    ASSERT_EQ(::stat((folder / "private").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // The default is private too.
    temp_folder other;
    ASSERT_TRUE(atomic_file_writer::replace(other / "state", "counts"));
    ASSERT_EQ(::stat((other / "state").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    EXPECT_FALSE(atomic_file_writer::replace(folder / "missing/file", "x"));
    EXPECT_FALSE(atomic_file_writer::replace("", "x"));
    // A folder in the target's place is not replaced.
    ASSERT_TRUE(std::filesystem::create_directory(folder / "dir"));
    EXPECT_FALSE(atomic_file_writer::replace(folder / "dir", "x"));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "dir"));
    EXPECT_EQ(names_in(folder.path()).size(), 2u);
}

}  // namespace
