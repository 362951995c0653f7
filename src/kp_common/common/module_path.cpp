#include "kp_common/common/module_path.h"

#include <dlfcn.h>
#include <link.h>

#include <system_error>

namespace fs = std::filesystem;

namespace {

// The main program's link map has an empty name, so a kernel linked into a
// program is found through /proc/self/exe.
fs::path find_module_path() {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&find_module_path), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) ==
        0)
        return {};
    if (map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') return executable_path();
    std::error_code ec;
    fs::path path = fs::absolute(fs::path(map->l_name), ec);
    if (ec) return {};
    return path.lexically_normal();
}

}  // namespace

fs::path executable_path() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return path;
}

const fs::path& module_path() {
    static const fs::path path = find_module_path();
    return path;
}
