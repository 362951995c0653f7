/*
 * Lists the home's downloads and shared files, deletes one download, or takes one file out of
 * sharing, each within a kernel session of its own. The commands share one course: check the
 * argument count, open the session, work through its ITravik, flush the output, close. Once the
 * session is open, a failure goes through close_and_fail, so the kernel is stopped before the
 * reason is printed. Removing and unsharing do not rely on the kernel's answer alone: they look at
 * the disk or the shared list again before they report success.
 */
#include "host/command_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/download_records.h"
#include "host/file_hashes.h"
#include "host/file_link.h"
#include "host/kernel_session.h"
#include "host/services/host_log.h"
#include "host/shared_files.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

int fail(const char* command, const std::string& reason, int code) {
    std::fprintf(stderr, "kp_host: %s: %s\n", command, reason.c_str());
    return code;
}

// A failure once the kernel runs: stops it, then says why.
int close_and_fail(kernel_session& session, const char* command, const std::string& reason) {
    // A close error is dropped here, so that the reason which led to the failure is the one the
    // user sees.
    std::string ignored;
    session.close(ignored);
    return fail(command, reason, exit_failure);
}

// The length given to the kernel beside each text leaves out the closing null character.
std::uint32_t length_of(const std::string& value) { return static_cast<std::uint32_t>(value.size()); }

// A stat that fails for whatever reason counts as absent, and a folder counts as existing.
bool file_exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "/x/a.bin" gives "/x", "/a.bin" gives "/" and "a.bin" gives ".", so the result is never
    // empty for a path like these.
    return slash == std::string::npos || slash == 0 ? std::string(slash == 0 ? "/" : ".") : path.substr(0, slash);
}

// The files the kernel keeps for the download of `link` in `folder`.
std::vector<std::string> download_files(kernel_session& session, const std::string& link_text,
                                        const std::string& folder, const std::string& name) {
    // The setter collects the paths the kernel passes back. They are names only; state_text and
    // remove_command test each on the disk themselves.
    host_string_list_setter files;
    std::uint32_t count = 0;
    const std::string& config = session.config_folder();
    session.travik()->GetDownloadFiles(length_of(link_text), link_text.c_str(), length_of(folder), folder.c_str(),
                                       length_of(config), config.c_str(), length_of(name), name.c_str(), &files,
                                       &count);
    return files.items();
}

// "stopped", "failed", ... as the record has it, or "files missing" when
// none of the kernel's files of the download (`files`) is left.
std::string state_text(const download_record& record, const std::vector<std::string>& files) {
    // One file left is enough to keep the recorded state; an empty list counts as missing.
    for (const std::string& path : files)
        if (file_exists(path)) return record.state;
    return "files missing";
}

// Works in whole tenths of a percent: 1 of 3 gives 333, shown as 33.3%, and 9727999 of 9728000
// gives 999, shown as 99.9%. An empty file counts as 100.0%, which also avoids a division by zero,
// and `done` above `size` is held at 100.0%.
std::string percent_text(std::uint64_t done, std::uint64_t size) {
    // Rounded down: a file one byte short is not 100%.
    const std::uint64_t tenths = size == 0 ? 1000 : std::min<std::uint64_t>(done, size) * 1000 / size;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "%";
}

}  // namespace

int list_command(const host_options& options) {
    if (!options.arguments.empty()) return fail("list", "takes no arguments", exit_usage);
    kernel_session session(options);
    std::string error;
    if (!session.open(error)) return fail("list", error, exit_failure);
    ITravik& travik = *session.travik();

    const std::vector<download_record> records = read_download_records(session.home().folder());
    std::printf("downloads (%zu):\n", records.size());
    for (const download_record& record : records) {
        file_link link;
        // Name and size come from the link, so a record whose link fails to parse can show only
        // its hash. It does not stop the rest of the list.
        if (!read_file_link(travik, record.link, link)) {
            std::printf("  %s  (its link no longer parses)\n", record.hash.c_str());
            continue;
        }
        const std::vector<std::string> files = download_files(session, record.link, record.folder, link.name);
        // The last column is the first path the kernel named, or the recorded folder when it named
        // none.
        std::printf("  %s  %s  %s done (%s)  %s  %s\n", link.name.c_str(), byte_count_text(link.size).c_str(),
                    byte_count_text(std::min(record.done, link.size)).c_str(),
                    percent_text(record.done, link.size).c_str(), state_text(record, files).c_str(),
                    files.empty() ? record.folder.c_str() : files[0].c_str());
    }

    std::vector<shared_file_entry> shared;
    if (!read_shared_files(travik, shared, error)) return close_and_fail(session, "list", error);
    std::printf("shared files (%zu):\n", shared.size());
    for (const shared_file_entry& file : shared)
        std::printf("  %s  %s  %u %s  %s/s\n", file.path.c_str(), file.enabled ? "enabled" : "disabled",
                    file.transferring_sources, file.transferring_sources == 1 ? "source" : "sources",
                    byte_count_text(file.upload_speed).c_str());
    // Flushed before the close, so the list is already out if stopping the kernel takes long or
    // fails. A failed close still makes the exit code 1.
    std::fflush(stdout);
    if (!session.close(error)) return fail("list", error, exit_failure);
    return exit_ok;
}

int remove_command(const host_options& options) {
    if (options.arguments.size() != 1) return fail("remove", "takes one LINK or HASH", exit_usage);
    std::string wanted = options.arguments[0];
    const bool is_link = wanted.rfind("ed2k://", 0) == 0;
    if (!is_link) {
        // Hashes are compared as text, so a lower-case one is raised before the check and the
        // search of the records. The unsigned char parameter matters: toupper is undefined for a
        // negative char.
        std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::toupper(c); });
        if (wanted.size() != 32 || wanted.find_first_not_of("0123456789ABCDEF") != std::string::npos)
            return fail("remove", "'" + options.arguments[0] + "' is neither an ed2k file link nor a 32-digit hash",
                        exit_usage);
    }

    kernel_session session(options);
    std::string error;
    if (!session.open(error)) return fail("remove", error, exit_failure);
    ITravik& travik = *session.travik();
    // Despite its name, `done` is the failure exit: it closes the session and gives exit code 1.
    const auto done = [&](const std::string& reason) { return close_and_fail(session, "remove", reason); };

    // The download: its record in the home, or, for a link that get never
    // recorded, the link in --out (or the current folder).
    download_record record;
    file_link link;
    if (is_link) {
        if (!read_file_link(travik, wanted, link)) return done("'" + wanted + "' is not an ed2k file link");
        record.hash = hash_text(link.file_hash.data());
    } else {
        record.hash = wanted;
    }
    bool recorded = false;
    // A match replaces the whole record, so from here on the recorded link and folder count, not
    // the link typed or --out. With several matches the last one wins.
    for (const download_record& known : read_download_records(session.home().folder()))
        if (known.hash == record.hash) {
            record = known;
            recorded = true;
        }
    if (recorded) {
        if (!read_file_link(travik, record.link, link))
            return done("the recorded link of " + record.hash + " does not parse");
    } else if (is_link) {
        record.link = wanted;
        record.folder = absolute_path(options.out.empty() ? current_folder() : options.out);
    } else {
        // A bare hash without a record gives neither a link nor a folder to search.
        return done("this home holds no download of " + record.hash);
    }

    const std::vector<std::string> files = download_files(session, record.link, record.folder, link.name);
    // Noted before the deletion, because afterwards the disk no longer tells which files were
    // there. The list serves both the check below and the final message.
    std::vector<std::string> present;
    for (const std::string& path : files)
        if (file_exists(path)) present.push_back(path);
    // A recorded download goes on even with no files left, so that its stale record can still be
    // removed.
    if (present.empty() && !recorded) return done("no download of " + link.name + " in " + record.folder);

    const std::string& config = session.config_folder();
    const HRESULT hr = travik.DeleteDownloadFiles(length_of(record.link), record.link.c_str(), length_of(record.folder),
                                                  record.folder.c_str(), length_of(config), config.c_str(),
                                                  length_of(link.name), link.name.c_str());
    // Success needs both S_OK and every noted file gone. If the call fails but nothing is left on
    // the disk, the message speaks of the download's files in general.
    std::vector<std::string> left;
    for (const std::string& path : present)
        if (file_exists(path)) left.push_back(path);
    if (hr != S_OK || !left.empty()) {
        std::string names;
        for (const std::string& path : left) names += (names.empty() ? "" : ", ") + path;
        return done("the kernel could not delete " + (names.empty() ? std::string("the download's files") : names) +
                    " (result " + std::to_string(hr) + ")");
    }
    // The record goes only after the deletion has worked, so a failed remove can be repeated with
    // the same hash.
    forget_download_record(session.home().folder(), record.hash);
    std::printf("kp_host: remove: removed %s", link.name.c_str());
    for (const std::string& path : present) std::printf("; deleted %s", path.c_str());
    std::printf("\n");
    std::fflush(stdout);
    if (!session.close(error)) return fail("remove", error, exit_failure);
    return exit_ok;
}

int unshare_command(const host_options& options) {
    if (options.arguments.size() != 1) return fail("unshare", "takes one FILE", exit_usage);
    const std::string& given = options.arguments[0];

    kernel_session session(options);
    std::string error;
    if (!session.open(error)) return fail("unshare", error, exit_failure);
    ITravik& travik = *session.travik();
    const auto done = [&](const std::string& reason) { return close_and_fail(session, "unshare", reason); };

    // The shared file: the one of this path, else the one of this name.
    std::vector<shared_file_entry> shared;
    // Read while the file is still listed; the same call is made again at the end to see whether
    // the kernel let go of it.
    if (!read_shared_files(travik, shared, error)) return done(error);
    const std::string absolute = absolute_path(given);
    std::string path;
    // An exact path wins over a name. The name search runs only if no path matched, and among
    // several files of the same name the last one listed is taken.
    for (const shared_file_entry& file : shared)
        if (file.path == given || file.path == absolute) path = file.path;
    if (path.empty())
        for (const shared_file_entry& file : shared)
            if (base_name(file.path) == base_name(given)) path = file.path;
    if (path.empty()) return done("'" + given + "' is not shared by this instance ('kp_host list' shows what is)");

    // Its link, from the copy's own hashes: the kernel finds the entry and
    // the configuration file by its hash.
    file_hashes hashes;
    std::string link_text;
    // The link is written only if hashing succeeded; whichever step failed has put its reason in
    // `error`. Nothing has been changed up to this point.
    if (hash_file(path, hashes, error) != file_hash_result::done ||
        !write_file_link(travik, base_name(path), hashes, link_text, error))
        return done("cannot read the shared copy: " + error);
    // The file is disabled before its kernel files are deleted, and a failure here leaves those
    // files alone.
    if (!set_file_enabled(travik, path, false, error)) return done(error);
    const std::string folder = folder_of(path);
    const std::string name = base_name(path);
    const std::string& config = session.config_folder();
    const HRESULT hr =
        travik.DeleteDownloadFiles(length_of(link_text), link_text.c_str(), length_of(folder), folder.c_str(),
                                   length_of(config), config.c_str(), length_of(name), name.c_str());
    // A bad result is only logged, because the new reading of the shared list below decides
    // whether the command worked.
    if (hr != S_OK) host_log::write("unshare: DeleteDownloadFiles answered " + std::to_string(hr));
    if (!read_shared_files(travik, shared, error)) return done(error);
    if (lists_path(shared, path)) return done("the kernel still lists '" + path + "' as shared");
    // The copy in the shared folder is the host's own; a file shared from
    // elsewhere stays.
    const std::string own = session.home().folder() + "/shared";
    // The unlink comes last, once the kernel no longer lists the path. ENOENT is no failure, as
    // the copy may be gone by now and that is the state wanted.
    if (folder == own && ::unlink(path.c_str()) != 0 && errno != ENOENT)
        return done("cannot delete the shared copy '" + path + "': " + std::strerror(errno));
    std::printf("kp_host: unshare: %s is no longer shared\n", path.c_str());
    std::fflush(stdout);
    if (!session.close(error)) return fail("unshare", error, exit_failure);
    return exit_ok;
}
