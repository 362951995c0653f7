// emule_upload_file_helper: the kernel-thread jobs behind the host API's
// shared-file operations and the upload task object. Host threads never
// touch the upload manager or its upload tasks: each job copies what the
// caller reports (paths, flags, statistics, peer records) on the kernel
// thread, and the caller builds its answer from the copy after the job has
// returned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host_api/task_records.h"

class emule_upload_file_helper {
public:
    // What one shared file reports.
    struct shared_file_copy {
        // The folder joined with the file name.
        std::string path;
        bool enabled = true;
        bool running = false;
        std::uint32_t upload_speed = 0;
        std::uint32_t transferring_sources = 0;
    };

    static emule_upload_file_helper& instance();

    // Kernel thread: the shared files in key order (nothing when there is
    // no upload manager). Always 0.
    std::int32_t copy_shared_files(std::vector<shared_file_copy>* out);
    // Kernel thread: enables or disables the first shared file whose path
    // is `path`; nothing when none matches.
    void set_file_enabled(std::string path, bool enabled);
    // Kernel thread: the peer records of the running upload task of the
    // file `key`. 0 when there is one, 1 when not.
    std::int32_t copy_peer_list(std::string key, std::vector<peer_info_record>* out);

    // The path a shared file reports (and that enabling matches).
    static std::string make_path(const std::string& folder, const std::string& name);

    // Runs copy_shared_files on the kernel thread and waits for it; false
    // when no kernel thread ran it.
    static bool fetch_shared_files(std::vector<shared_file_copy>& out);
};
