// The data pipe: how the host's range dispatcher drives one download source.
//
// The kernel makes one pipe per eMule peer of a task and hands its
// IEmuleDataPipe face to the task's range dispatcher (range_dispatcher.h).
// The dispatcher opens and closes the pipe, assigns it byte ranges and reads
// back what the peer has, what is assigned and what is requested; the pipe
// turns its assignment into eMule part requests and tells the advised
// IDataPipeEvents sinks what happens on it.
//
// Rules shared by every operation here:
// - Every call runs on the kernel thread, in both directions; nothing takes
//   a lock.
// - Results are 0 unless stated. An "answer" is S_OK (0) for true and
//   S_FALSE (1) for false.
// - Ranges are in host file coordinates: a pipe of a sub task whose eMule
//   file lies at an offset inside the host's file moves them by that offset
//   both ways. Range arrays follow range_record.h.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/host_api/range_record.h"

struct IRangesSetter;
struct IResource;

inline constexpr IID IID_IDataPipe = "{562B04F0-E564-4840-8F75-9ED2E8BB4825}"_guid;
inline constexpr IID IID_IEmuleDataPipe = "{9D5AB1BB-780D-4596-BFC9-7DCD4CB146FE}"_guid;

// The block size of an eMule pipe (GetBlockSize) and the dispatch unit a new
// pipe starts with (GetDispatchUnit).
inline constexpr std::uint32_t data_pipe_block_size = 61440;
inline constexpr std::uint32_t data_pipe_initial_dispatch_unit = 184320;

// A host sink of one pipe, advised with IDataPipe::Advise. The pipe holds no
// reference on it: the host un-advises it before releasing it. No IID: the
// kernel never queries it. Results are ignored.
//
// Slot layout chosen here: the pipe itself raises 3, 4, 11 and 12; the
// task's download logic raises 5 to 8, 10 and 13 on the sinks of an open
// pipe as the peer's conversation goes on. Slot 9 is never called.
struct IDataPipeEvents : IUnknown {
    // slot 3: the pipe opened. Raised inside IDataPipe::Open, before it
    // returns.
    virtual HRESULT OnOpened() = 0;
    // slot 4: the pipe closed. Raised inside IDataPipe::Close (or when the
    // kernel closes the pipe of a peer it drops), before that call returns.
    virtual HRESULT OnClosed() = 0;
    // slot 5: a connection to the peer is being made.
    virtual HRESULT OnConnecting() = 0;
    // slot 6: the connection to the peer is up.
    virtual HRESULT OnConnected() = 0;
    // slot 7: follows OnConnected once the connection is ready for the
    // conversation.
    virtual HRESULT OnConnectionReady() = 0;
    // slot 8: the peer accepted our upload request: it sends data from now
    // on (OnRangesWanted follows).
    virtual HRESULT OnTransferAccepted() = 0;
    // slot 9: never called.
    virtual HRESULT reserved_9() = 0;
    // slot 10: the connection to the peer closed. `reason` is 0.
    virtual HRESULT OnConnectionClosed(std::uint32_t reason) = 0;
    // slot 11: [start, start + length) arrived from the peer and was written.
    virtual HRESULT OnDataReceived(std::uint64_t start, std::uint64_t length) = 0;
    // slot 12: [start, start + length) was sent to the peer (by the peer's
    // upload side).
    virtual HRESULT OnDataSent(std::uint64_t start, std::uint64_t length) = 0;
    // slot 13: the pipe has at most one block still assigned (or the peer has
    // just become ready): the dispatcher may assign more ranges now.
    virtual HRESULT OnRangesWanted() = 0;
};

// The generic pipe face. The kernel's pipe answers IDataPipe, IEmuleDataPipe
// and IUnknown with one face.
struct IDataPipe : IUnknown {
    // slot 3: adds a sink (no reference held); E_FAIL when it is listed
    // already.
    virtual HRESULT Advise(IDataPipeEvents* sink) = 0;
    // slot 4: removes the first equal entry, if any; after the call the pipe
    // calls it no more. 0 in every case.
    virtual HRESULT Unadvise(IDataPipeEvents* sink) = 0;
    // slot 5: answers S_OK.
    virtual HRESULT QueryFlag5() = 0;
    // slot 6: answers S_FALSE.
    virtual HRESULT QueryFlag6() = 0;
    // slot 7: the ranges the peer has (empty while the peer has not yet
    // accepted our upload request).
    virtual HRESULT GetPeerRanges(IRangesSetter* setter) = 0;
    // slot 8: the ranges currently assigned to the pipe.
    virtual HRESULT GetAssignedRanges(IRangesSetter* setter) = 0;
    // slot 9: the ranges requested from the peer and not yet received.
    virtual HRESULT GetRequestedRanges(IRangesSetter* setter) = 0;
    // slot 10: replaces the assignment with this range array (copied before
    // the call returns). Ranges dropped from the assignment are forgotten
    // without a cancel to the peer; ranges the pipe has received already are
    // not requested again but reported as delivered on a later turn.
    virtual HRESULT AssignRanges(std::uint32_t count, const range_record* first) = 0;
    // slot 11: answers S_OK.
    virtual HRESULT QueryFlag11() = 0;
    // slot 12: writes all ones.
    virtual HRESULT GetMaxValue(std::uint64_t* value) = 0;
    // slot 13: opens the pipe and starts the connection to the peer (an
    // open connection is reused).
    // The pipe is open when the call returns: OnOpened, and OnConnecting when
    // a connection is started, are raised inside the call. The connection's
    // later progress (OnConnected, OnConnectionReady, ...) and the peer's
    // data reach the sinks on later turns, never inside this call. Opening an
    // open pipe does nothing. Cancellation: Close.
    virtual HRESULT Open() = 0;
    // slot 14: closes the pipe: the assignment and the outstanding requests
    // are dropped and OnClosed is raised inside the call. After it returns,
    // no further data of the closed opening is reported. Closing a closed
    // pipe does nothing. A closed pipe may be opened again.
    virtual HRESULT Close() = 0;
    // slot 15: writes data_pipe_block_size (61440).
    virtual HRESULT GetBlockSize(std::uint32_t* size) = 0;
    // slot 16: the dispatch unit (184320 until the host sets another).
    virtual HRESULT GetDispatchUnit(std::uint32_t* unit) = 0;
    // slot 17: stores the dispatch unit; only the host reads it.
    virtual HRESULT SetDispatchUnit(std::uint32_t unit) = 0;
    // slot 18: the pipe's resource (IResource, referenced for the caller).
    virtual HRESULT GetResource(IResource** resource) = 0;
    // slot 19: writes 1 when the peer has a low id (client id below
    // 0x1000000), else 0.
    virtual HRESULT IsLowId(std::uint32_t* low_id) = 0;
    // slot 20: returns 1.
    virtual HRESULT QueryValue20() = 0;
};

// The eMule pipe: the same face as IDataPipe under its own id, so that the
// dispatcher can tell an eMule pipe by querying for it.
struct IEmuleDataPipe : IDataPipe {};
