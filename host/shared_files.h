// The kernel's shared files as the host sees them, through the host API's
// IUploadFileManager face of the registered ITravik object: the list
// (GetSharedFiles) and enabling or disabling one file (SetFileEnabled).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ITravik;

struct shared_file_entry {
    // The entry's folder followed by its file name.
    std::string path;
    bool enabled = false;
    // Of the file's running upload; 0 when none runs.
    std::uint32_t upload_speed = 0;
    std::uint32_t transferring_sources = 0;
};

// Every file the kernel shares now, in the kernel's order. False with a
// one-line reason in `error` when the kernel answers no IUploadFileManager.
bool read_shared_files(ITravik& travik, std::vector<shared_file_entry>& out, std::string& error);

// Whether `path` is among `files`.
bool lists_path(const std::vector<shared_file_entry>& files, const std::string& path);

// Posts the enabling (true) or disabling of the shared file of `path`.
bool set_file_enabled(ITravik& travik, const std::string& path, bool enabled, std::string& error);
