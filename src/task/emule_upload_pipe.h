// emule_upload_pipe: the upload side of one eMule peer. It keeps the peer's
// pending part requests, reads verified data through a complete_data_reader
// in blocks of at most 184320 bytes, sends each block with the peer's
// protocol handler and accounts it. The host's choke service sees it
// through its choke_pipe face and chokes or unchokes it.
//
// The pipe reaches its peer only through upload_peer_link, the union of
// small faces (the task side, the connection, facts about the peer, secure
// identification, the peer's download pipe, senders); the real link is over
// emule_peer, tests give their own.
//
// The peer makes its pipe at construction and deletes it with itself, after
// remove_from_choke_service. Kernel thread only; no locks.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "emule/emule_data_manager/complete_data_reader.h"
#include "runtime/range.h"
#include "runtime/range_queue.h"
#include "runtime/speed_calculator.h"
#include "task/choke_pipe.h"

class emule_data_manager;
class emule_p2p_listener;
class emule_p2p_peer;
class emule_peer;
struct transfer_stat;

// What an upload pipe and the upload logic need from the peer, face by face;
// upload_peer_link is all of them.

// The task side; every answer is null, 0 or false without a task.
class upload_task_side {
public:
    virtual ~upload_task_side() = default;

    // The peer as the protocol events name it.
    virtual emule_p2p_peer* peer() = 0;
    virtual bool has_task() = 0;
    virtual emule_data_manager* data_manager() = 0;
    // The task's event publisher.
    virtual emule_p2p_listener* task_events() = 0;
    virtual transfer_stat* task_counters() = 0;
    // Sub tasks and the placeholder task have no stop event.
    virtual bool task_has_stop_event() = 0;
    // The task file information's upload class (9, or 2 once complete); 20
    // without a task.
    virtual std::uint32_t task_upload_class() = 0;
};

// The connection.
class upload_connection {
public:
    virtual ~upload_connection() = default;

    virtual bool has_socket() = 0;
    virtual bool is_connected() = 0;
    // Bytes wait to go out, or as many blocks as the connection compresses
    // ahead are still being compressed: the next block waits.
    virtual bool has_send_backlog() = 0;
    // Blocks handed over are being compressed: nothing of them is sent yet,
    // so no send completion starts the next block.
    virtual bool has_compressing_blocks() = 0;
    virtual void set_upload_rate(std::int32_t rate) = 0;
    // Peer state 2 and a new connection through the protocol handler.
    virtual void connect() = 0;
};

// Facts about the peer.
class upload_peer_facts {
public:
    virtual ~upload_peer_facts() = default;

    virtual bool has_full_priority() = 0;
    virtual bool has_primary_slot() = 0;
    virtual bool has_transfer_peer_id() = 0;
    virtual bool is_same_lan() = 0;
    // "emule://a.b.c.d:port".
    virtual std::string url() = 0;
    // emule_antidlp's class of the peer (0, 10 or 100).
    virtual int anti_leech_class() = 0;
};

// Secure identification of the peer, as the upload side starts it.
class upload_secure_ident {
public:
    virtual ~upload_secure_ident() = default;

    virtual std::uint32_t secure_ident_version() = 0;
    // The peer's public key from the credits; its length, 0 when unknown.
    virtual std::uint8_t public_key(std::uint8_t* buffer, std::size_t size) = 0;
    virtual void set_secident_challenge(std::uint32_t challenge) = 0;
    // Sends our secure-identification state with the challenge.
    virtual void send_secident_state(std::uint8_t state, std::uint32_t challenge) = 0;
};

// The peer's download pipe; every figure 0 without one.
class upload_download_side {
public:
    virtual ~upload_download_side() = default;

    virtual bool has_download_pipe() = 0;
    virtual std::uint32_t download_peer_percent() = 0;
    virtual std::uint64_t download_assigned_bytes() = 0;
    virtual std::uint32_t download_speed() = 0;
    virtual std::uint64_t download_bytes_since_open() = 0;
    virtual void notify_data_sent(std::uint64_t start, std::uint64_t length) = 0;
};

// Senders of the protocol handler.
class upload_senders {
public:
    virtual ~upload_senders() = default;

    virtual void send_file_data(std::uint64_t start, std::uint32_t length, const std::uint8_t* bytes) = 0;
    // Drops the blocks handed over whose packets have not gone out yet (those
    // being compressed): nothing of them is sent.
    virtual void drop_unsent_data() = 0;
    virtual void send_accept_upload() = 0;
    virtual void send_out_of_part_requests() = 0;
    virtual void send_queue_rank(std::uint32_t rank) = 0;
};

// The whole link of a pipe to its peer: every face.
class upload_peer_link : public upload_task_side,
                         public upload_connection,
                         public upload_peer_facts,
                         public upload_secure_ident,
                         public upload_download_side,
                         public upload_senders {
public:
    ~upload_peer_link() override = default;
};

class emule_upload_pipe : public choke_pipe, private complete_data_read_callback {
public:
    // The largest request a peer may make at once, and the largest block
    // read and sent in one go.
    static constexpr std::uint64_t max_request_bytes = 737280;
    static constexpr std::uint32_t block_bytes = 184320;
    static_assert(max_request_bytes == 0xB4000 && block_bytes == 0x2D000);
    // Error codes raised on the task's publisher.
    static constexpr std::uint32_t error_read_failed = 90004;

    explicit emule_upload_pipe(emule_peer* peer);
    // Over a link owned by the pipe from now on.
    explicit emule_upload_pipe(std::unique_ptr<upload_peer_link> link);
    ~emule_upload_pipe() override;

    upload_peer_link& link() { return *_link_ptr; }

    // Appends a request for r (see the source for when it is dropped) and
    // sends the next block.
    void add_request(const range& r);
    // Starts the next block: its length, 0 when nothing was started.
    std::uint32_t send_next_block();
    // Drops the pending requests and the read in progress.
    void clear_requests();
    // Closes the reader (its data input let go); the pending requests stay.
    void close_reader() { _reader.close(); }
    void set_waiting(bool waiting);
    void set_download_requested(bool requested) { _download_requested = requested; }
    void set_queued(bool queued) { _queued = queued; }
    void set_window_offset(std::uint64_t offset) { _window_offset = offset; }

    void choke();
    void unchoke();

    // Registers the pipe at the host's choke service (with the
    // first-registration flag, cleared then); queued := true.
    void add_to_choke_service();
    // Takes the pipe out of the choke service when it is registered there.
    void remove_from_choke_service();

    bool is_choked() const { return _choked; }
    bool is_waiting() const { return _waiting; }
    bool is_queued() const { return _queued; }
    bool is_download_requested() const { return _download_requested; }
    // No request pending and no block being read.
    bool is_idle() const { return _requests.empty() && !_reader.is_reading(); }
    const std::deque<range>& pending_requests() const { return _requests; }
    // The blocks started in this upload session (since the connection opened
    // or the last out-of-part-requests); add_request takes none of them again.
    const range_queue& sent_ranges() const { return _sent; }
    std::uint32_t get_uploaded_bytes() const { return _uploaded_total; }
    std::uint32_t get_upload_speed();

    // IChokePipe
    HRESULT Choke() override;
    HRESULT Unchoke() override;
    HRESULT GetChokeChangeTime(std::uint32_t* tick) override;
    HRESULT IsLocalNetworkPeer() override;
    HRESULT GetPeerUrl(IStringSetter* setter) override;
    HRESULT GetUploadPriority(std::uint32_t* priority) override;
    HRESULT GetFileKind(std::uint32_t* kind) override;
    HRESULT IsDownloadRequested() override;
    HRESULT IsQueued() override;
    HRESULT IsFileComplete() override;
    HRESULT IsPrivilegedPeer() override;
    HRESULT IsChoked() override;
    HRESULT IsWaiting() override;
    HRESULT GetAssignedBytes(std::uint64_t* bytes) override;
    HRESULT GetPendingRequestBytes(std::uint64_t* bytes) override;
    HRESULT GetDownloadSpeed(std::uint32_t* speed) override;
    HRESULT GetUploadSpeed(std::uint32_t* speed) override;
    HRESULT GetDownloadRateSinceWaiting(std::uint32_t* rate) override;
    HRESULT GetUploadRateSinceChokeChange(std::uint32_t* rate) override;
    HRESULT GetDownloadBytes(std::uint64_t* bytes) override;
    HRESULT GetUploadBytes(std::uint64_t* bytes) override;

private:
    // complete_data_read_callback
    void on_read_failed(const range& r) override;
    void on_read_complete(const range& r, const std::uint8_t* buffer) override;

    std::unique_ptr<upload_peer_link> _link_ptr;
    std::deque<range> _requests;
    range_queue _sent;
    std::uint32_t _uploaded_total = 0;
    std::uint32_t _uploaded_since_choke = 0;
    speed_calculator _speed{40, 2000};
    std::uint32_t _choke_change_tick = 0;
    std::uint32_t _waiting_tick = 0;
    bool _choked = true;
    bool _waiting = true;
    bool _queued = false;
    bool _download_requested = false;
    bool _first_registration = true;
    // Registered at the choke service (the service holds a reference).
    bool _registered = false;
    std::uint64_t _window_offset = 0;
    complete_data_reader _reader;
};
