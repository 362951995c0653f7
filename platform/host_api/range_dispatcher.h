// The range dispatcher: the host service that decides which byte ranges of a
// file each source of a task fetches.
//
// A download task registers with IRangeDispatcherService and gets its own
// IRangeDispatcher; a sub task is given the dispatcher of the host download
// it serves. The task hands the dispatcher its resources (resource.h) and
// pipes (data_pipe.h); the dispatcher opens pipes, assigns them needed ranges
// that the peer has, disjoint across pipes, re-fetches corrupt ranges, closes
// idle pipes and reports its pipe and resource counts. It reads the task
// through the four dispatcher objects given at registration
// (dispatcher_objects.h).
//
// Rules shared by every operation here:
// - Every call runs on the kernel thread, in both directions.
// - The dispatcher never calls the task's objects (pipes, resources,
//   dispatcher objects) from inside a call the kernel makes on it, apart from
//   AddRef and Release: it acts on later turns of the kernel thread. So a
//   kernel call on the dispatcher never re-enters the kernel.
// - Every interface the kernel hands over is referenced by the dispatcher for
//   as long as it keeps it. RemoveResource, RemovePipe and UnregisterTask
//   drop those references before they return, and the dispatcher never calls
//   the removed objects again: the kernel deletes them right after.
// - Results are 0 unless stated.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/host_api/range_record.h"
#include "platform/host_api/reserved_stubs.h"

struct IDataPipe;
struct IResource;
struct IErrorCorrect;
struct IPriorityRangesGetter;
struct IUndownloadRangesGetter;
struct ITaskInfoForDispatcher;

inline constexpr IID IID_IRangeDispatcherService = "{91453857-E5CB-4C2F-B0C5-74F961850055}"_guid;
// The id under which a task hands its dispatcher to the host's task monitor
// (ITaskMonitor::StartMonitor). Our choice: it is the id of IRangeDispatcher
// itself.
inline constexpr IID IID_IRangeDispatcher = "{0303273D-501F-4255-A873-E9263BCC5B8C}"_guid;
// Our own id (none is given): the face of a range dispatcher that the
// sub-task factories take, so that a host sub task feeds its sources into the
// same dispatcher.
inline constexpr IID IID_IHostSubTaskSource = "{79A1356D-974E-45E0-A4BC-DB9BED7A03F5}"_guid;

// The piece size a download task gives its dispatcher (SetPieceSize).
inline constexpr std::uint32_t range_dispatcher_piece_size = 9728000;

// The dispatcher's own handle of one resource, as it passes it to
// IErrorCorrect::IsResourceClear. Only slot 18 is called by the kernel; the
// others belong to the host. No IID: the kernel never queries it.
struct IDispatchedResource : IUnknown {
    virtual HRESULT reserved_3() = 0;   // slot 3
    virtual HRESULT reserved_4() = 0;   // slot 4
    virtual HRESULT reserved_5() = 0;   // slot 5
    virtual HRESULT reserved_6() = 0;   // slot 6
    virtual HRESULT reserved_7() = 0;   // slot 7
    virtual HRESULT reserved_8() = 0;   // slot 8
    virtual HRESULT reserved_9() = 0;   // slot 9
    virtual HRESULT reserved_10() = 0;  // slot 10
    virtual HRESULT reserved_11() = 0;  // slot 11
    virtual HRESULT reserved_12() = 0;  // slot 12
    virtual HRESULT reserved_13() = 0;  // slot 13
    virtual HRESULT reserved_14() = 0;  // slot 14
    virtual HRESULT reserved_15() = 0;  // slot 15
    virtual HRESULT reserved_16() = 0;  // slot 16
    virtual HRESULT reserved_17() = 0;  // slot 17
    // slot 18: the resource behind the handle (referenced for the caller);
    // the kernel reads its url (IResource::GetUrl).
    virtual HRESULT GetResource(IResource** resource) = 0;
};

// IDispatchedResource with its reserved slots answering E_NOTIMPL.
using IDispatchedResource_reserved_stubs =
    reserved_stubs<IDispatchedResource, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17>;

// The per-task dispatcher.
struct IRangeDispatcher : IUnknown {
    // slot 3: adds a resource whose pipe the kernel adds itself (AddPipe
    // follows): a peer handed over from another task. The dispatcher does
    // not ask this resource for a pipe.
    virtual HRESULT AttachResource(IResource* resource) = 0;
    // slot 4: adds `count` resources at once (the peers made in one connect
    // turn). The array is valid during the call only.
    virtual HRESULT AddResources(std::uint32_t count, IResource* const* resources) = 0;
    // slot 5: adds one resource; the dispatcher asks it for its pipe
    // (IResource::GetDataPipe) when it wants one.
    virtual HRESULT AddResource(IResource* resource) = 0;
    // slot 6: removes a resource (see the rules above).
    virtual HRESULT RemoveResource(IResource* resource) = 0;
    virtual HRESULT reserved_7() = 0;  // slot 7
    virtual HRESULT reserved_8() = 0;  // slot 8
    // slot 9: S_OK while the dispatcher wants more sources; any other result
    // (S_FALSE, or a failure) means it needs no more, and the task stops
    // looking for sources.
    virtual HRESULT NeedMoreSources() = 0;
    virtual HRESULT reserved_10() = 0;  // slot 10
    virtual HRESULT reserved_11() = 0;  // slot 11
    // slot 12: the task's acceleration mode (0 or 1). `flag` is always 1.
    virtual HRESULT SetRunMode(std::uint32_t mode, std::uint32_t flag) = 0;
    virtual HRESULT reserved_13() = 0;  // slot 13
    // slot 14: adds a pipe (its IEmuleDataPipe face) of a resource the
    // dispatcher holds.
    virtual HRESULT AddPipe(IDataPipe* pipe) = 0;
    // slot 15: removes a pipe (see the rules above). The dispatcher
    // un-advises its sinks from the pipe inside the call; it does not close
    // it (the kernel deletes it).
    virtual HRESULT RemovePipe(IDataPipe* pipe) = 0;
    virtual HRESULT reserved_16() = 0;  // slot 16
    virtual HRESULT reserved_17() = 0;  // slot 17
    // slot 18: the number of resources the dispatcher holds.
    virtual HRESULT GetResourceCount(std::uint32_t* count) = 0;
    virtual HRESULT reserved_19() = 0;  // slot 19
    // slot 20: the number of pipes the dispatcher holds.
    virtual HRESULT GetPipeCount(std::uint32_t* count) = 0;
    virtual HRESULT reserved_21() = 0;  // slot 21
    virtual HRESULT reserved_22() = 0;  // slot 22
    virtual HRESULT reserved_23() = 0;  // slot 23
    // slot 24: the file's piece size in bytes (range_dispatcher_piece_size
    // for a download task); the dispatcher prefers finishing a piece.
    virtual HRESULT SetPieceSize(std::uint32_t size) = 0;
    virtual HRESULT reserved_25() = 0;  // slot 25
    // slot 26: ranges found corrupt: they are needed again and the
    // dispatcher fetches them anew (the array is copied before the call
    // returns).
    virtual HRESULT AddErrorRanges(std::uint32_t count, const range_record* first) = 0;
};

// IRangeDispatcher with its reserved slots answering E_NOTIMPL.
using IRangeDispatcher_reserved_stubs = reserved_stubs<IRangeDispatcher, 7, 8, 10, 11, 13, 16, 17, 19, 21, 22, 23, 25>;

// The host service that makes one dispatcher per download task.
struct IRangeDispatcherService : IUnknown {
    // slot 3: registers a task, given its four dispatcher objects (each
    // referenced by the dispatcher), and stores a new dispatcher for it in
    // `dispatcher` (referenced for the caller). E_INVALIDARG when an object
    // or `dispatcher` is null (nothing is stored then).
    virtual HRESULT RegisterTask(IErrorCorrect* error_correct, IPriorityRangesGetter* priority_ranges,
                                 IUndownloadRangesGetter* undownload_ranges, ITaskInfoForDispatcher* task_info,
                                 IRangeDispatcher** dispatcher) = 0;
    // slot 4: ends a registration made by RegisterTask: the dispatcher drops
    // every resource, pipe and dispatcher object of the task (references
    // released, pipes un-advised, none of them called otherwise) before the
    // call returns, and calls nothing of the task afterwards; further calls
    // on it do nothing. The caller still releases its own reference. Only
    // for dispatchers made by RegisterTask: a sub task never unregisters the
    // dispatcher it was given.
    virtual HRESULT UnregisterTask(IRangeDispatcher* dispatcher) = 0;
};

// The face of a range dispatcher that it hands to the sub-task factories
// (sub_task_factory.h) through QueryInterface. It has no operations of its
// own.
struct IHostSubTaskSource : IUnknown {};
