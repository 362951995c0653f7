// The kernel keeps credits.met and cryptkey.dat in its module folder, which
// for a unit test program is the program's folder in the build tree. Tests
// that start the kernel keep those files in a temporary folder instead.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "plugin/module_utility.h"
#include "unit/runtime/fake_store.h"
#include "unit/runtime/temp_folder.h"

// A name that, behind the module folder, names `absolute`.
inline std::string from_module_folder(const std::string& absolute) {
    std::string climb;
    for (const auto& part : std::filesystem::path(get_module_folder()))
        if (!part.empty() && part != "/") climb += "../";
    return climb + absolute.substr(1);
}

// Points the kernel's file names in `settings` into `folder`.
template <typename Store>
void keep_kernel_files_in(Store& settings, const temp_folder& folder) {
    settings.put_text("emule", "credit_file", from_module_folder(folder / "credits.met"));
    settings.put_text("emule", "secure_ident_file", from_module_folder(folder / "cryptkey.dat"));
}

// For a test whose kernel runs without the host's stores: installs stores
// that hold only those two names, so that every other key reads as absent
// and the kernel takes its defaults, and takes them away at the end.
class kernel_files_in_temp {
public:
    kernel_files_in_temp() { keep_kernel_files_in(_settings, _folder); }
    const temp_folder& folder() const { return _folder; }

private:
    temp_folder _folder;
    fake_setting_store _settings;
    fake_stat_store _stats;
    installed_stores _stores{_settings, _stats};
};

// For a test whose kernel runs without any settings store, so that it takes
// its default file names beside the module: deletes, at the end, the
// kernel files of the module folder that were not there at the start.
class kernel_files_removed {
public:
    kernel_files_removed() {
        for (const char* name : {"credits.met", "cryptkey.dat"}) {
            const std::string path = get_module_folder() + name;
            if (!std::filesystem::exists(path)) _made.push_back(path);
        }
    }
    ~kernel_files_removed() {
        std::error_code ignored;
        for (const std::string& path : _made) std::filesystem::remove(path, ignored);
    }
    kernel_files_removed(const kernel_files_removed&) = delete;
    kernel_files_removed& operator=(const kernel_files_removed&) = delete;

private:
    std::vector<std::string> _made;
};
