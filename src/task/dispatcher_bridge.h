// dispatcher_bridge: a task's link to the host's range dispatcher. It holds
// one reference on the task's IRangeDispatcher: one that the host service
// made when the task registered its four dispatcher objects, or one that it
// was given (a sub task serves the dispatcher of a host download). A bridge
// that registered ends the registration when it is destroyed.
//
// Kernel thread only, like every call on the dispatcher.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/host_api/dispatcher_objects.h"
#include "platform/host_api/range_dispatcher.h"
#include "runtime/range_queue.h"

class emule_download_pipe;
class emule_peer;
struct IDataPipe;
struct IResource;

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
    // True while the dispatcher wants more sources.
    bool need_more_sources();

    // A peer's resource (its CResource) to the dispatcher, which asks it
    // for its pipe when it wants one; and out again. Nothing for a null
    // peer or resource.
    void add_resource(emule_peer* peer);
    void add_resource(IResource* resource);
    void remove_resource(emule_peer* peer);
    void remove_resource(IResource* resource);
    // The resources of the peers made in one connect turn, in one call.
    void add_resources(const std::vector<IResource*>& resources);
    // A resource whose pipe the task adds itself (add_pipe follows).
    void attach_resource(IResource* resource);
    // A pipe (its IEmuleDataPipe face) of a resource the dispatcher holds,
    // and out again: the dispatcher drops its sinks and its reference
    // before remove_pipe returns.
    void add_pipe(IDataPipe* pipe);
    void remove_pipe(emule_download_pipe* pipe);
    void remove_pipe(IDataPipe* pipe);

private:
    IRangeDispatcher* _dispatcher_ptr;
    IRangeDispatcherService* _service_ptr = nullptr;
};
