// The stand-in host's range dispatcher: IRangeDispatcherService and the
// per-task IRangeDispatcher (platform/host_api/range_dispatcher.h).
//
// Two layers:
// - range_assigner, the assignment rules of one round as a plain class over
//   range lists: which bytes a pipe fetches next;
// - the COM objects made by create_range_dispatcher_service, which hold the
//   task's resources, pipes and dispatcher objects, learn what is needed,
//   what each peer has and what was corrupt, and run the rules on turns of
//   the kernel thread of their own (a posted message, or the periodic tick).
//
// What a dispatcher does on its turns:
// - asks each resource added with AddResource(s) for its pipe, once, and
//   finds the resource of each pipe added with AddPipe (IDataPipe::
//   GetResource); a pipe is driven once its resource is known, and is then
//   advised and opened;
// - gives every open pipe whose assignment is down to its refill level
//   (range_dispatcher_settings::refill_level, four units by default) more
//   units of needed bytes that its peer has, until it holds more than the
//   level, so that a fast peer has its next units asked for long before it
//   has sent the last one;
// - closes an open pipe that has shown no activity for its resource's
//   time-out (IResource::GetTimeout) and opens it again
//   reopen_delay_ms later;
// - marks the resource of a pipe whose peer has none of the bytes we need
//   (IResource::Mark), closes that pipe and never opens it again;
// - closes the pipe of a peer whose needed bytes are all barred to it (see
//   below), keeps the peer, and opens the pipe again (without the reopen
//   delay) once ranges free up: a range reported corrupt, an assignment let
//   go of (a pipe closed, its connection closed, a pipe removed), a blame
//   lifted;
// - asks IErrorCorrect::IsResourceClear, for every range reported corrupt
//   (AddErrorRanges), which pipes delivered it, and never gives that range
//   to those pipes again (it is barred to them); the range is needed again
//   and goes to another. A needed range barred to every pipe whose peer has
//   it, two or more of them, was blamed on more than one peer: its bars are
//   lifted. A range blamed on one peer alone waits for another peer;
// - fetches a range reported corrupt again through one pipe at a time,
//   first one that did not deliver into it, so that when it comes corrupt
//   again exactly one resource delivered it and the kernel blames that one;
// - frees the assignment of a pipe whose connection closed
//   (OnConnectionClosed) at once, and gives that pipe no work until its
//   peer transfers again (OnTransferAccepted, OnRangesWanted or data).
//
// Activity of a pipe: its opening, and the events OnConnecting,
// OnConnected, OnConnectionReady, OnTransferAccepted, OnRangesWanted and
// OnDataReceived. Data for bytes that are not assigned to the pipe is taken
// as any other (it is the kernel's to count); those bytes are taken out of
// the assignment of the pipe that had them.
//
// Threads: everything runs on the kernel thread (the loop thread of the
// asynchronous I/O service the dispatchers are made over); nothing locks.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "host/services/range_list.h"
#include "platform/host_api/asyn_io_service.h"
#include "platform/host_api/data_pipe.h"
#include "platform/host_api/range_dispatcher.h"

namespace kp_host_dispatch {

using kp_host_io::range_list;

// The dispatch unit: the most bytes a pipe is given at once, and the grid
// they are cut along: each part is cut from its own start into units of this
// size, the last unit of a part (and of the file) shorter. It is the pipe's
// initial dispatch unit and the AICH block, so one unit is what one part
// request of three blocks fetches, and a corrupt AICH block is one unit.
inline constexpr std::uint32_t range_dispatch_unit = 184320;
static_assert(range_dispatch_unit == data_pipe_initial_dispatch_unit);
static_assert(range_dispatch_unit == 3 * data_pipe_block_size);

// The shape of the file that one round plans over. A part size or unit size
// of 0 means the default; a part size below the unit counts as the unit.
struct dispatch_geometry {
    std::uint64_t file_size = 0;
    std::uint64_t part_size = range_dispatcher_piece_size;
    std::uint64_t unit_size = range_dispatch_unit;
};

// One assignment round. Made over the bytes still needed and the bytes to
// fetch first; then every pipe's current assignment is reserved, and pipes
// that want more take one unit each, in turn:
// - a unit is only free bytes: needed (below the file size) and not reserved
//   or taken by another pipe, so the assignments stay disjoint;
// - only bytes the pipe's peer has, and none it is barred from (the ranges
//   it delivered corrupt);
// - all of it inside one cell of the unit grid;
// - priority bytes first (the lowest such cell); else a cell of a started
//   part (one with bytes already downloaded, reserved or taken), the part
//   with the fewest free bytes left first, then the lowest; else the lowest
//   cell of the lowest part.
class range_assigner {
public:
    range_assigner(const dispatch_geometry& geometry, const range_list& needed, const range_list& priority);

    // Takes an assignment that a pipe holds out of the free bytes.
    void reserve(const range_list& assigned);
    // The next unit for a pipe whose peer has `has`, less `barred`, taken
    // out of the free bytes; empty when the pipe can take nothing.
    range_list take_unit(const range_list& has, const range_list& barred);
    // True when the peer has some needed byte that it is not barred from,
    // free or not: false means the peer is of no use to the task.
    bool has_needed(const range_list& has, const range_list& barred) const;

    const dispatch_geometry& geometry() const { return _geometry; }
    // The cell of the unit grid that holds `offset` (below the file size).
    range_record unit_at(std::uint64_t offset) const;

private:
    // The free bytes inside [start, end).
    range_list free_within(std::uint64_t start, std::uint64_t end) const;
    // The first byte of `bytes` less `barred` that is free: true and `at`
    // when there is one.
    bool first_free_byte(const range_list& bytes, const range_list& barred, std::uint64_t& at) const;
    // Counts part `index` as started and brings its free bytes up to date.
    void start_part(std::uint64_t index);
    void take(const range_list& bytes);
    std::uint64_t part_end(std::uint64_t index) const;

    dispatch_geometry _geometry;
    range_list _needed;
    // The free bytes: start -> end, no two touching. A map, since every
    // pipe of a round takes some out.
    std::map<std::uint64_t, std::uint64_t> _free;
    range_list _priority_free;
    // The started parts: part index -> free bytes; and those with free
    // bytes in the order they are preferred, (free bytes, part index).
    std::map<std::uint64_t, std::uint64_t> _started;
    std::set<std::pair<std::uint64_t, std::uint64_t>> _started_order;
};

// The tunable times and limits of the dispatchers of one service.
struct range_dispatcher_settings {
    // The period of each dispatcher's tick: idle pipes are closed, closed
    // pipes opened again and waiting pipes given work on every tick, and on
    // turns posted whenever something changes.
    std::uint32_t tick_ms = 1000;
    // How long a pipe closed for idleness (or by the kernel) stays closed
    // before it is opened again. The kernel asks a peer again at most every
    // 600000 ms, so an earlier reopening would wait anyway.
    std::uint32_t reopen_delay_ms = 600000;
    // NeedMoreSources answers S_FALSE once the dispatcher holds this many
    // pipes (the kernel's own limit, dispatch_max_pipes, is 1200 by default).
    std::uint32_t source_limit = 1200;
    // A pipe whose assignment is down to this many bytes is given more
    // units, up to one unit above it: a pipe holds up to five units (about
    // 0.9 MB, three milliseconds of a fast loopback peer), so the requests
    // of a fast peer never run dry while either side is busy for a moment.
    std::uint64_t refill_level = 4 * std::uint64_t{range_dispatch_unit};
};

// A new range-dispatcher service whose dispatchers run their turns on `io`'s
// loop (each keeps a reference to it). E_INVALIDARG when `io` or `out` is
// null.
HRESULT create_range_dispatcher_service(IAsynIoService* io, const range_dispatcher_settings& settings,
                                        IRangeDispatcherService** out);

}  // namespace kp_host_dispatch
