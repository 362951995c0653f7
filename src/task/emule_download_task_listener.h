// emule_download_task_listener: what a download task reports to the owner
// that made it: the host API object for the host's downloads, the upload
// manager for its upload-only shares. A task calls it on the kernel thread.
#pragma once

#include <cstdint>

class emule_download_task;
struct IEmuleTask;

class emule_download_task_listener {
public:
    // The task's start succeeded.
    virtual void on_task_started(emule_download_task* task) = 0;
    // The task's stop has finished; `state` is its final state (10, 11 or
    // 12).
    virtual void on_task_ended(emule_download_task* task, std::uint32_t state) = 0;
    // The task is being destroyed: the owner forgets it.
    virtual void on_task_removed(emule_download_task* task) = 0;
    // The host object of the task, with a reference for the caller, into
    // *out; null when the owner knows none.
    virtual void get_task_object(emule_download_task* task, IEmuleTask** out) = 0;

protected:
    ~emule_download_task_listener() = default;
};
