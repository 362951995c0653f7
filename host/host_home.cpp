/*
 * Picks the folder an instance lives in, makes it, locks it against a second instance and points
 * the module link in it at the wanted module. prepare() runs these steps in that order: nothing
 * inside the home but the lock file is touched until the lock is held, so two instances cannot
 * change the same link. The lock lasts as long as the descriptor in _lock_fd, which the destructor
 * closes. A failed step ends prepare() with the reason in `error`, and what was made before it
 * stays.
 */
#include "host/host_home.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

std::string env_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Reads errno, so it belongs right after the call that failed, before another one changes it.
std::string reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// The target of the symbolic link at `path`; empty when it is none.
std::string link_target(const std::string& path) {
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    // readlink does not report a cut, so a result that fills all 4096 bytes may be cut and counts
    // as none.
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return "";
    target.resize(static_cast<std::size_t>(length));
    return target;
}

}  // namespace

std::string default_home_folder() {
    std::string base = env_value("XDG_DATA_HOME");
    // A relative $XDG_DATA_HOME is ignored, as the XDG rules ask; the password entry is read only
    // when $HOME is unset or empty.
    if (base.empty() || base[0] != '/') {
        std::string user_home = env_value("HOME");
        if (user_home.empty()) {
            if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
                user_home = entry->pw_dir;
        }
        if (user_home.empty()) return "";
        base = user_home + "/.local/share";
    }
    return base + "/kp_host";
}

// Goes down one level per '/': for "/a/b" it makes "/a", then "/a/b"; the empty piece before the
// first '/' and the one a doubled '/' gives are skipped. A level that exists keeps its mode.
bool make_private_folders(const std::string& path, std::string& error) {
    std::string built;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        built = path.substr(0, slash);
        start = slash + 1;
        if (built.empty() || built.back() == '/') continue;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            error = reason("cannot create " + built);
            return false;
        }
    }
    // mkdir also answers EEXIST when a plain file has the name, so the last level is checked here.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = path + " is not a folder";
        return false;
    }
    return true;
}

host_home::~host_home() {
    if (_lock_fd >= 0) ::close(_lock_fd);
}

bool host_home::prepare(const std::string& home_option, const std::string& plugin, bool plugin_given,
                        std::string& error) {
    std::string folder = home_option.empty() ? default_home_folder() : home_option;
    if (folder.empty()) {
        error = "cannot find a home folder ($HOME is not set); use --home DIR";
        return false;
    }
    std::error_code ec;
    folder = std::filesystem::absolute(folder, ec).lexically_normal().string();
    if (ec) {
        error = "bad home folder '" + home_option + "': " + ec.message();
        return false;
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    _folder = folder;

    if (!make_private_folders(_folder, error)) return false;

    const std::string lock_path = _folder + "/kp_host.lock";
    // Without O_CLOEXEC a child program would inherit the descriptor and could hold the lock after
    // this process ends.
    _lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (_lock_fd < 0) {
        error = reason("cannot open " + lock_path);
        return false;
    }
    if (::flock(_lock_fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "home " + _folder + " is in use by another kp_host"
                                     : reason("cannot lock " + lock_path);
        return false;
    }

    if (!make_private_folders(module_folder(), error) || !make_private_folders(data_folder(), error)) return false;
    return link_module(plugin, plugin_given, error);
}

bool host_home::link_module(const std::string& plugin, bool plugin_given, std::string& error) {
    const std::string link = module_path();
    struct stat info {};
    const bool present = ::lstat(link.c_str(), &info) == 0;
    if (present && !S_ISLNK(info.st_mode)) {
        if (!plugin_given) return true;  // the instance's own copy
        error = link + " is a file of its own, not a link; remove it to use --plugin";
        return false;
    }
    // --plugin applies to its own run: a run without it links the module
    // built with kp_host again. When that module is missing, a working link
    // stays.
    std::error_code ec;
    const std::string target = std::filesystem::absolute(plugin, ec).lexically_normal().string();
    // stat follows links, so a plugin path that is itself a link to a regular file will do.
    const bool target_usable = !ec && !plugin.empty() && ::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    struct stat linked {};
    if (present && !plugin_given && !target_usable && ::stat(link.c_str(), &linked) == 0 && S_ISREG(linked.st_mode))
        return true;
    if (!target_usable) {
        error = "no module at " + plugin + (plugin_given ? "" : " (the module built with kp_host); use --plugin PATH");
        return false;
    }
    if (present && link_target(link) == target) return true;

    // A fresh link beside the old one, renamed over it in one step.
    const std::string fresh = link + ".new";
    ::unlink(fresh.c_str());
    if (::symlink(target.c_str(), fresh.c_str()) != 0) {
        error = reason("cannot link " + link);
        return false;
    }
    // rename replaces the old link at once, so the module path does not go missing if the process
    // dies midway.
    if (::rename(fresh.c_str(), link.c_str()) != 0) {
        error = reason("cannot link " + link);
        ::unlink(fresh.c_str());
        return false;
    }
    return true;
}
