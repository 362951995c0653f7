#include "host/command_get.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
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

// exit_usage covers input the caller can correct, including a link that only the kernel refuses.
// Lack of room, a session that does not open and a download that ends badly all give exit_failure.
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

// Hands `code` back so that a caller can print its reason and leave in one return statement.
int fail(const std::string& reason, int code) {
    std::fprintf(stderr, "kp_host: get: %s\n", reason.c_str());
    return code;
}

// stat follows symbolic links, so a link to a folder counts as one. A path that cannot be examined
// counts as no folder.
bool is_folder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string duration_text(std::uint64_t seconds) {
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof(text), "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60),
                      static_cast<unsigned long long>(seconds % 60));
    else
        std::snprintf(text, sizeof(text), "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    return text;
}

// "42.1%, 12.3 MiB of 64.0 MiB, 3.2 MiB/s, 2 sources, 0:12 left".
std::string progress_text(const task_statistics& statistics, std::uint64_t size) {
    const std::uint64_t done = std::min<std::uint64_t>(statistics.written_bytes, size);
    // Tenths of a percent, rounded down: a file one byte short is not 100.0%.
    const std::uint64_t tenths =
        size == 0 ? 1000 : static_cast<std::uint64_t>(static_cast<unsigned __int128>(done) * 1000 / size);
    char head[48];
    std::snprintf(head, sizeof(head), "%3llu.%llu%%", static_cast<unsigned long long>(tenths / 10),
                  static_cast<unsigned long long>(tenths % 10));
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
        error =
            "'" + path + "' has " + std::to_string(hashes.size) + " bytes; the link names " + std::to_string(link.size);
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

// Where a download keeps its files, for the messages of its failures.
struct download_files {
    std::string name;         // the link's file name
    std::string folder;       // --out
    std::string home;         // the instance's home
    std::string final_path;   // FOLDER/NAME (or the name the kernel chose)
    std::string temp_path;    // FINAL.emule.qx
    std::string config_path;  // HOME/config/HASH.cfg
};

// The room a download's state file needs at the least.
constexpr std::uint64_t state_file_room = 64 * 1024;

// "the disk of FOLDER is full (N free)" when the file system of `folder`
// has less than `needed` bytes free; empty otherwise.
std::string full_disk_text(const std::string& folder, std::uint64_t needed) {
    std::uint64_t free = 0;
    if (!free_bytes(folder, free) || free >= needed) return std::string();
    return "the disk of " + folder + " is full (" + byte_count_text(free) + " free)";
}

// The meaning of the Win32 code of a failed file call.
std::string file_call_text(std::int32_t code) {
    switch (code) {
    case 2:
        return "a file is missing";
    case 3:
        return "a folder is missing";
    case 5:
        return "access is denied";
    case 32:
    case 33:
        return "a file is in use by another program";
    case 80:
    case 183:
        return "a file exists already";
    case 112:
        return "the disk is full";
    default:
        return "the file call failed (system error " + std::to_string(code) + ")";
    }
}

// True for the error codes that a full disk can cause: creating or moving a
// file, a write, the state file, an open that failed with a Win32 code.
bool disk_can_cause(std::int32_t code) {
    switch (code) {
    case task_error_duplicate:
    case task_error_bad_location:
    case task_error_logic_start:
    case 10001:
    case 10009:
    case 10010:
    case 10011:
    case 10012:
    case 10013:
    case 40001:
        return false;
    default:
        return true;
    }
}

std::string failure_text(std::int32_t code, const download_files& files, std::uint64_t size) {
    const std::string again = "; free some room and run the same command again (the download resumes)";
    // A full disk shows in several codes: say so first, naming the disk.
    if (disk_can_cause(code)) {
        const std::string out_full = full_disk_text(files.folder, size / 16 + 1);
        if (!out_full.empty()) return out_full + ": " + files.temp_path + " cannot grow" + again;
        const std::string home_full = full_disk_text(files.home, state_file_room);
        if (!home_full.empty())
            return home_full + ": the download's state file " + files.config_path + " cannot be written" + again;
    }
    switch (code) {
    case task_error_duplicate:
        return "the file is already being downloaded by this instance";
    case task_error_bad_location:
        if (files.name.find('/') != std::string::npos || files.name.find("..") != std::string::npos)
            return "the link's file name '" + files.name + "' holds '/' or '..', which a file name in " + files.folder +
                   " cannot have; change NAME in the link to download the file under another name";
        return "the kernel cannot use the file name '" + files.name + "' in the folder " + files.folder;
    case task_error_open_failed:
        return "the kernel could not open the download's files in " + files.folder;
    case task_error_logic_start:
        return "the kernel could not start the download";
    case 10000:
        return "cannot create the folder of the temporary file " + files.temp_path;
    case 10001:
        return "the temporary file " + files.temp_path + " of the download is gone; delete " + files.config_path +
               " to start the download over";
    case 10002:
        return "cannot create the temporary file " + files.temp_path;
    case 10003:
        return "the disk of " + files.folder + " is full or cannot be read: " + files.temp_path + " needs " +
               byte_count_text(size) + again;
    case 10004:
        return "reading or writing the temporary file " + files.temp_path +
               " failed; check the disk and run the same command again (the download resumes)";
    case 10007:
        return "cannot read or write the download's state file " + files.config_path + "; check " + files.home +
               "/config and run the same command again";
    case 10008:
        return "cannot move the finished file " + files.temp_path + " to " + files.final_path +
               "; check that nothing else uses either file";
    case 10009:
        return "the download's state file " + files.config_path + " is damaged; delete it to start the download over";
    case 10010:
        return "the file system of " + files.folder + " (FAT32) holds no file of 4 GiB or more";
    case 10011:
        return "the file system of " + files.folder + " (FAT16) holds no file above 65535 bytes";
    case 10012:
        return "the file is in use: another download (another kp_host instance) writes its temporary file " +
               files.temp_path + "; wait for it to end, or use another --out folder";
    case 10013:
        return "the finished file " + files.final_path + " is missing";
    case 40001:
        return "a part was written before its part hashes were known, so it could not be checked; run the same "
               "command again, or use a link with part hashes (p=)";
    case 0:
        return "the download failed";
    default:
        // The data manager's open passes on the Win32 code of a failed
        // file call.
        return "the kernel could not open the download's files in " + files.folder + ": " + file_call_text(code);
    }
}

// The line for a link that the kernel refused: a size out of range is named
// as such, anything else is not a file link.
std::string link_refusal_text(const std::string& text) {
    // ed2k://|file|NAME|SIZE|HASH|/
    const std::string head = "ed2k://|file|";
    if (text.compare(0, head.size(), head) == 0) {
        const std::size_t name_end = text.find('|', head.size());
        const std::size_t size_end = name_end == std::string::npos ? name_end : text.find('|', name_end + 1);
        if (size_end != std::string::npos) {
            const std::string size = text.substr(name_end + 1, size_end - name_end - 1);
            std::uint64_t bytes = 0;
            const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), bytes);
            const bool number = !size.empty() && end == size.data() + size.size();
            if (number && (ec == std::errc::result_out_of_range || bytes == 0 || bytes > max_link_file_size))
                return "the link names a file of " + size + " bytes; an ed2k link names 1 to " +
                       std::to_string(max_link_file_size) + " bytes";
        }
    }
    return "'" + text + "' is not an ed2k file link (ed2k://|file|NAME|SIZE|HASH|/)";
}

// True when `path` is a regular file of the link's size whose hashes match
// the link: the download is done already.
bool already_complete(const std::string& path, const file_link& link) {
    if (link.name.find_first_of("/\\") != std::string::npos || link.name == "." || link.name == "..") return false;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != link.size)
        return false;
    std::string reason;
    if (verify_file(path, link, reason)) return true;
    host_log::write("get: " + path + " is there but not this link's file: " + reason);
    return false;
}

// What get has seen of each peer of the task ("address:port") in the
// kernel's peer lists.
struct peer_seen {
    bool connected = false;   // listed with a socket
    std::uint32_t state = 0;  // the last state listed
    std::uint64_t received = 0;
};

// Notes the task's peers as the kernel lists them now; -v logs each change.
void note_peers(ITravik* travik, IEmuleTask* task, std::map<std::string, peer_seen>& seen) {
    record_list* list = nullptr;
    if (FAILED(task->GetPeerInfoList(&list)) || list == nullptr) return;
    const auto* peers = static_cast<const peer_info_record*>(list->items);
    for (std::uint32_t i = 0; peers != nullptr && i < list->count; ++i) {
        const peer_info_record& peer = peers[i];
        const std::string name =
            record_field_text(peer.address, sizeof(peer.address)) + ":" + std::to_string(peer.tcp_port);
        peer_seen& entry = seen[name];
        const peer_seen before = entry;
        entry.connected = entry.connected || peer.connect_tick != 0;
        entry.state = peer.state;
        // A copy: the packed record's field may sit unaligned.
        const std::uint64_t received = peer.received_bytes;
        entry.received = std::max(entry.received, received);
        if (before.state != entry.state || before.connected != entry.connected ||
            (before.received == 0) != (entry.received == 0))
            host_log::write("get: peer " + name + " state " + std::to_string(entry.state) +
                            (entry.connected ? ", connected" : "") + ", " + std::to_string(entry.received) +
                            " bytes received");
    }
    travik->FreeRecordList(list);
}

// The line of a get that gives up after `seconds` without data: what each
// source did, as the kernel's peer lists showed it.
std::string give_up_text(const file_link& link, const std::map<std::string, peer_seen>& seen, std::uint32_t seconds) {
    const std::string quiet = std::to_string(seconds) + " s";
    bool any_answered = false;
    bool any_delivered = false;
    for (const auto& [peer, entry] : seen) {
        any_answered = any_answered || entry.connected || entry.state != 0;
        any_delivered = any_delivered || entry.received != 0;
    }
    if (any_delivered) return "no source delivered data for " + quiet;
    if (!any_answered) return "no source could be reached in " + quiet + " (" + sources_text(link) + ")";

    std::string what;
    const auto add = [&what](const std::string& text) { what += (what.empty() ? "" : "; ") + text; };
    for (const auto& [peer, entry] : seen) {
        if (entry.state == peer_state_no_file)
            add(peer + " answered that it does not have this file (check the link's hash)");
        else if (entry.state == peer_state_queued)
            add(peer + " holds this download in its upload queue");
        else if (entry.connected || entry.state != 0)
            add(peer + " answered but sent no data");
    }
    for (const std::string& source : link.sources)
        if (seen.find(source) == seen.end()) add(source + " never accepted a connection");
    return "no source delivered data in " + quiet + ": " + what;
}

// The bytes the file at path takes on disk; 0 when there is none.
std::uint64_t allocated_bytes(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

// The names of the state files the kernel has set aside in the
// configuration folder for a download (NAME.cfg.damaged-YYYYMMDD-HHMMSS,
// with -1, -2, ... when a name is taken).
std::set<std::string> set_aside_state_files(const std::string& cfg_path) {
    std::set<std::string> names;
    const std::size_t slash = cfg_path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : cfg_path.substr(0, slash);
    const std::string prefix = cfg_path.substr(slash == std::string::npos ? 0 : slash + 1) + ".damaged-";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0) names.insert(folder + "/" + name);
    }
    ::closedir(dir);
    return names;
}

// Waits up to one poll for SIGINT or SIGTERM; true when one came.
bool wait_for_signal(const sigset_t& signals) {
    // 1000000000 / 50 makes a wait of 20 ms. This is the only pause in get_command's loop and so
    // sets its pace.
    const timespec one_poll{0, 1000000000L / polls_per_second};
    // sigtimedwait gives the signal's number, or -1 when the time runs out. The signals must
    // already be blocked, or they would be delivered in the usual way instead of waiting to be
    // picked up here.
    return ::sigtimedwait(&signals, nullptr, &one_poll) > 0;
}

}  // namespace

int get_command(const host_options& options) {
    if (options.arguments.size() != 1) return fail("takes one LINK; try 'kp_host get LINK [--out DIR]'", exit_usage);
    const std::string& text = options.arguments[0];

    std::string folder = options.out.empty() ? current_folder() : options.out;
    if (folder.empty()) return fail("cannot find the current folder; give one with --out DIR", exit_usage);
    if (!is_folder(folder)) return fail("the folder '" + folder + "' does not exist", exit_failure);
    if (::access(folder.c_str(), W_OK) != 0)
        return fail("cannot write into '" + folder + "': " + std::strerror(errno), exit_failure);
    folder = absolute_path(folder);

    const sigset_t signals = block_stop_signals();

    kernel_session session(options);
    std::string error;
    if (!session.open(error)) {
        // A full home shows as a failed write of the settings database or
        // of a folder: name the full disk.
        const std::string home_full =
            session.home().folder().empty() ? std::string() : full_disk_text(session.home().folder(), state_file_room);
        if (!home_full.empty()) error = home_full + ": " + error + "; free some room and run the same command again";
        return fail(error, exit_failure);
    }
    ITravik* travik = session.travik();
    file_link link;
    if (!read_file_link(*travik, text, link)) {
        session.close(error);
        return fail(link_refusal_text(text), exit_usage);
    }
    const std::string& config = session.config_folder();
    download_files files;
    files.name = link.name;
    files.folder = folder;
    files.home = session.home().folder();
    files.final_path = folder + "/" + link.name;
    files.temp_path = files.final_path + ".emule.qx";
    files.config_path = config + "/" + hash_text(link.file_hash.data()) + ".cfg";
    if (already_complete(files.final_path, link)) {
        session.close(error);
        std::printf("kp_host: get: %s is already complete in %s (%s, ed2k hash %s); nothing to download\n",
                    link.name.c_str(), folder.c_str(), byte_count_text(link.size).c_str(),
                    hash_text(link.file_hash.data()).c_str());
        return exit_ok;
    }
    // A resumed download's temporary file already holds its room.
    const std::uint64_t held = allocated_bytes(files.temp_path);
    const std::uint64_t needed = link.size > held ? link.size - held : 0;
    std::uint64_t free = 0;
    if (free_bytes(folder, free) && free < needed) {
        session.close(error);
        return fail("not enough room in " + folder + ": the file needs " + byte_count_text(needed) + " more, " +
                        byte_count_text(free) + " are free",
                    exit_failure);
    }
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
    std::set<std::string> aside_seen = set_aside_state_files(files.config_path);
    // Says once, for each state file the kernel sets aside, what happened.
    const auto tell_set_aside = [&] {
        for (const std::string& aside : set_aside_state_files(files.config_path)) {
            if (!aside_seen.insert(aside).second) continue;
            std::printf(
                "%skp_host: get: the download's state file could not be read; it is kept as %s, and the "
                "data already downloaded is checked again and kept where it matches\n",
                ::isatty(STDOUT_FILENO) == 1 ? "\r\x1b[K" : "", aside.c_str());
            std::fflush(stdout);
        }
    };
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
    std::map<std::string, peer_seen> seen;
    for (;;) {
        if (wait_for_signal(signals)) {
            outcome = "interrupted; the same command resumes the download";
            break;
        }
        task->GetStatistics(&statistics);
        note_peers(travik, task, seen);
        if (statistics.state == task_state_complete) {
            tell_set_aside();
            result = exit_ok;
            break;
        }
        if (statistics.state == task_state_failed) {
            tell_set_aside();
            std::int32_t code = 0;
            void* face = nullptr;
            if (SUCCEEDED(task->QueryInterface(IID_IEmuleTask3, &face)) && face != nullptr) {
                static_cast<IEmuleTask3*>(face)->GetErrorCode(&code);
                static_cast<IEmuleTask3*>(face)->Release();
            }
            const std::string path = record_field_text(statistics.file_path, sizeof(statistics.file_path));
            if (!path.empty()) {
                files.final_path = path;
                files.temp_path = path + ".emule.qx";
            }
            outcome = failure_text(code, files, size);
            host_log::write("get: the task failed with error code " + std::to_string(code));
            break;
        }
        if (statistics.written_bytes != last_written) {
            last_written = statistics.written_bytes;
            quiet_polls = 0;
        } else if (++quiet_polls >= std::uint64_t{give_up} * polls_per_second) {
            outcome = give_up_text(link, seen, give_up);
            break;
        }
        // Progress goes out once a second.
        if (++polls < polls_per_second) continue;
        polls = 0;
        tell_set_aside();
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
    std::string delivered;
    for (const auto& [peer, entry] : seen)
        if (entry.received != 0) delivered += (delivered.empty() ? "" : ", ") + peer;
    if (!delivered.empty()) std::printf("kp_host: get: data came from %s\n", delivered.c_str());
    std::printf("kp_host: get: %s complete and verified (ed2k hash %s), saved as %s\n", name.c_str(),
                hash_text(link.file_hash.data()).c_str(), path.c_str());
    return exit_ok;
}
