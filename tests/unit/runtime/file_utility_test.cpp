#include "runtime/file_utility.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "platform/win32/win32_error.h"
#include "runtime/file_exception.h"
#include "temp_folder.h"

namespace {

class file_utility_test : public ::testing::Test {
protected:
    // Returns the caught exception by value so that a test can compare its parts. When nothing is
    // thrown, the test is marked failed and a placeholder with code 0 is returned.
    template <typename Action>
    static file_exception thrown_by(Action action) {
        try {
            action();
        } catch (const file_exception& e) {
            return e;
        }
        ADD_FAILURE() << "no file_exception";
        return file_exception("(none)");
    }

    temp_folder _folder;
};

TEST_F(file_utility_test, lookups_of_files_folders_and_missing_names) {
    const std::string file = _folder / "f.bin";
    write_whole_file(file, std::string(1234, 'x'));
    EXPECT_EQ(get_file_size(file), 1234u);
    EXPECT_TRUE(is_file_exist(file));
    EXPECT_FALSE(is_directory(file));

    EXPECT_EQ(get_file_size(_folder.path()), 0u);
    EXPECT_TRUE(is_file_exist(_folder.path()));
    EXPECT_TRUE(is_directory(_folder.path()));

    for (const std::string& missing :
         {_folder / "none", _folder / "none/deeper", std::string(), file + std::string("\0", 1)}) {
        EXPECT_EQ(get_file_size(missing), ~std::uint64_t{0}) << missing;
        EXPECT_FALSE(is_file_exist(missing)) << missing;
        EXPECT_FALSE(is_directory(missing)) << missing;
    }
}

TEST_F(file_utility_test, rename_moves_but_never_replaces) {
    const std::string a = _folder / "a.part";
    const std::string b = _folder / "b.avi";
    write_whole_file(a, "payload");
    rename_file(a, b);
    EXPECT_FALSE(is_file_exist(a));
    EXPECT_EQ(read_whole_file(b), "payload");

    // The source is made again with other content, so the checks below can tell which of the two
    // files survived.
    write_whole_file(a, "newer");
    const auto e = thrown_by([&] { rename_file(a, b); });
    EXPECT_EQ(e.message(), "rename file error, old name is: " + a + " new name is: " + b);
    EXPECT_EQ(e.error_code(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(read_whole_file(a), "newer");
    EXPECT_EQ(read_whole_file(b), "payload");

    EXPECT_EQ(thrown_by([&] { rename_file(_folder / "missing", _folder / "c"); }).error_code(), ERROR_FILE_NOT_FOUND);
}

// /dev/shm is a file system of its own on most machines; a move there is a
// copy and a delete.
TEST_F(file_utility_test, rename_moves_across_file_systems_without_replacing) {
    struct stat here {};
    struct stat there {};
    ASSERT_EQ(::stat(_folder.path().c_str(), &here), 0);
    // Equal device numbers mean both folders are on one file system, where the move would be a
    // plain rename and this test would prove nothing.
    if (::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) GTEST_SKIP() << "no second file system";
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char pattern[] = "/dev/shm/kp_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string other = std::string(pattern) + "/";

    const std::string source = _folder / "big.part";
    // Three megabytes plus 17 bytes is no multiple of a usual block size, so a copy in blocks must
    // also handle a short last one.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    // The bytes vary with their position (7, 38, 69 and so on), so a block that is shifted or left
    // out is likely to show in the comparison.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    write_whole_file(source, content);
    write_whole_file(other + "taken", "kept");

    // The taken name must be noticed before the target is written or the source deleted; both are
    // read back to prove it.
    EXPECT_EQ(thrown_by([&] { rename_file(source, other + "taken"); }).error_code(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(read_whole_file(other + "taken"), "kept");
    EXPECT_EQ(read_whole_file(source), content);

    rename_file(source, other + "big.avi");
    EXPECT_FALSE(is_file_exist(source));
    EXPECT_EQ(read_whole_file(other + "big.avi"), content);

    // Folders do not move between file systems.
    EXPECT_EQ(thrown_by([&] { rename_file(other, _folder / "moved"); }).error_code(), ERROR_NOT_SAME_DEVICE);
    // This folder lies outside _folder, so the fixture does not remove it. The error_code overload
    // keeps a failed cleanup from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(other, ignored);
}

TEST_F(file_utility_test, remove_and_create_directory) {
    const std::string file = _folder / "gone";
    write_whole_file(file, "x");
    remove_file(file);
    EXPECT_FALSE(is_file_exist(file));
    // Removing a file that is already gone is an error, not a silent success.
    const auto e = thrown_by([&] { remove_file(file); });
    EXPECT_STREQ(e.what(), "remove file error, error code: 2");

    const std::string sub = _folder / "sub";
    EXPECT_TRUE(create_directory(sub));
    EXPECT_TRUE(is_directory(sub));
    // An existing folder also gives false, so a caller who only needs the folder to be there has
    // to look at the last error. It is read right after the call, before another one can replace
    // it.
    EXPECT_FALSE(create_directory(sub));
    EXPECT_EQ(get_last_error(), ERROR_ALREADY_EXISTS);
    // One level only.
    EXPECT_FALSE(create_directory(_folder / "x/y"));
    EXPECT_EQ(get_last_error(), ERROR_PATH_NOT_FOUND);
    // The missing parent was not created on the way to the failure.
    EXPECT_FALSE(is_file_exist(_folder / "x"));
    // remove_file does not delete folders.
    EXPECT_EQ(thrown_by([&] { remove_file(sub); }).error_code(), ERROR_ACCESS_DENIED);
}

TEST_F(file_utility_test, copy_file_overwrites_only_when_asked) {
    const std::string source = _folder / "source";
    const std::string target = _folder / "target";
    write_whole_file(source, "short");
    write_whole_file(target, "a longer old target");

    // An existing target is kept without an exception, unlike in rename_file, so the caller gets
    // no sign that nothing was copied.
    copy_file(source, target, false);
    EXPECT_EQ(read_whole_file(target), "a longer old target");

    // The old target has 19 bytes and the source 5; without truncation the tail of the old text
    // would remain.
    copy_file(source, target, true);
    EXPECT_EQ(read_whole_file(target), "short");

    copy_file(source, _folder / "fresh", false);
    EXPECT_EQ(read_whole_file(_folder / "fresh"), "short");

    // An empty source is still copied: the target ends up with 0 bytes instead of keeping "short".
    write_whole_file(source, "");
    copy_file(source, target, true);
    EXPECT_EQ(get_file_size(target), 0u);
    EXPECT_EQ(read_whole_file(source), "");
}

TEST_F(file_utility_test, copy_file_failures_leave_the_files_as_they_were) {
    const std::string source = _folder / "source";
    const std::string missing = _folder / "missing";
    const std::string target = _folder / "target";

    const auto e = thrown_by([&] { copy_file(missing, target, true); });
    EXPECT_EQ(e.message(), "copy file error, source name is: " + missing + " dest name is: " + target);
    EXPECT_EQ(e.error_code(), ERROR_FILE_NOT_FOUND);
    // The source is missing, so the failed copy must not have created the target either.
    EXPECT_FALSE(is_file_exist(target));

    // A copy onto itself, by the same name or through a link, would empty
    // the file.
    write_whole_file(source, "precious");
    EXPECT_EQ(thrown_by([&] { copy_file(source, source, true); }).error_code(), ERROR_SHARING_VIOLATION);
    // The link has another path but leads to the same file, so comparing names alone would not
    // catch this case.
    ASSERT_EQ(::symlink(source.c_str(), (_folder / "link").c_str()), 0);
    EXPECT_EQ(thrown_by([&] { copy_file(source, _folder / "link", true); }).error_code(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(read_whole_file(source), "precious");

    // A folder is not a file to copy, and no target is left behind.
    EXPECT_EQ(thrown_by([&] { copy_file(_folder.path(), target, true); }).error_code(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(is_file_exist(target));
}

TEST_F(file_utility_test, unique_file_name_skips_existing_files_and_temporary_files) {
    const std::string& folder = _folder.path();
    EXPECT_EQ(make_temp_file_name(folder + "x.avi"), folder + "x.avi.emule.qx");

    EXPECT_EQ(make_unique_file_name(folder, "x.avi", true), "x.avi");
    // Empty files are enough here, since only the existence of a name counts.
    write_whole_file(folder + "x.avi", "");
    write_whole_file(folder + "x(1).avi", "");
    // Both "x.avi" and "x(1).avi" are taken, so counting goes on to 2.
    EXPECT_EQ(make_unique_file_name(folder, "x.avi", false), "x(2).avi");

    // Only the temporary data file exists.
    write_whole_file(folder + "y.avi.emule.qx", "");
    // The flag decides whether a leftover temporary file blocks a name. With false "y.avi" is
    // free; with true its ".emule.qx" file makes it taken.
    EXPECT_EQ(make_unique_file_name(folder, "y.avi", false), "y.avi");
    EXPECT_EQ(make_unique_file_name(folder, "y.avi", true), "y(1).avi");

    // The number goes before the last dot, or at the end, and each candidate
    // is built from the given name.
    write_whole_file(folder + "x(2).avi", "");
    // Building on the previous candidate instead of the given name would give something like
    // "x(1)(2)(3).avi".
    EXPECT_EQ(make_unique_file_name(folder, "x.avi", true), "x(3).avi");
    write_whole_file(folder + "a.tar.gz", "");
    EXPECT_EQ(make_unique_file_name(folder, "a.tar.gz", true), "a.tar(1).gz");
    write_whole_file(folder + "readme", "");
    EXPECT_EQ(make_unique_file_name(folder, "readme", true), "readme(1)");
}

TEST(file_utility, wildcard_name) {
    const struct {
        const char* name;
        const char* wildcard;
    } cases[] = {
        {"1.2.3.4", "1.2.*.*"}, {"a.b.c", "a.*.*"}, {"a.b", "a.b"},
        {".b", ".b"},           {"plain", "plain"}, {"", ""},
        {"a..", "a.*.*"},       {".a.b", ".*.*"},   {"x.y.z.avi", "x.y.*.*"},
    };
    for (const auto& c : cases) EXPECT_EQ(make_wildcard_name(c.name), c.wildcard) << c.name;
}

}  // namespace
