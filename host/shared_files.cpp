/*
 * Asks the kernel object for its upload file manager, makes one call through it and releases it
 * again before returning. Listing copies the kernel's records into entries of the host's own, so
 * nothing the caller receives points into kernel memory.
 */
#include "host/shared_files.h"

#include <cstring>

#include "platform/host_api/travik.h"

namespace {

// A non-null result carries the reference QueryInterface added, which the caller must release.
IUploadFileManager* upload_file_manager(ITravik& travik, std::string& error) {
    void* face = nullptr;
    if (FAILED(travik.QueryInterface(IID_IUploadFileManager, &face)) || face == nullptr) {
        error = "the kernel answers no IUploadFileManager (its list of shared files)";
        return nullptr;
    }
    return static_cast<IUploadFileManager*>(face);
}

}  // namespace

bool read_shared_files(ITravik& travik, std::vector<shared_file_entry>& out, std::string& error) {
    // Cleared first, so a failed call leaves no entries of an earlier one.
    out.clear();
    IUploadFileManager* manager = upload_file_manager(travik, error);
    if (manager == nullptr) return false;
    record_list* list = nullptr;
    manager->GetSharedFiles(&list, 0, 0);
    if (list != nullptr && list->items != nullptr) {
        const auto* records = static_cast<const shared_file_record*>(list->items);
        for (std::uint32_t i = 0; i < list->count; ++i) {
            shared_file_entry entry;
            // The size is unsigned, so subtracting 1 from 0 below would wrap to a huge bound.
            if (records[i].path_size != 0) {
                const char* path = shared_file_path(*list, records[i]);
                // Copies up to the first NUL, and at most path_size - 1 bytes: a size of 10 gives
                // 9 characters at most.
                entry.path.assign(path, strnlen(path, records[i].path_size - 1));
            }
            entry.enabled = records[i].enabled != 0;
            entry.upload_speed = records[i].upload_speed;
            entry.transferring_sources = records[i].transferring_sources;
            out.push_back(std::move(entry));
        }
    }
    // Freed only now, as the records and their paths were read from the list's memory.
    manager->FreeSharedFiles(list);
    manager->Release();
    return true;
}

// Compares byte for byte, so case and separators must match exactly.
bool lists_path(const std::vector<shared_file_entry>& files, const std::string& path) {
    for (const shared_file_entry& file : files)
        if (file.path == path) return true;
    return false;
}

bool set_file_enabled(ITravik& travik, const std::string& path, bool enabled, std::string& error) {
    IUploadFileManager* manager = upload_file_manager(travik, error);
    if (manager == nullptr) return false;
    const HRESULT hr = manager->SetFileEnabled(static_cast<std::uint32_t>(path.size()), path.c_str(), enabled ? 1 : 0);
    manager->Release();
    if (FAILED(hr)) error = "the kernel refused to change '" + path + "' (result " + std::to_string(hr) + ")";
    return SUCCEEDED(hr);
}
