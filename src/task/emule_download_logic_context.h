// The seams of a download logic: what it asks of one peer, and what it asks
// of its task, the task's data, the range dispatcher and the rest of the
// kernel. Each concern is its own small face; the logic holds them in
// download_logic_faces. The standard context
// (emule_download_logic_standard.h) implements them all over the real peer,
// source list, pipes, registry and dispatcher; tests implement them over
// plain records, one small fake per face.
// New sources and events (server, Kad, NAT) come as new faces.
//
// Kernel thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emule/emule_data_manager/emule_data_manager.h"
#include "runtime/range.h"
#include "runtime/range_queue.h"
#include "task/emule_download_logic_sources.h"

class emule_p2p_listener;
class kademlia_listener;
class emule_p2p_peer;
class emule_server_listener;

// Peer states as the logic moves them.
enum download_peer_state : std::uint32_t {
    peer_no_hello = 0,
    peer_hello_done = 1,
    // Waiting in the peer's upload queue.
    peer_queued = 2,
    // The peer accepted our upload request.
    peer_transferring = 3,
    // Nothing is needed from the peer.
    peer_not_needed = 4,
    // The peer answered that it does not have the file.
    peer_no_file = 5,
};

// Packets and socket actions the logic asks of a peer's handler.
enum class peer_action {
    hello,
    // The file-name request followed by the set-requested-file packet.
    file_request,
    file_name_request,
    source_request,
    start_upload_request,
    cancel_transfer,
    file_status,
    hashset_request,
    aich_root_request,
    close_socket,
    connect,
};

// The host pipe-event sink operations the logic raises on a download pipe;
// each value is the operation's slot in IDataPipeEvents.
enum class pipe_sink_call : std::uint32_t {
    // OnConnecting: a connection to the peer is being made.
    connecting = 5,
    // OnConnected: the connection to the peer is up.
    connected = 6,
    // OnConnectionReady: follows connected once the connection is ready.
    connection_ready = 7,
    // OnTransferAccepted: the peer accepted our upload request.
    transfer_accepted = 8,
    // OnConnectionClosed: the connection to the peer closed.
    connection_closed = 10,
    // OnRangesWanted: little is left assigned (or the peer has just become
    // ready); the dispatcher may assign more ranges.
    ranges_wanted = 13,
};

// --- one peer: faces over the peer's record, handler and pipes ---

// The peer's record as the logic keeps it.
class download_peer_record {
public:
    virtual ~download_peer_record() = default;

    virtual std::uint32_t get_state(emule_p2p_peer* peer) = 0;
    virtual void set_state(emule_p2p_peer* peer, std::uint32_t state) = 0;
    virtual std::uint32_t get_source_type(emule_p2p_peer* peer) = 0;
    virtual void set_source_type(emule_p2p_peer* peer, std::uint32_t type) = 0;
    virtual bool is_marked(emule_p2p_peer* peer) = 0;
    virtual void set_queue_rank(emule_p2p_peer* peer, std::uint32_t rank) = 0;
    virtual std::uint32_t get_queue_rank(emule_p2p_peer* peer) = 0;
    virtual void set_origin_mark(emule_p2p_peer* peer) = 0;
    // The record the peer would be queued again with (origin 0).
    virtual queued_source describe(emule_p2p_peer* peer, const std::string& file_hash) = 0;
};

// Who the peer is.
class download_peer_identity {
public:
    virtual ~download_peer_identity() = default;

    virtual std::uint32_t get_client_id(emule_p2p_peer* peer) = 0;
    virtual std::uint16_t get_port(emule_p2p_peer* peer) = 0;
    // 16 raw bytes; empty while all zero.
    virtual std::string get_user_hash(emule_p2p_peer* peer) = 0;
    virtual void set_user_hash(emule_p2p_peer* peer, const std::string& hash) = 0;
    virtual std::string get_transfer_peer_id(emule_p2p_peer* peer) = 0;
    virtual void set_transfer_peer_id(emule_p2p_peer* peer, const std::string& id) = 0;
    // "emule://" dotted address ":" port.
    virtual std::string get_url(emule_p2p_peer* peer) = 0;
};

// The peer's connection and protocol handler.
class download_peer_handler {
public:
    virtual ~download_peer_handler() = default;

    // The connection is up.
    virtual bool is_connected(emule_p2p_peer* peer) = 0;
    // Milliseconds since the socket last moved data.
    virtual std::uint32_t get_idle_ms(emule_p2p_peer* peer) = 0;
    virtual void act(emule_p2p_peer* peer, peer_action action) = 0;
    // Sends AICH recovery data of a part.
    virtual void send_aich_answer(emule_p2p_peer* peer, std::uint16_t part, const std::string& data) = 0;
    virtual void clear_compressed_block(emule_p2p_peer* peer) = 0;
    // The socket wrapper's obfuscation choice for the next attempt, flipped
    // after a connection that never completed its hello.
    virtual void flip_obfuscation(emule_p2p_peer* peer) = 0;
};

// The peer's download pipe as the logic reads it. Without a pipe, the range
// answers are empty.
class download_pipe_view {
public:
    virtual ~download_pipe_view() = default;

    virtual bool has_download_pipe(emule_p2p_peer* peer) = 0;
    virtual bool is_pipe_open(emule_p2p_peer* peer) = 0;
    virtual const range_queue& get_requested_ranges(emule_p2p_peer* peer) = 0;
    virtual const range_queue& get_assigned_ranges(emule_p2p_peer* peer) = 0;
    virtual const range_queue& get_peer_ranges(emule_p2p_peer* peer) = 0;
    virtual std::uint32_t get_peer_percent(emule_p2p_peer* peer) = 0;
    virtual std::uint32_t get_pipe_speed(emule_p2p_peer* peer) = 0;
    virtual std::uint32_t get_block_size(emule_p2p_peer* peer) = 0;
};

// What the logic tells the peer's download pipe; nothing without a pipe.
class download_pipe_control {
public:
    virtual ~download_pipe_control() = default;

    virtual void pipe_data_received(emule_p2p_peer* peer, std::uint64_t start, std::uint32_t length) = 0;
    virtual void pipe_stop_requests(emule_p2p_peer* peer) = 0;
    virtual void pipe_rerequest(emule_p2p_peer* peer) = 0;
    // The pipe forgets that it received `r`: a corrupt range is requested
    // anew when it is assigned again.
    virtual void pipe_forget_received(emule_p2p_peer* peer, const range& r) = 0;
    virtual void pipe_tell_sinks(emule_p2p_peer* peer, pipe_sink_call call) = 0;
};

// The peer's upload pipe's flags.
class download_peer_upload_flags {
public:
    virtual ~download_peer_upload_flags() = default;

    virtual bool is_upload_waiting(emule_p2p_peer* peer) = 0;
    virtual void set_upload_waiting(emule_p2p_peer* peer, bool waiting) = 0;
    virtual void set_download_requested(emule_p2p_peer* peer, bool requested) = 0;
    // The upload logic is sending to the peer.
    virtual bool is_uploading_to(emule_p2p_peer* peer) = 0;
};

// Secure identification of the peer.
class download_peer_secure_ident {
public:
    virtual ~download_peer_secure_ident() = default;

    // The credits hold the peer's public key.
    virtual bool has_public_key(emule_p2p_peer* peer) = 0;
    // The peer's signature over our key and the challenge we sent it.
    virtual bool verify_signature(emule_p2p_peer* peer, const std::uint8_t* signature, std::uint32_t length,
                                  std::uint8_t address_kind) = 0;
    // The verdict on the peer's claim to its user hash.
    virtual void set_identified(emule_p2p_peer* peer, bool verified) = 0;
};

// --- the task and the kernel ---

// The task's data.
class download_task_data {
public:
    virtual ~download_task_data() = default;

    virtual std::string get_file_hash() = 0;
    virtual std::uint64_t get_file_size() = 0;
    // Null before the task's start.
    virtual emule_data_manager* get_data_manager() = 0;
    // The data output takes no more writes (the host file system is full).
    virtual bool is_output_full() = 0;
    virtual std::string get_link_text() = 0;
    virtual std::string get_file_path() = 0;
    // The task's state (11 complete, 12 failed) and its completion.
    virtual std::uint32_t get_task_state() = 0;
    virtual void on_task_complete() = 0;
};

// The task's source list (keys of 16 bytes).
class download_source_list {
public:
    virtual ~download_source_list() = default;

    virtual emule_p2p_peer* find_in_list(const std::string& key) = 0;
    virtual bool is_in_list(emule_p2p_peer* peer) = 0;
    virtual void add_to_list(emule_p2p_peer* peer) = 0;
    virtual void remove_from_list(emule_p2p_peer* peer) = 0;
    // Stores the peer under its user hash; false when it cannot.
    virtual bool rekey_in_list(emule_p2p_peer* peer) = 0;
    virtual void get_list(std::vector<emule_p2p_peer*>& out) = 0;
};

// Peers across tasks: making, finding, handing over and deleting them.
class download_peer_registry {
public:
    virtual ~download_peer_registry() = default;

    // A new peer for the record, attached to the task (not yet listed);
    // null when none can be made.
    virtual emule_p2p_peer* create_peer(const queued_source& source) = 0;
    // A peer of any task with the record's identity; `in_this_task` tells
    // whether it is one of this task's.
    virtual emule_p2p_peer* find_peer(const queued_source& source, bool& in_this_task) = 0;
    virtual void record_other_source(emule_p2p_peer* peer) = 0;
    // Hands the peer to other running tasks that want the same client; true
    // when one took it.
    virtual bool offer_to_other_tasks(emule_p2p_peer* peer) = 0;
    // Attaches a handed-over peer to this task.
    virtual void adopt_peer(emule_p2p_peer* peer) = 0;
    // The kernel forgets the peer (registry entries, A4AF) and deletes it on
    // a later turn.
    virtual void delete_peer(emule_p2p_peer* peer) = 0;
};

// The host's range dispatcher of the task.
class download_dispatcher_face {
public:
    virtual ~download_dispatcher_face() = default;

    virtual bool has_dispatcher() = 0;
    virtual std::uint32_t get_pipe_count() = 0;
    // False once the dispatcher needs no more sources.
    virtual bool wants_sources() = 0;
    virtual void add_resources(const std::vector<emule_p2p_peer*>& peers) = 0;
    // A handed-over peer's resource, then its download pipe.
    virtual void attach_to_dispatcher(emule_p2p_peer* peer) = 0;
    // Its download pipe and resource leave the dispatcher, its upload pipe
    // the choke service.
    virtual void detach_from_dispatcher(emule_p2p_peer* peer) = 0;
    virtual void add_error_ranges(const range_queue& ranges) = 0;
};

// The task's resource table.
class download_resource_table {
public:
    virtual ~download_resource_table() = default;

    // Gives the peer an entry when it has none.
    virtual void ensure_resource_entry(emule_p2p_peer* peer) = 0;
    virtual void set_resource_state(emule_p2p_peer* peer, std::uint32_t state) = 0;
    virtual void add_resource_bytes(emule_p2p_peer* peer, std::uint32_t length) = 0;
};

// Notices on the task's publisher, and messages to the user.
class download_task_publisher {
public:
    virtual ~download_task_publisher() = default;

    // The task's publisher; null when the logic hears only itself.
    virtual emule_p2p_listener* get_publisher() = 0;
    virtual void publish_peer_notice(const std::vector<emule_p2p_peer*>& peers) = 0;
    virtual void publish_peer_removed(emule_p2p_peer* peer) = 0;
    virtual void publish_link_notice(std::int32_t channel, bool state) = 0;
    // A message to the user (level, id).
    virtual void show_message(std::uint32_t level, std::uint32_t id) = 0;
};

// The local client as peers see it, and the credits it keeps of them.
class download_local_identity {
public:
    virtual ~download_local_identity() = default;

    virtual std::uint32_t get_local_client_id() = 0;
    virtual std::uint16_t get_local_port() = 0;
    virtual std::string get_local_user_hash() = 0;
    virtual std::string get_local_transfer_peer_id() = 0;
    virtual void add_downloaded_credit(const std::string& user_hash, std::uint32_t length) = 0;
};

// The kernel's settings the logic reads.
class download_logic_settings {
public:
    virtual ~download_logic_settings() = default;

    virtual std::uint32_t get_dispatch_max_pipes() = 0;
    virtual bool is_source_exchange_enable() = 0;
    virtual bool is_ed2k_enable() = 0;
    virtual bool is_kad_enable() = 0;
    virtual std::uint32_t get_hold_ranking() = 0;
    virtual std::uint32_t get_connect_period_ms() = 0;
    virtual std::uint32_t get_search_period_ms() = 0;
};

// The kernel's clock, random numbers and later turns.
class download_logic_scheduler {
public:
    virtual ~download_logic_scheduler() = default;

    virtual std::uint32_t now_ms() = 0;
    virtual std::uint32_t random_u32() = 0;
    // Runs the logic's connect turn, or its after-close check of a peer, on
    // a later turn of the kernel thread; dropped once the logic stops.
    virtual void post_connect_turn() = 0;
    virtual void post_after_close(emule_p2p_peer* peer) = 0;
};

// What AICH recovery of corrupt parts asks of peers, settings and the
// task's file information, beyond the other faces.
class download_aich_face {
public:
    virtual ~download_aich_face() = default;

    // The setting aich_enable.
    virtual bool is_aich_enabled() = 0;
    // The AICH root the peer announced for the file (20 bytes; empty or all
    // zero when none).
    virtual std::string get_peer_aich_root(emule_p2p_peer* peer) = 0;
    virtual void set_peer_aich_root(emule_p2p_peer* peer, const std::string& root) = 0;
    // The peer's connection is up and past its handshakes.
    virtual bool is_connection_ready(emule_p2p_peer* peer) = 0;
    // Asks the peer for AICH recovery data of part number `part`.
    virtual void send_aich_request(emule_p2p_peer* peer, std::uint16_t part) = 0;
    // The file information's AICH root (20 bytes, all zero when none); the
    // setter also hands it to the data manager.
    virtual std::string get_file_aich_root() = 0;
    virtual void set_file_aich_root(const std::string& root) = 0;
};

// Kad as the logic sees it: the node's state, the source search of the
// task's file (which also publishes the local client as a source) and the
// node's events, which the logic hears while it runs.
class download_kad_face {
public:
    virtual ~download_kad_face() = default;

    // The Kad node is connected (state 3).
    virtual bool is_kad_connected() = 0;
    // Starts the source search of the file (16-byte hash); `also_sources`
    // asks the answering contacts for sources too.
    virtual bool kad_announce(const std::string& file_hash, std::uint64_t file_size, bool also_sources) = 0;
    virtual bool kad_stop_search(const std::string& file_hash) = 0;
    // The listener joins (or leaves) the node's event list.
    virtual void kad_listen(kademlia_listener* listener, bool join) = 0;
};

// The eD2k server link as the logic uses it.
class download_server_search {
public:
    virtual ~download_server_search() = default;

    // Logged in to a server (state 2).
    virtual bool is_server_connected() = 0;
    // Asks the server side for the sources of the task's file.
    virtual void request_server_sources() = 0;
    // Offers the task's file to the server.
    virtual void offer_to_server() = 0;
    // Joins (or leaves) the server-event listeners.
    virtual void listen_to_server(emule_server_listener* listener, bool join) = 0;
};

// What the logic asks of one peer, face by face.
struct download_peer_faces {
    download_peer_record& record;
    download_peer_identity& identity;
    download_peer_handler& handler;
    download_pipe_view& pipe;
    download_pipe_control& pipe_control;
    download_peer_upload_flags& upload;
    download_peer_secure_ident& secure_ident;

    // The faces of one object that implements them all.
    template <class all_faces>
    static download_peer_faces of(all_faces& all) {
        return {all, all, all, all, all, all, all};
    }
};

// Every face a download logic uses; each one (not owned) outlives the
// logic.
struct download_logic_faces {
    download_peer_faces peer;
    download_task_data& task;
    download_source_list& sources;
    download_peer_registry& registry;
    download_dispatcher_face& dispatcher;
    download_resource_table& resources;
    download_task_publisher& publisher;
    download_local_identity& local;
    download_logic_settings& settings;
    download_logic_scheduler& scheduler;
    download_aich_face& aich;
    download_kad_face& kad;
    // Null: the logic runs without the server link.
    download_server_search* server = nullptr;

    // The task faces of one object that implements them all, with the peer
    // faces of another.
    template <class all_faces>
    static download_logic_faces of(all_faces& all, const download_peer_faces& peer) {
        return {peer, all, all, all, all, all, all, all, all, all, all, all};
    }
};
