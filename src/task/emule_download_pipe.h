// emule_download_pipe: the download side of one eMule peer, the data_pipe
// through which the host's range dispatcher drives it.
//
// The dispatcher opens the pipe (which connects the peer) and assigns it
// ranges; the pipe keeps them apart:
// - assigned: the dispatcher's current assignment;
// - to-request: assigned, not yet requested and not yet received;
// - requested: asked of the peer and not yet received;
// - received: everything received since the pipe was made.
// It asks the peer for at most three blocks of at most 61440 bytes at a
// time, one more block for each block that arrives. Ranges it has received
// already are never requested again: they are announced to the task as
// received on a later turn (emule_p2p_listener::on_ranges_notice).
//
// The pipe reaches its peer only through download_pipe_peer, so that it can
// be driven without a network; the peer record's own link is made by
// make_download_pipe. Coordinates: the peer's file lies at the window
// offset inside the host's file; every range the host sees is moved by it.
//
// Kernel thread only; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/range.h"
#include "runtime/range_queue.h"
#include "runtime/speed_calculator.h"
#include "task/data_pipe.h"

class emule_peer;
class thread_delegate_call;
struct ITrafficCounter;

// What a download pipe needs of its peer. Every answer is neutral (0, false,
// null) when the peer has no task.
class download_pipe_peer {
public:
    virtual ~download_pipe_peer() = default;

    // The peer is attached to a task.
    virtual bool has_task() = 0;
    // The size of the task's file; 0 while it is not known.
    virtual std::uint64_t get_file_size() = 0;
    // The offset of the task's file inside the host's file.
    virtual std::uint64_t get_window_offset() = 0;
    virtual std::uint32_t get_client_id() = 0;
    // Where the peer came from (3 and 7: a connection the peer opened).
    virtual std::uint32_t get_source_type() = 0;
    virtual void set_state(std::uint32_t state) = 0;
    // Starts (or reuses) the connection to the peer.
    virtual void connect() = 0;
    virtual bool is_connected() = 0;
    // One part request of three (start, length) slots, empty ones zero.
    virtual void send_request_parts(const range& first, const range& second, const range& third) = 0;
    virtual void send_cancel_transfer() = 0;
    // True while the peer has not yet accepted our upload request.
    virtual bool is_waiting_for_upload() = 0;
    // The peer's IResource, not referenced for the caller; may be null.
    virtual IResource* get_resource_object() = 0;
    // Adds received bytes to the task's counters (local network or not).
    virtual void add_downloaded_bytes(std::uint32_t length) = 0;
    // Raises on_ranges_notice on the task's event publisher.
    virtual void raise_ranges_notice(std::uint64_t start, std::uint32_t length) = 0;
};

class emule_download_pipe : public data_pipe {
public:
    // The most blocks one part request carries.
    static constexpr int max_blocks_per_request = 3;
    // A peer with a client id below this has a low id.
    static constexpr std::uint32_t low_id_limit = 0x1000000;
    // The part size of a peer's part status.
    static constexpr std::uint64_t part_size = 9728000;

    // Over a peer record (not owned; it owns the pipe).
    explicit emule_download_pipe(emule_peer* peer);
    // Over any peer link (not owned; it must outlive the pipe).
    explicit emule_download_pipe(download_pipe_peer* link);
    // Drops posted announcements and releases the traffic counter.
    ~emule_download_pipe() override;

    // data_pipe
    bool query_flag_5() override { return true; }
    void get_peer_ranges(IRangesSetter* setter) override;
    void get_assigned_ranges(IRangesSetter* setter) override;
    void get_requested_ranges(IRangesSetter* setter) override;
    bool query_flag_11() override { return true; }
    std::uint64_t get_max_value() override { return ~std::uint64_t{0}; }
    bool query_flag_6() override { return false; }
    void open() override { open_connection(true); }
    void close() override;
    // Takes a new assignment in host file coordinates.
    void assign_ranges(const range_queue& ranges) override;
    std::uint32_t get_block_size() override { return data_pipe_block_size; }
    std::uint32_t get_dispatch_unit() override { return _dispatch_unit; }
    void set_dispatch_unit(std::uint32_t unit) override { _dispatch_unit = unit; }
    IResource* get_resource() override;
    bool is_low_id() override;

    // Opens the pipe: connects the peer; `by_host` also puts a peer that
    // connected to us into state 2. Nothing when open already.
    void open_connection(bool by_host);
    bool is_opened() const { return _opened; }
    bool has_been_opened() const { return _has_been_opened; }

    // The peer's part status, decoded: true for a complete part. Empty means
    // the whole file. Parts at or past the end of the file are ignored.
    void set_peer_parts(const std::vector<bool>& parts);
    // The peer ranges become `ranges` (what an earlier connection of the
    // same client reported), cut at the file size.
    void set_peer_ranges(const range_queue& ranges);

    // [start, start + length) of the peer's file arrived and was written.
    void on_data_received(std::uint64_t start, std::uint32_t length);
    // r was found corrupt: it counts as not received, so that a later
    // assignment of it is requested anew instead of announced.
    void forget_received(const range& r) { _received.remove_range(r); }
    // Asks the peer for up to n (1 to 3) blocks of to-request.
    void send_requests(int n);
    // The peer has been silent: one more block, or the first outstanding
    // range again.
    void rerequest();
    // No more part requests until the next open.
    void stop_requests() { _requests_stopped = true; }
    bool are_requests_stopped() const { return _requests_stopped; }

    // Bytes per second over the last 40 seconds.
    std::uint64_t get_speed() { return _speed.get_speed(); }
    // Share of the file the peer has, 0 to 100; 0 without a file size.
    std::uint32_t get_peer_percent();
    std::uint32_t get_bytes_received() const { return _bytes_received; }
    std::uint64_t get_received_since_open() const { return _bytes_received; }

    std::uint64_t get_window_offset() const { return _window_offset; }
    void set_window_offset(std::uint64_t offset) { _window_offset = offset; }

    // The IEmuleDataPipe face, referenced for the caller.
    IEmuleDataPipe* query_data_pipe();

    // The queues, in the peer's file coordinates.
    const range_queue& get_peer_ranges() const { return _peer_ranges; }
    const range_queue& get_assigned_ranges() const { return _assigned; }
    const range_queue& get_requested_ranges() const { return _requested; }
    const range_queue& get_to_request_ranges() const { return _to_request; }
    const range_queue& get_received_ranges() const { return _received; }

    // The peer record, null for a pipe over another link.
    emule_peer* get_peer() const { return _peer_record; }
    // The peer goes while the host may still hold the pipe: from now on the
    // pipe answers as for a peer without a task, sends nothing and drops
    // its posted announcements. The peer calls it before its last release.
    void forget_peer();

private:
    // The posted announcement of ranges received already.
    void request_ranges(range_queue ranges);
    // The first block of to-request, moved to requested; empty when none.
    range next_block();
    void count_traffic(std::uint32_t length);
    // `source` in host coordinates, in `out` when the offset is not zero.
    const range_queue& for_host(const range_queue& source, range_queue& out) const;

    std::unique_ptr<download_pipe_peer> _own_link_ptr;
    download_pipe_peer* _peer;
    emule_peer* _peer_record = nullptr;

    range_queue _peer_ranges;
    range_queue _to_request;
    range_queue _assigned;
    range_queue _requested;
    range_queue _received;
    std::uint32_t _bytes_received = 0;
    speed_calculator _speed{40, 1000};
    std::uint32_t _dispatch_unit = data_pipe_initial_dispatch_unit;
    bool _opened = false;
    bool _requests_stopped = false;
    bool _has_been_opened = false;
    ITrafficCounter* _traffic_counter_ptr = nullptr;
    bool _traffic_counter_asked = false;
    std::uint64_t _window_offset = 0;
    range_queue _peer_ranges_out;
    range_queue _assigned_out;
    range_queue _requested_out;
    thread_delegate_call* _delegate_ptr = nullptr;
};
