/*
 * Forwards a task's requests to the host's range dispatcher and manages the references behind that
 * link. A bridge is built either over a given dispatcher or by registering the task, and only the
 * second way leaves it holding the service, which is how the destructor knows there is a
 * registration to end. The other methods check for a null dispatcher first, so a bridge without
 * one does nothing and answers 0 or false.
 */
#include "task/dispatcher_bridge.h"

#include <vector>

#include "emule/emule_peer.h"
#include "plugin/qv_interface_manager.h"
#include "task/emule_download_pipe.h"

dispatcher_bridge::dispatcher_bridge(IRangeDispatcher* dispatcher) : _dispatcher_ptr(dispatcher) {
    if (_dispatcher_ptr != nullptr) _dispatcher_ptr->AddRef();
}

dispatcher_bridge::~dispatcher_bridge() {
    if (_service_ptr != nullptr) {
        // Unregistering passes the dispatcher pointer, so it comes before the bridge gives up its
        // references to the service and the dispatcher.
        if (_dispatcher_ptr != nullptr) _service_ptr->UnregisterTask(_dispatcher_ptr);
        _service_ptr->Release();
    }
    if (_dispatcher_ptr != nullptr) _dispatcher_ptr->Release();
}

dispatcher_bridge* dispatcher_bridge::register_task(IErrorCorrect* error_correct,
                                                    IPriorityRangesGetter* priority_ranges,
                                                    IUndownloadRangesGetter* undownload_ranges,
                                                    ITaskInfoForDispatcher* task_info) {
    qv_interface_manager* manager = qv_interface_manager::instance();
    if (manager == nullptr) return nullptr;
    IRangeDispatcherService* service = nullptr;
    manager->get_range_dispatcher_service(&service);
    if (service == nullptr) return nullptr;
    IRangeDispatcher* dispatcher = nullptr;
    if (FAILED(service->RegisterTask(error_correct, priority_ranges, undownload_ranges, task_info, &dispatcher)) ||
        dispatcher == nullptr) {
        // The service reference has no owner yet on this path, so it is given back here.
        service->Release();
        return nullptr;
    }
    auto* bridge = new dispatcher_bridge(dispatcher);
    // The constructor took a reference of its own, so the one from RegisterTask is surplus.
    // Releasing it before the bridge exists could destroy the dispatcher.
    dispatcher->Release();
    // Hands the service reference to the bridge without another AddRef; the destructor releases
    // it.
    bridge->_service_ptr = service;
    return bridge;
}

void dispatcher_bridge::set_piece_size(std::uint32_t size) {
    if (_dispatcher_ptr != nullptr) _dispatcher_ptr->SetPieceSize(size);
}

void dispatcher_bridge::set_run_mode(std::uint32_t mode) {
    if (_dispatcher_ptr != nullptr) _dispatcher_ptr->SetRunMode(mode, 1);
}

std::uint32_t dispatcher_bridge::get_resource_count() {
    std::uint32_t count = 0;
    // A failed call may have written to count, so a plain 0 is returned instead.
    if (_dispatcher_ptr == nullptr || FAILED(_dispatcher_ptr->GetResourceCount(&count))) return 0;
    return count;
}

std::uint32_t dispatcher_bridge::get_pipe_count() {
    std::uint32_t count = 0;
    if (_dispatcher_ptr == nullptr || FAILED(_dispatcher_ptr->GetPipeCount(&count))) return 0;
    return count;
}

void dispatcher_bridge::add_error_ranges(const range_queue& ranges) {
    // With no ranges the dispatcher is not called at all.
    if (_dispatcher_ptr == nullptr || ranges.ranges().empty()) return;
    std::vector<range_record> records;
    records.reserve(ranges.ranges().size());
    // Copies each range into the host's record type, since the dispatcher takes a count and a
    // pointer to plain records.
    for (const range& r : ranges.ranges()) records.push_back(range_record{r.start, r.length});
    _dispatcher_ptr->AddErrorRanges(static_cast<std::uint32_t>(records.size()), records.data());
}

bool dispatcher_bridge::need_more_sources() {
    // Compares with S_OK because S_FALSE also counts as success and would read as a yes.
    return _dispatcher_ptr != nullptr && _dispatcher_ptr->NeedMoreSources() == S_OK;
}

void dispatcher_bridge::add_resource(emule_peer* peer) {
    if (peer != nullptr) add_resource(peer->get_resource_object());
}

void dispatcher_bridge::add_resource(IResource* resource) {
    if (_dispatcher_ptr != nullptr && resource != nullptr) _dispatcher_ptr->AddResource(resource);
}

void dispatcher_bridge::remove_resource(emule_peer* peer) {
    if (peer != nullptr) remove_resource(peer->get_resource_object());
}

void dispatcher_bridge::remove_resource(IResource* resource) {
    if (_dispatcher_ptr != nullptr && resource != nullptr) _dispatcher_ptr->RemoveResource(resource);
}

void dispatcher_bridge::add_resources(const std::vector<IResource*>& resources) {
    if (_dispatcher_ptr == nullptr || resources.empty()) return;
    // Nulls are left out so that the count matches usable entries: from {A, null, B} the
    // dispatcher gets 2 resources, A and B. A list of nulls alone makes no call.
    std::vector<IResource*> given;
    given.reserve(resources.size());
    for (IResource* resource : resources) {
        if (resource != nullptr) given.push_back(resource);
    }
    if (given.empty()) return;
    _dispatcher_ptr->AddResources(static_cast<std::uint32_t>(given.size()), given.data());
}

void dispatcher_bridge::attach_resource(IResource* resource) {
    if (_dispatcher_ptr != nullptr && resource != nullptr) _dispatcher_ptr->AttachResource(resource);
}

void dispatcher_bridge::add_pipe(IDataPipe* pipe) {
    if (_dispatcher_ptr != nullptr && pipe != nullptr) _dispatcher_ptr->AddPipe(pipe);
}

void dispatcher_bridge::remove_pipe(emule_download_pipe* pipe) {
    // The casts pick the IDataPipe overload. Passing `pipe` as it is would match this overload
    // again and recurse without end.
    if (pipe != nullptr) remove_pipe(static_cast<IDataPipe*>(static_cast<IEmuleDataPipe*>(pipe)));
}

void dispatcher_bridge::remove_pipe(IDataPipe* pipe) {
    if (_dispatcher_ptr != nullptr && pipe != nullptr) _dispatcher_ptr->RemovePipe(pipe);
}
