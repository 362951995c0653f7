// The four faces through which a task answers its range dispatcher: which
// ranges are corrupt and who delivered them, which ranges come first, which
// ranges are still to be downloaded, and facts about the task. The download
// logic implements them; the dispatcher objects (com_class/
// dispatcher_objects.h) are thin COM faces over them, made by the last
// operation of each face.
//
// Kernel thread only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/range.h"
#include "runtime/range_queue.h"

struct IDispatchedResource;
struct IErrorCorrect;
struct IPriorityRangesGetter;
struct IUndownloadRangesGetter;
struct ITaskInfoForDispatcher;

// The resources behind the data of one part: (ranges, resource url) for
// each resource that delivered data into it.
using dispatcher_part_resources = std::vector<std::pair<range_queue, std::string>>;

class error_correct_interface {
public:
    // 0: the corrupt ranges, in the order they were first reported.
    virtual void get_corrupt_ranges(std::vector<range>& out) = 0;
    // 1: false when `resource` (the dispatcher's handle; its url is read
    // through IDispatchedResource::GetResource) was blamed for r.
    virtual bool is_resource_clear(const range& r, IDispatchedResource* resource) = 0;
    // 2: who delivered the data of `part`.
    virtual void get_part_resources(const range& part, dispatcher_part_resources& out) = 0;
    // 3: the CErrorCorrect over this face, made on the first call and kept;
    // referenced for the caller.
    virtual IErrorCorrect* get_error_correct_object() = 0;

protected:
    ~error_correct_interface() = default;
};

class priority_ranges_getter {
public:
    virtual ~priority_ranges_getter() = default;
    // 1: the ranges to fetch first.
    virtual void get_priority_ranges(range_queue& out) = 0;
    // 2: the CPriorityRangesGetter over this face, made once; referenced for
    // the caller.
    virtual IPriorityRangesGetter* get_priority_ranges_object() = 0;
};

class uncomplete_ranges_getter {
public:
    virtual ~uncomplete_ranges_getter() = default;
    // 1: the ranges still to be downloaded, and the file size.
    virtual void get_needed_ranges(range_queue& out, std::uint64_t& file_size) = 0;
    // 2: the CUndownloadRangesGetter over this face, made once; referenced
    // for the caller.
    virtual IUndownloadRangesGetter* get_undownload_ranges_object() = 0;
};

class task_info_for_dispatcher {
public:
    virtual ~task_info_for_dispatcher() = default;
    // 1: the task type; 2 for an eMule download.
    virtual std::uint32_t get_task_type() { return 2; }
    // 2: the task's ed2k file link, without optional parts.
    virtual void get_link(std::string& out) = 0;
    // 3: the content id; false when none is known.
    virtual bool get_cid(std::string& out) = 0;
    // 4: the full path of the task's file.
    virtual void get_file_path(std::string& out) = 0;
    // 5: the CTaskInfoForDispatcher over this face, made once; referenced
    // for the caller.
    virtual ITaskInfoForDispatcher* get_task_info_object() = 0;
    // 6: a further text; an eMule task has none.
    virtual bool get_extra_text(std::string& /*out*/) { return false; }
    // 7: a value from the dispatcher; ignored.
    virtual void set_value(std::uint32_t /*value*/) {}
};
