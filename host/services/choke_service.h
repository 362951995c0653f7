// host_choke_service: the stand-in host's choke service (IChokeService). The
// kernel registers one choke pipe per eMule peer that asked to download from
// us; the service gives a fixed number of upload slots to those pipes and
// unchokes the holders, which then send the peers the data they request.
//
// How it decides:
// - Everything happens in decision turns on the loop thread: one every
//   `turn_ms` while pipes are registered, and one more on the turn after each
//   AddPipe and RemovePipe. Neither call touches a pipe: a pipe registered
//   now is unchoked on a later turn at the earliest, so the kernel's queue
//   rank reaches the peer before the accept.
// - Waiting pipes get free slots in the order they joined the queue (their
//   registration, or the moment they last gave a slot up).
// - On every turn the service reads each registered pipe: a slot holder's
//   upload bytes and pending request bytes (either moving counts as
//   activity), and a waiting pipe's choke state. A waiting pipe that is
//   already unchoked keeps going when a slot is free (it takes the slot),
//   and is choked otherwise.
// - While pipes wait, a holder gives its slot up (it is choked and queued
//   again at the back) after `idle_ms` without activity, or after holding
//   the slot for `slot_time_ms`; the slot goes to the next waiting pipe on
//   the same turn. Nobody waiting: holders keep their slots.
// - RemovePipe releases the service's reference before it returns, also
//   from inside a pipe's own call on a turn, and the service never calls that
//   pipe again. The queue length is the number of registered pipes that do
//   not hold a slot.
//
// Every IChokeService operation is called on the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "host/host_settings.h"
#include "host/services/asyn_io_service.h"
#include "platform/host_api/choke_service.h"

class value_store;

struct choke_service_options {
    // Pipes unchoked at once (the setting host.upload_slots).
    std::uint32_t upload_slots = static_cast<std::uint32_t>(host_key_of(host_setting_id::upload_slots).number);
    // The period of the decision turn in ms.
    std::uint32_t turn_ms = 1000;
    // A holder without activity this long gives way to a waiting pipe.
    std::uint32_t idle_ms = 60000;
    // A holder gives way to a waiting pipe after holding its slot this long.
    std::uint32_t slot_time_ms = 600000;
};

// The options from the host's settings: host.upload_slots when it is in the
// range of its table entry; else its default (4) while an upload budget
// holds the sum of all uploads (host.max_upload_rate above 0, and the
// kernel's emule.upload_limit not stored off, so that its sends go through
// the upload scheduler); without a budget only the machine bounds the
// uploads, and the slots follow it: one per hardware thread, from 4 to 16,
// so that as many peers are served side by side as there are cores to
// compress for them. The rest are the defaults.
choke_service_options read_choke_service_options(const value_store& settings,
                                                 unsigned hardware_threads = std::thread::hardware_concurrency());

namespace kp_host_io {
class choke_service_core;
}

class host_choke_service {
public:
    // `io` must outlive this object.
    explicit host_choke_service(host_io_service& io, choke_service_options options = {});
    // Releases every registered pipe without calling it and makes the COM
    // face refuse every call (E_UNEXPECTED). On the loop thread, or while no
    // thread runs the loop.
    ~host_choke_service();

    host_choke_service(const host_choke_service&) = delete;
    host_choke_service& operator=(const host_choke_service&) = delete;

    // The COM face, not referenced: AddRef it to keep it.
    IChokeService* service();

    std::size_t registered_pipes() const;
    // Pipes that hold an upload slot.
    std::size_t slot_holders() const;

private:
    std::shared_ptr<kp_host_io::choke_service_core> _core;
    IChokeService* _service;  // the COM face; one reference held
};
