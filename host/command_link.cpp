#include "host/command_link.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "host/file_hashes.h"
#include "host/file_link.h"
#include "host/kernel_session.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

int fail(const std::string& reason, int code) {
    std::fprintf(stderr, "kp_host: link: %s\n", reason.c_str());
    return code;
}

// A temporary folder, removed with what it holds when this ends.
class temporary_folder {
public:
    temporary_folder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/kp_host_link_XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) _path = pattern;
    }
    ~temporary_folder() {
        std::error_code ignored;
        if (!_path.empty()) std::filesystem::remove_all(_path, ignored);
    }
    temporary_folder(const temporary_folder&) = delete;
    temporary_folder& operator=(const temporary_folder&) = delete;

    const std::string& path() const { return _path; }

private:
    std::string _path;
};

// The link text of a hashed local file, written by a kernel started for this
// one call in a home of its own (any free listen port, the --set values
// left out), so that link neither needs nor touches the instance's home.
bool kernel_link(const host_options& options, const std::string& name, const file_hashes& hashes, std::string& link,
                 std::string& error) {
    const temporary_folder folder;
    if (folder.path().empty()) {
        error = "cannot make a temporary folder for the kernel";
        return false;
    }
    host_options own = options;
    own.home = folder.path() + "/home";
    setting_assignment any_port;
    any_port.section = "host";
    any_port.key = "listen_port";
    any_port.type = setting_assignment::kind::integer;
    any_port.text = "0";
    own.settings = {any_port};
    ::setenv("KP_DATA_DIR", (own.home + "/data").c_str(), 1);
    kernel_session session(own);
    bool written = session.open(error) && write_file_link(*session.travik(), name, hashes, link, error);
    std::string close_error;
    if (!session.close(close_error) && written) {
        error = close_error;
        written = false;
    }
    return written;
}

}  // namespace

int link_command(const host_options& options) {
    if (options.arguments.size() != 1) return fail("takes one FILE; try 'kp_host link FILE'", exit_usage);
    const std::string& path = options.arguments[0];

    file_hashes hashes;
    std::string error;
    // A file that cannot be read is a failure while running, not a bad
    // command line.
    if (hash_file(path, hashes, error) != file_hash_result::done) return fail(error, exit_failure);

    std::string text;
    if (!kernel_link(options, base_name(path), hashes, text, error)) return fail(error, exit_failure);
    std::printf("%s\n", text.c_str());
    return exit_ok;
}
