#include "plugin/module_utility.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "kernel_build.h"
#include "kp_common/common/module_path.h"

namespace {

namespace fs = std::filesystem;

std::string with_slash(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder.push_back('/');
    return folder;
}

std::string env_value(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

fs::path common_data_folder() {
    std::string dir = env_value("KP_DATA_DIR");
    if (!dir.empty()) return fs::path(dir);
    dir = env_value("XDG_DATA_HOME");
    if (!dir.empty() && dir.front() == '/') return fs::path(dir);
    dir = env_value("HOME");
    if (!dir.empty()) return fs::path(dir) / ".local" / "share";
    return fs::path("/tmp");
}

// Creates `folder` and each missing parent, one level at a time, with mode
// 0700. Levels that exist are left as they are.
void create_levels(const fs::path& folder) {
    fs::path level;
    for (const fs::path& part : folder) {
        level /= part;
        if (part.empty() || part == "/") continue;
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

}  // namespace

std::string get_module_folder() {
    const fs::path& path = module_path();
    if (path.empty() || !path.has_parent_path()) return {};
    return with_slash(path.parent_path().string());
}

std::string get_module_file_name() { return module_path().filename().string(); }

std::string get_host_exe_folder() {
    const fs::path path = executable_path();
    if (path.empty() || !path.has_parent_path()) return {};
    return with_slash(path.parent_path().string());
}

std::string get_data_folder(bool create) {
    const fs::path folder = (common_data_folder() / "Morvane Network" / "Pelmora").lexically_normal();
    if (create) create_levels(folder);
    return with_slash(folder.string());
}

std::uint16_t get_build_number() { return kernel_build_number; }
