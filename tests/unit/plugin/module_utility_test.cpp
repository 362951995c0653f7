/*
 * Checks where the module believes it lives and where it keeps its data. The data folder tests
 * steer the lookup through environment variables, each set by a guard that restores it, and point
 * it into temporary folders so that nothing lands in the real home. They then compare the returned
 * path with what exists on disk.
 */
#include "plugin/module_utility.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "unit/runtime/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Sets (or, with no value, unsets) an environment variable for the life of
// the object and restores it afterwards.
class scoped_env {
public:
    // Only the pointer to the name is kept, so the name must outlive the guard; string literals
    // do.
    scoped_env(const char* name, std::optional<std::string> value) : _name(name) {
        // The old value is copied at once, because setenv may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv(name)) _old = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    // Guards nested on one variable unwind in reverse order, each restoring what it found.
    ~scoped_env() {
        if (_old)
            setenv(_name, _old->c_str(), 1);
        else
            unsetenv(_name);
    }

private:
    const char* _name;
    std::optional<std::string> _old;
};

// A fresh folder under $TMPDIR (or /tmp), removed afterwards.
class temporary_folder {
public:
    temporary_folder() : _path(_folder.path()) {}
    const fs::path& path() const { return _path; }

private:
    // Must be declared before _path, which is initialised from it.
    temp_folder _folder;
    fs::path _path;
};

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    // The mask drops the file type bits and keeps the permissions; a path that cannot be read
    // gives 0.
    return info.st_mode & 07777;
}

TEST(module_utility, module_folder_and_name_are_those_of_the_loaded_program) {
    // The kernel is linked into this test program, so the module is the
    // program itself: KP_TEST_BINARY_DIR/tests/unit_plugin.
    const std::string folder = get_module_folder();
    // Stops the test here, since back() on an empty string is undefined.
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(get_module_file_name(), "unit_plugin");
    EXPECT_EQ(fs::canonical(folder), fs::canonical(fs::path(KP_TEST_BINARY_DIR) / "tests"));
    EXPECT_EQ(get_host_exe_folder(), folder);
    EXPECT_EQ(get_build_number(), 62);
}

TEST(module_utility, data_folder_false_creates_nothing) {
    temporary_folder tmp;
    const fs::path base = tmp.path() / "data";
    scoped_env data_dir("KP_DATA_DIR", base.string());
    EXPECT_EQ(get_data_folder(false), base.string() + "/Morvane Network/Pelmora/");
    EXPECT_FALSE(fs::exists(base));
}

TEST(module_utility, data_folder_true_creates_each_missing_level_0700) {
    temporary_folder tmp;
    // With this mask a folder made with 0777 would end up 0755, so the 0700 checks show that the
    // mode was asked for.
    const mode_t old_mask = ::umask(022);
    const fs::path base = tmp.path() / "parent" / "data";
    {
        scoped_env data_dir("KP_DATA_DIR", base.string());
        EXPECT_EQ(get_data_folder(true), base.string() + "/Morvane Network/Pelmora/");
    }
    for (const fs::path& level :
         {tmp.path() / "parent", base, base / "Morvane Network", base / "Morvane Network" / "Pelmora"}) {
        EXPECT_TRUE(fs::is_directory(level)) << level;
        EXPECT_EQ(mode_of(level), 0700u) << level;
    }

    // Levels that exist keep their mode; a missing last level is made.
    const fs::path other = tmp.path() / "other";
    fs::create_directories(other / "Morvane Network");
    // Set explicitly, so the later check does not depend on the umask.
    fs::permissions(other / "Morvane Network", fs::perms(0755));
    {
        // The trailing slash must not be doubled in the result.
        scoped_env data_dir("KP_DATA_DIR", other.string() + "/");
        EXPECT_EQ(get_data_folder(true), other.string() + "/Morvane Network/Pelmora/");
    }
    EXPECT_EQ(mode_of(other / "Morvane Network"), 0755u);
    EXPECT_EQ(mode_of(other / "Morvane Network" / "Pelmora"), 0700u);
    ::umask(old_mask);
}

TEST(module_utility, data_folder_falls_back_to_xdg_then_home) {
    temporary_folder tmp;
    // Unset first, so that a value from the outer environment cannot decide the lookup.
    scoped_env no_data_dir("KP_DATA_DIR", std::nullopt);
    {
        scoped_env xdg("XDG_DATA_HOME", (tmp.path() / "xdg").string());
        EXPECT_EQ(get_data_folder(false), (tmp.path() / "xdg").string() + "/Morvane Network/Pelmora/");
    }
    scoped_env home("HOME", (tmp.path() / "home").string());
    for (const std::optional<std::string>& xdg_value :
         {std::optional<std::string>(), std::optional<std::string>("relative/xdg")}) {
        scoped_env xdg("XDG_DATA_HOME", xdg_value);  // unset, or relative and so ignored
        EXPECT_EQ(get_data_folder(false), (tmp.path() / "home").string() + "/.local/share/Morvane Network/Pelmora/");
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "xdg"));
    EXPECT_FALSE(fs::exists(tmp.path() / "home"));
}

}  // namespace
