/*
 * Stores each download as a small text file of key=value lines and reads the files back, keeping
 * nothing in memory between calls. The hash lives in the file name alone, so is_hash_text checks
 * it in saving, forgetting and listing alike. Saving writes a ".new" file and renames it over the
 * target; listing passes each well-named file to read_record and sorts what it accepts.
 */
#include "host/download_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/host_home.h"

namespace {

// The largest record read.
constexpr std::size_t max_record_bytes = 64 * 1024;

std::string records_folder(const std::string& home) { return home + "/downloads"; }

// Lower-case digits are refused, so a hash has one spelling and one file. Neither '/' nor '.'
// passes, so an accepted text stays inside the folder, and a leftover "HASH.new" is not listed.
bool is_hash_text(const std::string& text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

bool read_record(const std::string& path, const std::string& hash, download_record& out) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > max_record_bytes)
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out = download_record{};
    out.hash = hash;
    for (std::string line; std::getline(in, line);) {
        // The first '=' splits the line, so a link may contain more of them: "link=a=b" gives
        // "a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) return false;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "link")
            out.link = value;
        else if (key == "folder")
            out.folder = value;
        else if (key == "state")
            out.state = value;
        else if (key == "done")
            out.done = std::strtoull(value.c_str(), nullptr, 10);
    }
    // A record without state or done still counts; they stay empty and 0.
    return !out.link.empty() && !out.folder.empty();
}

}  // namespace

bool save_download_record(const std::string& home, const download_record& record, std::string& error) {
    const std::string folder = records_folder(home);
    if (!is_hash_text(record.hash)) {
        error = "'" + record.hash + "' is not an ed2k hash";
        return false;
    }
    if (!make_private_folders(folder, error)) return false;
    std::ostringstream text;
    text << "link=" << record.link << "\nfolder=" << record.folder << "\nstate=" << record.state
         << "\ndone=" << record.done << "\n";
    const std::string bytes = text.str();
    const std::string path = folder + "/" + record.hash;
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    if (written) {
        written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        // close comes first in the expression so that the descriptor is released even after a
        // failed write; its own failure also fails the save.
        written = ::close(fd) == 0 && written;
    }
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write the download record " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool forget_download_record(const std::string& home, const std::string& hash) {
    // Saving refuses such a name, so there can be no record to delete.
    if (!is_hash_text(hash)) return true;
    const std::string path = records_folder(home) + "/" + hash;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::vector<download_record> read_download_records(const std::string& home) {
    std::vector<download_record> records;
    const std::string folder = records_folder(home);
    DIR* dir = ::opendir(folder.c_str());
    // A home without the folder simply has no records yet.
    if (dir == nullptr) return records;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        download_record record;
        if (is_hash_text(name) && read_record(folder + "/" + name, name, record)) records.push_back(std::move(record));
    }
    ::closedir(dir);
    // readdir promises no order.
    std::sort(records.begin(), records.end(),
              [](const download_record& a, const download_record& b) { return a.hash < b.hash; });
    return records;
}
