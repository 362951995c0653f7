// The choke service: the host service that decides which eMule peers may
// download from us, and the choke pipe through which it sees and drives one
// peer's upload.
//
// The kernel registers one IChokePipe per peer that asked for data; the
// service reads the pipe's figures (speeds, byte counts, waiting state) and
// chokes or unchokes it. An unchoked pipe sends the peer's requested data.
//
// Rules shared by every operation here:
// - Every call runs on the kernel thread, in both directions; nothing takes
//   a lock.
// - The service never calls a pipe from inside AddPipe or RemovePipe: its
//   choke decisions reach the pipes on later turns. So a registration never
//   re-enters the kernel.
// - The service holds a reference on each registered pipe. RemovePipe drops
//   it before it returns, and the service never calls that pipe again.
// - Results are 0 unless stated. An "answer" is S_OK (0) for true and
//   S_FALSE (1) for false.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/host_api/reserved_stubs.h"

struct IStringSetter;

inline constexpr IID IID_IChokeService = "{4DFF6FE2-DCA9-4FEB-B574-CE11F3E689D2}"_guid;
inline constexpr IID IID_IChokePipe = "{CAEAFC5C-07DB-4972-9A02-EDF84DE75DB1}"_guid;

// The upload side of one peer as the choke service sees it. Times are system
// ticks in ms; speeds and rates are bytes per second.
struct IChokePipe : IUnknown {
    // slot 3: the peer may no longer download (a peer with full priority
    // goes on at the choking speed limit).
    virtual HRESULT Choke() = 0;
    // slot 4: the peer may download (the pipe connects the peer when it is
    // not connected).
    virtual HRESULT Unchoke() = 0;
    // slot 5: the tick of the last choke or unchoke; the current tick when
    // there was none.
    virtual HRESULT GetChokeChangeTime(std::uint32_t* tick) = 0;
    // slot 6: writes 0.
    virtual HRESULT QueryValue6(std::uint32_t* value) = 0;
    // slot 7: writes 300.
    virtual HRESULT QueryValue7(std::uint32_t* value) = 0;
    // slot 8: answer: the peer is on the local network.
    virtual HRESULT IsLocalNetworkPeer() = 0;
    // slot 9: writes 2.
    virtual HRESULT QueryValue9(std::uint32_t* value) = 0;
    // slot 10: the peer's url ("emule://" + dotted IPv4 + ":" + port); a
    // pipe without a peer gives "emule://0.0.0.0:" and a number that differs
    // on every call.
    virtual HRESULT GetPeerUrl(IStringSetter* setter) = 0;
    // slot 11: the upload priority from the settings (default 0).
    virtual HRESULT GetUploadPriority(std::uint32_t* priority) = 0;
    // slot 12: the kind of the file the peer asks for (1 for a complete,
    // shared file; 10 when the peer has no task).
    virtual HRESULT GetFileKind(std::uint32_t* kind) = 0;
    // slot 13: answer: we asked this peer to upload to us.
    virtual HRESULT IsDownloadRequested() = 0;
    // slot 14: answer: the pipe is registered here (the peer has not
    // cancelled).
    virtual HRESULT IsQueued() = 0;
    // slot 15: answer: the file the peer asks for is complete here.
    virtual HRESULT IsFileComplete() = 0;
    // slot 16: answers S_FALSE.
    virtual HRESULT QueryFlag16() = 0;
    // slot 17: answer: the peer is privileged (a client of our own family,
    // or one holding the primary anti-leech slot).
    virtual HRESULT IsPrivilegedPeer() = 0;
    // slot 18: answer: the pipe is choked.
    virtual HRESULT IsChoked() = 0;
    // slot 19: answer: we are waiting for the peer to accept our own upload
    // request.
    virtual HRESULT IsWaiting() = 0;
    // slot 20: the bytes assigned to the peer's download pipe (0 without
    // one).
    virtual HRESULT GetAssignedBytes(std::uint64_t* bytes) = 0;
    // slot 21: the bytes of the peer's pending requests.
    virtual HRESULT GetPendingRequestBytes(std::uint64_t* bytes) = 0;
    // slot 22: our download speed from the peer (0 without a download pipe).
    virtual HRESULT GetDownloadSpeed(std::uint32_t* speed) = 0;
    // slot 23: our upload speed to the peer.
    virtual HRESULT GetUploadSpeed(std::uint32_t* speed) = 0;
    // slot 24: bytes received from the peer since its download pipe last
    // opened, per whole second since the waiting mark (the byte count itself
    // under one second).
    virtual HRESULT GetDownloadRateSinceWaiting(std::uint32_t* rate) = 0;
    // slot 25: bytes uploaded since the last choke, per whole second since
    // the last choke or unchoke (the byte count itself under one second).
    virtual HRESULT GetUploadRateSinceChokeChange(std::uint32_t* rate) = 0;
    // slot 26: bytes received from the peer since its download pipe last
    // opened (0 without one).
    virtual HRESULT GetDownloadBytes(std::uint64_t* bytes) = 0;
    // slot 27: bytes uploaded to the peer in total.
    virtual HRESULT GetUploadBytes(std::uint64_t* bytes) = 0;
    // slot 28: writes all ones.
    virtual HRESULT QueryValue28(std::uint32_t* value) = 0;
};

struct IChokeService : IUnknown {
    // slot 3: registers a pipe (referenced by the service). `first` is not 0
    // on the pipe's first registration. The service reads the pipe's state
    // (IsChoked) and unchokes or chokes it on later turns.
    virtual HRESULT AddPipe(IChokePipe* pipe, std::int32_t first) = 0;
    // slot 4: removes a pipe (see the rules above); a pipe that is not
    // registered is ignored.
    virtual HRESULT RemovePipe(IChokePipe* pipe) = 0;
    virtual HRESULT reserved_5() = 0;  // slot 5
    virtual HRESULT reserved_6() = 0;  // slot 6
    // slot 7: the number of pipes waiting for an upload slot (sent to the
    // peer as its queue rank).
    virtual HRESULT GetQueueLength(std::uint32_t* length) = 0;
};

// IChokeService with its reserved slots answering E_NOTIMPL.
using IChokeService_reserved_stubs = reserved_stubs<IChokeService, 5, 6>;
