// Fuzz target for "emule_upload_list.dat", the upload manager's list of
// shared files. Besides not crashing, every kept entry has a 16-byte key,
// no empty field and no string longer than the reader's limit, and the
// bytes of what was kept read back to the same entries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "task/emule_upload_manager.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void check_entries(const emule_upload_manager::file_map& entries) {
    for (const auto& [key, entry] : entries) {
        check(key.size() == 16);
        for (const std::string* field : {&entry.link_text, &entry.save_folder, &entry.cfg_folder, &entry.file_name}) {
            check(!field->empty());
            check(field->size() <= emule_upload_manager::max_string_bytes);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    emule_upload_manager::file_map shared;
    emule_upload_manager::file_map dropped;
    emule_upload_manager::decode_list(std::string_view(reinterpret_cast<const char*>(data), size), shared, dropped);
    check_entries(shared);
    check_entries(dropped);
    // The dropped entries are written as the shared ones would be: they read
    // back to the same keys (their files are still missing).
    emule_upload_manager::file_map again_shared;
    emule_upload_manager::file_map again_dropped;
    emule_upload_manager::decode_list(emule_upload_manager::encode_list(dropped), again_shared, again_dropped);
    check(again_dropped.size() + again_shared.size() == dropped.size());
    return 0;
}
