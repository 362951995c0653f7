// emule_task_list: the kernel-wide registry of running tasks, keyed by the
// 16-byte file hash. An incoming peer's file request, the peer registry and
// the upload manager find a file's task here, and a second task for a file
// that already has one is refused. The list owns the tasks it holds while
// they are in it. Only the kernel thread uses it; it takes no lock.
#pragma once

#include <map>

#include "kp_common/common/singleton.h"
#include "runtime/kademlia_uint128.h"

class emule_task;

class emule_task_list : public singleton2<emule_task_list> {
public:
    emule_task_list() = default;
    // delete_all.
    ~emule_task_list();
    emule_task_list(const emule_task_list&) = delete;
    emule_task_list& operator=(const emule_task_list&) = delete;

    // Registers `task` under the hash its file information reports and takes
    // ownership. False, with nothing changed, when the task has no file
    // information or another task already holds the hash: that task keeps
    // running and stays registered. Adding a registered task again is true.
    bool add_task(emule_task* task);

    // The task of a file, or null.
    emule_task* find_task(const kademlia_uint128& file_hash) const;

    // Unregisters `task` and hands ownership back to the caller; nothing
    // when it is not registered.
    void remove_task(emule_task* task);

    // Stops every registered task and empties the list; deletes each task
    // whose stop_for_kernel_stop says that the list owns it. A task that
    // removes itself while it is destroyed finds itself gone already.
    void delete_all();

    std::size_t size() const { return _tasks.size(); }
    // The registered tasks by file hash, for walks over all tasks.
    const std::map<kademlia_uint128, emule_task*>& tasks() const { return _tasks; }

private:
    std::map<kademlia_uint128, emule_task*> _tasks;
};
