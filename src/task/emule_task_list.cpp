/*
 * Keeps a hash-to-task map whose entries the list owns: add_task files a task under its own file
 * hash, remove_task gives it up, and delete_all, also run by the destructor, stops what is left.
 */
#include "task/emule_task_list.h"

#include "task/emule_task.h"
#include "task/task_file_info.h"

emule_task_list::~emule_task_list() { delete_all(); }

bool emule_task_list::add_task(emule_task* task) {
    if (task == nullptr) return false;
    const task_file_info* info = task->get_file_info();
    if (info == nullptr) return false;
    const auto [at, inserted] = _tasks.emplace(info->get_file_hash(), task);
    return inserted || at->second == task;
}

emule_task* emule_task_list::find_task(const kademlia_uint128& file_hash) const {
    const auto at = _tasks.find(file_hash);
    return at == _tasks.end() ? nullptr : at->second;
}

void emule_task_list::remove_task(emule_task* task) {
    // Searched by pointer without reading the task, so it works even when the task's file
    // information is already gone; the return follows the erase at once because `at` is no longer
    // valid.
    for (auto at = _tasks.begin(); at != _tasks.end(); ++at) {
        if (at->second == task) {
            _tasks.erase(at);
            return;
        }
    }
}

void emule_task_list::delete_all() {
    // Taken out first: a task's destructor may call remove_task (or, in the
    // worst case, register another task, which the next round destroys).
    while (!_tasks.empty()) {
        std::map<kademlia_uint128, emule_task*> doomed;
        doomed.swap(_tasks);
        for (auto& [hash, task] : doomed) {
            if (task->stop_for_kernel_stop()) delete task;
        }
    }
}
