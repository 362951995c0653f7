#include "host/command_share.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/file_hashes.h"
#include "host/file_link.h"
#include "host/kernel_session.h"
#include "host/services/host_log.h"
#include "host/shared_files.h"
#include "host/stop_signals.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// How long share waits for a task to run, and then to verify and complete
// the file it was fed.
constexpr auto start_timeout = std::chrono::seconds(60);
constexpr auto complete_timeout = std::chrono::seconds(120);
constexpr auto poll_step = std::chrono::milliseconds(5);

int fail(const std::string& reason, int code) {
    std::fprintf(stderr, "kp_host: share: %s\n", reason.c_str());
    return code;
}

// One file to share: its path, its name in the instance's shared folder and
// its hashes.
struct shared_file {
    std::string path;
    std::string name;
    file_hashes hashes;
    std::string link;  // with part hashes and AICH root, without sources
};

// The link text with this instance as its one source: the written link
// ends in "|/"; the source part goes before that "/".
std::string with_source(const std::string& link, const std::string& address, std::uint16_t port) {
    std::string text = link;
    if (!text.empty() && text.back() == '/') text.pop_back();
    return text + "/|sources," + address + ":" + std::to_string(port) + "|/";
}

// Polls the task until its record shows `state`, it fails (state 12) or
// the time is up; the last record in `statistics`.
bool wait_for_state(IEmuleTask* task, std::uint32_t state, std::chrono::seconds timeout, task_statistics& statistics) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        task->GetStatistics(&statistics);
        if (statistics.state == state) return true;
        if (statistics.state == task_state_failed || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll_step);
    }
}

// The copy of `file` that the kernel holds complete in the shared folder
// has the file's size and hash.
bool holds_copy(const std::string& folder, const shared_file& file) {
    file_hashes present;
    std::string ignored;
    return hash_file(folder + "/" + file.name, present, ignored) == file_hash_result::done &&
           present.size == file.hashes.size && present.file_hash == file.hashes.file_hash;
}

// Makes the kernel hold `file` complete in `folder`: a download task of the
// file's link in the folder, fed the file's bytes through its data output,
// verified and completed by the kernel, then stopped, so that the upload
// manager shares it.
bool share_one(kernel_session& session, const std::string& folder, const shared_file& file, std::string& error) {
    ITravik* travik = session.travik();
    const std::string& config = session.config_folder();
    const auto length = [](const std::string& value) { return static_cast<std::uint32_t>(value.size()); };
    const bool resume =
        travik->CheckDownloadFiles(length(file.link), file.link.c_str(), length(folder), folder.c_str(), length(config),
                                   config.c_str(), length(file.name), file.name.c_str()) == S_OK;
    IEmuleTask* task = nullptr;
    const HRESULT created =
        resume
            ? travik->ResumeDownloadTask(length(file.link), file.link.c_str(), 0, 0, length(folder), folder.c_str(),
                                         length(config), config.c_str(), length(file.name), file.name.c_str(), &task)
            : travik->CreateDownloadTask(length(file.link), file.link.c_str(), 0, 0, length(folder), folder.c_str(),
                                         length(config), config.c_str(), length(file.name), file.name.c_str(), &task);
    if (FAILED(created) || created != S_OK || task == nullptr) {
        error = "the kernel made no task for '" + file.path + "' (result " + std::to_string(created) + ")";
        return false;
    }
    task->Start();
    task_statistics statistics{};
    bool shared = wait_for_state(task, task_state_running, start_timeout, statistics);
    if (!shared) {
        error = "the task for '" + file.path + "' did not start (state " + std::to_string(statistics.state) + ")";
    } else {
        shared = session.feed_task(task, file.path, 0, file.hashes.size, "file://" + file.path, error);
        if (shared && !wait_for_state(task, task_state_complete, complete_timeout, statistics)) {
            error = "the kernel did not complete '" + file.path + "' (state " + std::to_string(statistics.state) +
                    "); its data does not match its hashes, or the kernel cannot verify it";
            shared = false;
        }
    }
    task->StopAndWait();
    task->Release();
    return shared;
}

// Deletes what the kernel holds of `file` in the shared folder (its data,
// temporary and configuration files, and its entry in the upload list), so
// that it can be handed over afresh.
bool forget_copy(kernel_session& session, const std::string& folder, const shared_file& file, std::string& error) {
    ITravik* travik = session.travik();
    const std::string& config = session.config_folder();
    const auto length = [](const std::string& value) { return static_cast<std::uint32_t>(value.size()); };
    travik->DeleteDownloadFiles(length(file.link), file.link.c_str(), length(folder), folder.c_str(), length(config),
                                config.c_str(), length(file.name), file.name.c_str());
    const std::string copy = folder + "/" + file.name;
    if (::unlink(copy.c_str()) != 0 && errno != ENOENT) {
        error = "cannot delete the stale copy '" + copy + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

// Makes sure the kernel shares `file`: its list of shared files names the
// complete copy in the shared folder. A copy that the list does not name
// (the kernel's upload list lost or damaged, or a share stopped between
// completing the copy and saving the list) is handed over again. False with
// a one-line reason when the kernel still does not share it.
bool share_listed(kernel_session& session, const std::string& folder, const shared_file& file, std::string& error) {
    const std::string copy = folder + "/" + file.name;
    std::vector<shared_file_entry> listed;
    if (!read_shared_files(*session.travik(), listed, error)) return false;
    if (lists_path(listed, copy) && holds_copy(folder, file)) return true;
    if (holds_copy(folder, file))
        host_log::write("share: the kernel does not list " + copy + " as shared; handing it over again");
    if (!forget_copy(session, folder, file, error) || !share_one(session, folder, file, error)) return false;
    if (!read_shared_files(*session.travik(), listed, error)) return false;
    if (!lists_path(listed, copy)) {
        error = "cannot share '" + file.path + "': the kernel completed its copy " + copy +
                " but does not list it among its shared files";
        return false;
    }
    return true;
}

}  // namespace

int share_command(const host_options& options) {
    if (options.arguments.empty()) return fail("takes one or more FILEs; try 'kp_host share FILE...'", exit_usage);

    // The files are hashed side by side.
    std::vector<file_hashes> hashes;
    std::vector<std::string> errors;
    const std::vector<file_hash_result> results = hash_files(options.arguments, hashes, errors, 0);
    std::vector<shared_file> files;
    std::set<std::string> names;
    for (std::size_t i = 0; i < options.arguments.size(); ++i) {
        shared_file file;
        file.path = options.arguments[i];
        file.name = base_name(file.path);
        if (results[i] != file_hash_result::done) return fail(errors[i], exit_failure);
        file.hashes = hashes[i];
        if (!names.insert(file.name).second) return fail("two files are named '" + file.name + "'", exit_usage);
        files.push_back(std::move(file));
    }

    const sigset_t signals = block_stop_signals();

    kernel_session session(options);
    std::string error;
    if (!session.open(error)) return fail(error, exit_failure);
    const std::string folder = session.home().folder() + "/shared";
    if (!make_private_folders(folder, error)) return fail(error, exit_failure);
    const std::uint16_t port = session.listen_port();

    for (shared_file& file : files) {
        if (!write_file_link(*session.travik(), file.name, file.hashes, file.link, error)) {
            session.close(error);
            return fail(error, exit_failure);
        }
    }
    for (const shared_file& file : files) {
        // A stop asked for while files are still being added ends it here.
        if (const char* stop = take_stop_signal(signals)) {
            host_log::write(std::string("share: stopping on ") + stop + " before every file was added");
            return session.close(error) ? exit_ok : fail(error, exit_failure);
        }
        if (!share_listed(session, folder, file, error)) {
            session.close(error);
            return fail(error, exit_failure);
        }
        std::printf("%s\n", with_source(file.link, options.address, port).c_str());
        std::fflush(stdout);
    }
    std::printf("kp_host: sharing %zu file(s) at %s:%u; stop with Ctrl-C\n", files.size(), options.address.c_str(),
                static_cast<unsigned>(port));
    std::fflush(stdout);

    host_log::write(std::string("share: stopping on ") + wait_for_stop_signal(signals));
    if (!session.close(error)) return fail(error, exit_failure);
    return exit_ok;
}
