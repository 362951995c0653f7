// IResource: a download source as the host's range dispatcher sees it.
//
// The kernel gives every eMule peer of a task this face (its CResource) and
// hands it to the task's range dispatcher (range_dispatcher.h), which asks
// the resource for its pipe, its address and url, its time-out, and marks
// resources it wants dropped.
//
// Rules shared by every operation here:
// - Every call runs on the kernel thread; nothing takes a lock.
// - Results are 0 unless stated. An "answer" is S_OK (0) for true and
//   S_FALSE (1) for false.
// - Strings come out through the caller's IStringSetter (slot 3), once,
//   before the call returns; an empty text is passed as length 0.
// - Several slots give fixed values whose meaning belongs to the host (they
//   are named by their slot); an eMule peer answers them as stated.
#pragma once

#include <cstdint>

#include "platform/com/com.h"

struct IDataPipe;
struct IStringSetter;

inline constexpr IID IID_IResource = "{26D5D7B8-A363-423F-A488-B0FC3ED17781}"_guid;

// The values of IResource::GetKind.
inline constexpr std::uint32_t resource_kind_high_id = 0;
inline constexpr std::uint32_t resource_kind_local_network = 1;
inline constexpr std::uint32_t resource_kind_low_id = 2;

// The time-outs of IResource::GetTimeout: a peer that is waiting in the
// remote queue or transferring, and any other peer.
inline constexpr std::uint32_t resource_timeout_active_ms = 660000;
inline constexpr std::uint32_t resource_timeout_idle_ms = 60000;

struct IResource : IUnknown {
    // slot 3: the resource's download pipe, referenced for the caller (who
    // releases it). The pipe is made on the first call; later calls store
    // null (the pipe of a peer that already has one reaches the dispatcher
    // through IRangeDispatcher::AddPipe instead).
    virtual HRESULT GetDataPipe(IDataPipe** pipe) = 0;
    // slot 4: the dispatcher is done with this resource's pipe: the resource
    // forgets it (and closes the peer's connection when nothing else uses
    // it). A pipe that is not the resource's own is ignored.
    virtual HRESULT CloseDataPipe(IDataPipe* pipe) = 0;
    // slot 5: an eMule peer writes 1.
    virtual HRESULT QueryValue5(std::uint32_t* value) = 0;
    // slot 6: an eMule peer writes 400.
    virtual HRESULT QueryValue6(std::uint32_t* value) = 0;
    // slot 7: resource_kind_local_network for a peer on the local network,
    // else resource_kind_low_id for a low id, else resource_kind_high_id.
    virtual HRESULT GetKind(std::uint32_t* kind) = 0;
    // slot 8: the dotted IPv4 address.
    virtual HRESULT GetAddressText(IStringSetter* setter) = 0;
    // slot 9: the url ("emule://" + dotted IPv4 + ":" + TCP port), fixed
    // once made.
    virtual HRESULT GetUrl(IStringSetter* setter) = 0;
    // slot 10: an eMule peer answers S_FALSE.
    virtual HRESULT QueryFlag10() = 0;
    // slot 11: an eMule peer answers S_FALSE.
    virtual HRESULT QueryFlag11() = 0;
    // slot 12: an eMule peer writes -1.
    virtual HRESULT QueryValue12(std::int32_t* value) = 0;
    // slot 13: an eMule peer writes -1.
    virtual HRESULT QueryValue13(std::int32_t* value) = 0;
    // slot 14: how long the dispatcher waits for the resource, in ms.
    virtual HRESULT GetTimeout(std::uint32_t* timeout_ms) = 0;
    // slot 15: an eMule peer writes -1.
    virtual HRESULT QueryValue15(std::int32_t* value) = 0;
    // slot 16: marks the resource: the task drops a marked peer on its next
    // upkeep turn.
    virtual HRESULT Mark() = 0;
    // slot 17: answer: the resource is marked.
    virtual HRESULT IsMarked() = 0;
    // slot 18: an eMule peer answers S_FALSE.
    virtual HRESULT QueryFlag18() = 0;
    // slot 19: increments the resource's sequence counter and writes the new
    // value.
    virtual HRESULT NextSequence(std::uint32_t* sequence) = 0;
    // slot 20: an eMule peer writes 0 to both.
    virtual HRESULT QueryValues20(std::uint64_t* first, std::uint64_t* second) = 0;
};
