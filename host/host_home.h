// The home folder of one kp_host instance. It holds everything the instance
// owns: the module folder (module/, with the module or a symbolic link to
// it, and the eMule files the kernel keeps beside the module), the common
// data folder (data/, handed to the module as KP_DATA_DIR), the settings
// database (settings.sqlite) and a lock file that keeps a second kp_host
// out of the same home.
//
// The home is --home DIR, else $XDG_DATA_HOME/kp_host (when that is an
// absolute path), else ~/.local/share/kp_host. Missing folders are created
// with mode 0700.
#pragma once

#include <string>

class host_home {
public:
    host_home() = default;
    ~host_home();
    host_home(const host_home&) = delete;
    host_home& operator=(const host_home&) = delete;

    // Finds and prepares the home: creates the folders, takes the lock, and
    // links module/libkp_plugin.so to `plugin` (--plugin's path, or the
    // module built with kp_host) when the link names another module: a
    // --plugin holds for its own run only. Without --plugin and without a
    // built module, a working link stays. A regular file there is the
    // instance's own copy and is kept; with `plugin_given` it is refused.
    // False with a one-line reason in `error`.
    bool prepare(const std::string& home_option, const std::string& plugin, bool plugin_given, std::string& error);

    const std::string& folder() const { return _folder; }  // no trailing '/'
    std::string module_folder() const { return _folder + "/module"; }
    std::string module_path() const { return module_folder() + "/libkp_plugin.so"; }
    std::string data_folder() const { return _folder + "/data"; }
    std::string settings_path() const { return _folder + "/settings.sqlite"; }

private:
    bool link_module(const std::string& plugin, bool plugin_given, std::string& error);

    std::string _folder;
    int _lock_fd = -1;
};

// The default home: $XDG_DATA_HOME/kp_host or ~/.local/share/kp_host; empty
// when neither can be found.
std::string default_home_folder();

// Creates `path` and its missing parents with mode 0700; false with a reason
// when a level cannot be made or is not a folder.
bool make_private_folders(const std::string& path, std::string& error);
