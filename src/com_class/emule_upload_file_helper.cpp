/*
 * Lists the shared files, switches them on or off and reads their peers on behalf of code that may
 * run on another thread. The jobs work on the upload manager that exists at that moment and never
 * create one. fetch_shared_files chooses the route to the kernel thread, and make_path gives files
 * the one spelling that listing and lookup share.
 */
#include "com_class/emule_upload_file_helper.h"

#include "com_class/emule_interface_helper.h"
#include "runtime/kernel_sink.h"
#include "task/emule_download_task.h"
#include "task/emule_upload_manager.h"

emule_upload_file_helper& emule_upload_file_helper::instance() {
    static emule_upload_file_helper helper;
    return helper;
}

std::string emule_upload_file_helper::make_path(const std::string& folder, const std::string& name) {
    // The empty test must come first, because back() needs a character. Folders "/a" and "/a/"
    // both give "/a/b" for the name "b".
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::int32_t emule_upload_file_helper::copy_shared_files(std::vector<shared_file_copy>* out) {
    emule_upload_manager* manager = emule_upload_manager::existing();
    if (out == nullptr || manager == nullptr) return 0;
    for (const auto& [key, entry] : manager->get_shared_files()) {
        shared_file_copy copy;
        copy.path = make_path(entry.save_folder, entry.file_name);
        copy.enabled = entry.enabled;
        // Without a task the copy keeps its defaults: not running, both counters 0.
        if (entry.task != nullptr) {
            task_statistics statistics{};
            entry.task->get_statistics(statistics);
            copy.running = true;
            copy.upload_speed = statistics.upload_speed;
            copy.transferring_sources = statistics.transferring_sources;
        }
        // Entries are appended; whatever the caller's vector already held stays in front.
        out->push_back(std::move(copy));
    }
    return 0;
}

void emule_upload_file_helper::set_file_enabled(std::string path, bool enabled) {
    emule_upload_manager* manager = emule_upload_manager::existing();
    if (manager == nullptr) return;
    for (const auto& [key, entry] : manager->get_shared_files()) {
        // The comparison is exact, so only the spelling that copy_shared_files reports will match.
        if (make_path(entry.save_folder, entry.file_name) != path) continue;
        // The key is copied: disabling may change the entry.
        const std::string found = key;
        manager->set_file_enabled(found, enabled);
        return;
    }
}

std::int32_t emule_upload_file_helper::copy_peer_list(std::string key, std::vector<peer_info_record>* out) {
    emule_upload_manager* manager = emule_upload_manager::existing();
    emule_download_task* task = manager != nullptr ? manager->get_upload_task(key) : nullptr;
    if (task == nullptr || out == nullptr) return 1;
    *out = task->get_peer_info_list();
    return 0;
}

bool emule_upload_file_helper::fetch_shared_files(std::vector<shared_file_copy>& out) {
    if (kernel_thread_sink() == nullptr) return false;
    // On the kernel thread the job is called directly, since waiting there for a posted call would
    // block the thread that has to run it.
    if (is_kernel_thread()) {
        instance().copy_shared_files(&out);
        return true;
    }
    return send_kernel_call(&instance(), &emule_upload_file_helper::copy_shared_files, &out).has_value();
}
