#include "host/command_get.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>

#include "host/download_records.h"
#include "host/file_hashes.h"
#include "host/file_link.h"
#include "host/kernel_session.h"
#include "host/services/host_log.h"
#include "host/stop_signals.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// Without --give-up, get ends when no source has delivered a byte for this
// long.
constexpr std::uint32_t default_give_up_seconds = 120;
// The most threads that hash a finished download's parts.
constexpr unsigned max_verify_threads = 16;
// Plain progress lines (not on a terminal) come this often.
constexpr int plain_line_seconds = 5;
// The task is looked at this often, so that get ends soon after the task
// completes; the counts of seconds above go in these steps.
constexpr int polls_per_second = 50;

int fail(const std::string& reason, int code) {
    std::fprintf(stderr, "kp_host: get: %s\n", reason.c_str());
    return code;
}

bool is_folder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string duration_text(std::uint64_t seconds) {
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof(text), "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
    else
        std::snprintf(text, sizeof(text), "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    return text;
}

// "42.1%, 12.3 MiB of 64.0 MiB, 3.2 MiB/s, 2 sources, 0:12 left".
std::string progress_text(const task_statistics& statistics, std::uint64_t size) {
    const std::uint64_t done = std::min<std::uint64_t>(statistics.written_bytes, size);
    const double percent = size == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(size);
    char head[48];
    std::snprintf(head, sizeof(head), "%5.1f%%", percent);
    std::string text = std::string(head) + ", " + byte_count_text(done) + " of " + byte_count_text(size) + ", " +
                       byte_count_text(statistics.download_speed) + "/s, " +
                       std::to_string(statistics.connected_sources) +
                       (statistics.connected_sources == 1 ? " source" : " sources");
    if (statistics.download_speed > 0 && done < size)
        text += ", " + duration_text((size - done) / statistics.download_speed) + " left";
    return text;
}

// The sources a link names, as "127.0.0.5:4662, ..." for the messages.
std::string sources_text(const file_link& link) {
    std::string text;
    for (const std::string& source : link.sources) {
        if (!text.empty()) text += ", ";
        text += source;
    }
    return text.empty() ? std::string("none in the link") : text;
}

// Checks the finished file against the link with the host's own hashes: its
// size, its eD2k hash and, when the link names them, its part hashes.
bool verify_file(const std::string& path, const file_link& link, std::string& error) {
    file_hashes hashes;
    // The parts are hashed side by side: the check of a large download
    // then takes a fraction of one pass over the file.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, max_verify_threads);
    if (hash_file_ed2k(path, hashes, error, threads) != file_hash_result::done) return false;
    if (hashes.size != link.size) {
        error = "'" + path + "' has " + std::to_string(hashes.size) + " bytes; the link names " +
                std::to_string(link.size);
        return false;
    }
    if (hashes.file_hash != link.file_hash) {
        error = "'" + path + "' has the ed2k hash " + hash_text(hashes.file_hash.data()) + "; the link names " +
                hash_text(link.file_hash.data());
        return false;
    }
    if (!link.part_hashes.empty() && link.part_hashes != part_hashes_text(hashes.part_hashes)) {
        error = "the parts of '" + path + "' do not match the link's part hashes";
        return false;
    }
    return true;
}

std::string failure_text(std::int32_t code, const std::string& folder, std::uint64_t size) {
    std::uint64_t free = 0;
    if (free_bytes(folder, free) && free < size / 16 + 1)
        return "the disk of " + folder + " is full (" + byte_count_text(free) + " free)";
    if (code == -1) return "the file is already being downloaded by this instance";
    if (code == 0) return "the download failed";
    return "the download failed (error " + std::to_string(code) + ")";
}

// Adds the peers of the task that have delivered data to `delivered`
// ("address:port").
void note_delivering_peers(ITravik* travik, IEmuleTask* task, std::set<std::string>& delivered) {
    record_list* list = nullptr;
    if (FAILED(task->GetPeerInfoList(&list)) || list == nullptr) return;
    const auto* peers = static_cast<const peer_info_record*>(list->items);
    for (std::uint32_t i = 0; peers != nullptr && i < list->count; ++i) {
        if (peers[i].received_bytes == 0) continue;
        delivered.insert(record_field_text(peers[i].address, sizeof(peers[i].address)) + ":" +
                         std::to_string(peers[i].tcp_port));
    }
    travik->FreeRecordList(list);
}

// Waits up to one poll for SIGINT or SIGTERM; true when one came.
bool wait_for_signal(const sigset_t& signals) {
    const timespec one_poll{0, 1000000000L / polls_per_second};
    return ::sigtimedwait(&signals, nullptr, &one_poll) > 0;
}

}  // namespace

int get_command(const host_options& options) {
    if (options.arguments.size() != 1) return fail("takes one LINK; try 'kp_host get LINK [--out DIR]'", exit_usage);
    const std::string& text = options.arguments[0];

    std::string folder = options.out.empty() ? current_folder() : options.out;
    if (folder.empty()) return fail("cannot find the current folder; give one with --out DIR", exit_usage);
    if (!is_folder(folder)) return fail("the folder '" + folder + "' does not exist", exit_usage);
    if (::access(folder.c_str(), W_OK) != 0)
        return fail("cannot write into '" + folder + "': " + std::strerror(errno), exit_usage);
    folder = absolute_path(folder);

    const sigset_t signals = block_stop_signals();

    kernel_session session(options);
    std::string error;
    if (!session.open(error)) return fail(error, exit_failure);
    ITravik* travik = session.travik();
    file_link link;
    if (!read_file_link(*travik, text, link)) {
        session.close(error);
        return fail("'" + text + "' is not an ed2k file link (ed2k://|file|NAME|SIZE|HASH|/)", exit_usage);
    }
    std::uint64_t free = 0;
    if (free_bytes(folder, free) && free < link.size) {
        session.close(error);
        return fail("not enough room in " + folder + ": the file needs " + byte_count_text(link.size) + ", " +
                        byte_count_text(free) + " are free",
                    exit_failure);
    }
    const std::string& config = session.config_folder();
    const std::string& name = link.name;
    const auto length = [](const std::string& value) { return static_cast<std::uint32_t>(value.size()); };

    // A download left by an earlier get of the same link resumes.
    const bool resume = travik->CheckDownloadFiles(length(text), text.c_str(), length(folder), folder.c_str(),
                                                   length(config), config.c_str(), length(name), name.c_str()) == S_OK;
    IEmuleTask* task = nullptr;
    const HRESULT created =
        resume ? travik->ResumeDownloadTask(length(text), text.c_str(), 0, 0, length(folder), folder.c_str(),
                                            length(config), config.c_str(), 0, nullptr, &task)
               : travik->CreateDownloadTask(length(text), text.c_str(), 0, 0, length(folder), folder.c_str(),
                                            length(config), config.c_str(), 0, nullptr, &task);
    if (created == travik_result_bad_link || task == nullptr) {
        session.close(error);
        if (created == travik_result_bad_link) return fail("the kernel refused the link '" + text + "'", exit_usage);
        return fail("the kernel made no download task (result " + std::to_string(created) + ")", exit_failure);
    }

    std::printf("kp_host: get: %s %s (%s) into %s, from %s\n", resume ? "resuming" : "downloading", name.c_str(),
                byte_count_text(link.size).c_str(), folder.c_str(), sources_text(link).c_str());
    std::fflush(stdout);
    task->Start();
    // `kp_host list` and `remove` find the download by this record.
    download_record record{hash_text(link.file_hash.data()), text, folder, "downloading", 0};
    if (!save_download_record(session.home().folder(), record, error)) host_log::write(error);

    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    const std::uint32_t give_up = options.give_up_seconds != 0 ? options.give_up_seconds : default_give_up_seconds;
    const std::uint64_t size = link.size;
    std::uint64_t last_written = 0;
    std::uint64_t quiet_polls = 0;
    int polls = 0;
    int since_line = 0;
    int result = exit_failure;
    std::string outcome;
    task_statistics statistics{};
    std::set<std::string> delivered;
    for (;;) {
        if (wait_for_signal(signals)) {
            outcome = "interrupted; the same command resumes the download";
            break;
        }
        task->GetStatistics(&statistics);
        note_delivering_peers(travik, task, delivered);
        if (statistics.state == task_state_complete) {
            result = exit_ok;
            break;
        }
        if (statistics.state == task_state_failed) {
            std::int32_t code = 0;
            void* face = nullptr;
            if (SUCCEEDED(task->QueryInterface(IID_IEmuleTask3, &face)) && face != nullptr) {
                static_cast<IEmuleTask3*>(face)->GetErrorCode(&code);
                static_cast<IEmuleTask3*>(face)->Release();
            }
            outcome = failure_text(code, folder, size);
            break;
        }
        if (statistics.written_bytes != last_written) {
            last_written = statistics.written_bytes;
            quiet_polls = 0;
        } else if (++quiet_polls >= std::uint64_t{give_up} * polls_per_second) {
            outcome = statistics.connected_sources == 0
                          ? "no source could be reached in " + std::to_string(give_up) + " s (" + sources_text(link) + ")"
                          : "no source delivered data for " + std::to_string(give_up) + " s";
            break;
        }
        // Progress goes out once a second.
        if (++polls < polls_per_second) continue;
        polls = 0;
        if (terminal) {
            std::printf("\r%s\x1b[K", progress_text(statistics, size).c_str());
            std::fflush(stdout);
        } else if (++since_line >= plain_line_seconds) {
            since_line = 0;
            std::printf("kp_host: get: %s\n", progress_text(statistics, size).c_str());
            std::fflush(stdout);
        }
    }
    if (terminal) std::printf("\r%s\x1b[K\n", progress_text(statistics, size).c_str());

    const std::string path = record_field_text(statistics.file_path, sizeof(statistics.file_path));
    task->StopAndWait();
    task->Release();
    host_log::write("get: task stopped in state " + std::to_string(statistics.state));
    if (result == exit_ok) {
        std::string reason;
        if (!verify_file(path, link, reason)) {
            outcome = "the finished file does not match the link: " + reason;
            result = exit_failure;
        }
    }
    if (result == exit_ok) {
        forget_download_record(session.home().folder(), record.hash);
    } else {
        record.state = statistics.state == task_state_failed ? "failed" : "stopped";
        record.done = statistics.written_bytes;
        if (!save_download_record(session.home().folder(), record, error)) host_log::write(error);
    }
    std::string close_error;
    if (!session.close(close_error)) host_log::write(close_error);
    if (result != exit_ok) return fail(outcome, exit_failure);
    if (!delivered.empty()) {
        std::string list;
        for (const std::string& peer : delivered) list += (list.empty() ? "" : ", ") + peer;
        std::printf("kp_host: get: data came from %s\n", list.c_str());
    }
    std::printf("kp_host: get: %s complete and verified (ed2k hash %s), saved as %s\n", name.c_str(),
                hash_text(link.file_hash.data()).c_str(), path.c_str());
    return exit_ok;
}
