// dispatcher_bridge: a task's link to the host's range dispatcher. It holds
// one reference on the task's IRangeDispatcher: one that the host service
// made when the task registered its four dispatcher objects, or one that it
// was given (a sub task serves the dispatcher of a host download). A bridge
// that registered ends the registration when it is destroyed.
//
// Kernel thread only, like every call on the dispatcher.
#pragma once

#include <cstdint>

#include "platform/host_api/dispatcher_objects.h"
#include "platform/host_api/range_dispatcher.h"
#include "runtime/range_queue.h"

class dispatcher_bridge {
public:
    // Over a given dispatcher, which it references and never unregisters.
    explicit dispatcher_bridge(IRangeDispatcher* dispatcher);
    // Ends its registration (when it made one) and releases the dispatcher.
    virtual ~dispatcher_bridge();
    dispatcher_bridge(const dispatcher_bridge&) = delete;
    dispatcher_bridge& operator=(const dispatcher_bridge&) = delete;

    // Registers a task with the host's range dispatcher service; a new
    // bridge over the dispatcher made for it, or null when there is no
    // service or it refuses.
    static dispatcher_bridge* register_task(IErrorCorrect* error_correct, IPriorityRangesGetter* priority_ranges,
                                            IUndownloadRangesGetter* undownload_ranges,
                                            ITaskInfoForDispatcher* task_info);

    // The held dispatcher (not referenced for the caller).
    IRangeDispatcher* get() const { return _dispatcher_ptr; }

    void set_piece_size(std::uint32_t size);
    void set_run_mode(std::uint32_t mode);
    // The dispatcher's resource count; 0 when it answers none.
    std::uint32_t get_resource_count();
    std::uint32_t get_pipe_count();
    // Hands ranges found corrupt to the dispatcher, which fetches them anew.
    void add_error_ranges(const range_queue& ranges);

private:
    IRangeDispatcher* _dispatcher_ptr;
    IRangeDispatcherService* _service_ptr = nullptr;
};
