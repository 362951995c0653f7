// host_upload_scheduler: the stand-in host's send scheduler (IUploadManager).
// When the kernel's `upload_limit` is on, a peer connection hands each
// prepared send operation to it, and it sends it on the connection's socket
// when the connection's pace allows.
//
// How it works:
// - Each socket has its own queue; its sends start one at a time in the
//   order queued. A send goes as one IAsynIoDevice::Send of the operation's
//   whole window when its pace allows that at once; a longer file-data send
//   goes in pieces (below). Either way its completion goes once to the
//   operation's own sink, as for any send, whole or with an error.
// - Pacing: each socket has a token bucket on the drivable clock that fills
//   at the rate the kernel gives with its sends (the last one counts; -1 or 0
//   is no limit) and holds at most `burst_ms` of that rate. A file-data send
//   starts when the bucket holds its length, or, for a send longer than the
//   bucket, when the bucket is full; the bucket may then run into debt, which
//   the next sends wait out.
// - Pieces: a file-data send longer than its piece size (the bucket's size,
//   but at least one second of the rate up to 1 KiB; the smaller of the
//   socket's and the budget's) goes in pieces of that size, each paced
//   as a send of its own. The stream is the same on the wire. The pieces go
//   through an operation of the scheduler's own, whose completions the
//   kernel never sees; the kernel's operation stays pending (its window
//   fixed) until the last piece ends, then completes on a later turn with
//   its whole length, or with the error of a failed piece and the bytes
//   sent until then. Nothing else goes on the socket in between. So a
//   socket holds its rate over a few seconds even when the rate is far
//   below the packet size.
// - A control send (file-data flag 0) starts as soon as its socket has no
//   send in flight or partly out; it is never cut, and its bytes are charged
//   to the bucket all the same.
// - The host's upload budget (`max_upload_rate`, over every socket) is a
//   second bucket of the same kind that file-data sends and pieces also wait
//   for. When it holds a send back, later file-data sends of other sockets
//   wait behind it, so the budget goes to the sockets in the order their
//   sends were queued.
// - A send that the socket refuses to start (it was closed meanwhile) still
//   completes, with the socket's error or 995, on a later turn.
// - Withdraw takes back a send that has not started; ForgetSocket drops the
//   socket's sends that have not started and its pacing, and releases it.
//   Both act before they return; nothing they drop is ever sent or
//   completed. A send in flight goes on and completes as usual; so does a
//   send partly out (Withdraw answers S_FALSE), so that the peer never gets
//   a cut packet: after ForgetSocket its rest goes at once, without pacing.
//   Close of a partly sent operation stops its pieces (no completion), as
//   Close cancels a send in flight.
// - Destroying the scheduler ends a send partly out with 995 and the bytes
//   sent so far, on a later turn.
// - The scheduler keeps a reference to each queued operation until its send
//   ends or is dropped, and to each socket it has seen until ForgetSocket
//   (so the socket's pacing stays tied to that one object).
//
// Every IUploadManager operation is called on the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/host_settings.h"
#include "host/services/asyn_io_service.h"
#include "platform/host_api/upload_manager.h"

class value_store;

struct upload_scheduler_options {
    // The host's upload budget over all sockets in bytes per second; 0 means
    // none (the setting host.max_upload_rate).
    std::uint32_t max_upload_rate = static_cast<std::uint32_t>(host_key_of(host_setting_id::max_upload_rate).number);
    // How much of its rate a socket (and the budget) may send at once after
    // a pause, in ms of that rate.
    std::uint32_t burst_ms = 250;
};

// The options from the host's settings: host.max_upload_rate when it is in
// the range of its table entry (0 to 2147483647), else its default (0).
upload_scheduler_options read_upload_scheduler_options(const value_store& settings);

namespace kp_host_io {
class upload_scheduler_core;
}

class host_upload_scheduler {
public:
    // `io` must outlive this object.
    explicit host_upload_scheduler(host_io_service& io, upload_scheduler_options options = {});
    // Drops every send that has not started (no completion), ends a send
    // partly out with 995, releases every operation and socket, and makes
    // the COM face refuse every call (E_UNEXPECTED). On the loop thread, or
    // while no thread runs the loop.
    ~host_upload_scheduler();

    host_upload_scheduler(const host_upload_scheduler&) = delete;
    host_upload_scheduler& operator=(const host_upload_scheduler&) = delete;

    // The COM face, not referenced: AddRef it to keep it.
    IUploadManager* service();

    // Sends taken and not started yet, over all sockets.
    std::size_t queued_sends() const;
    // Sockets the scheduler holds (seen and not forgotten).
    std::size_t known_sockets() const;

private:
    std::shared_ptr<kp_host_io::upload_scheduler_core> _core;
    IUploadManager* _service;  // the COM face; one reference held
};
