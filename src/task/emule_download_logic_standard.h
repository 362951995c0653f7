// The download logic of a download task over the kernel's own objects: the
// task's peers (emule_peer) and source list, their pipes, the peer
// registry, the connection manager and the host's range dispatcher. It is
// what the standard download_task_factory makes, and the task's face
// (download_task_logic) of it.
//
// Kernel thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "task/dispatcher_faces.h"
#include "task/emule_download_logic.h"
#include "task/emule_download_logic_context.h"
#include "task/emule_download_task_parts.h"

// Places a single object between emule_download_logic, which makes the decisions, and the objects
// it works on. Calls from the range dispatcher come in through the public getter faces, and those
// with a body here go straight on to _logic. The logic calls back out through the private faces,
// which are this same object, so a dispatcher question can pass through it twice: in to _logic,
// then out again for a fact about the task or a peer. start supplies the task and the bridge, and
// get_dispatcher_objects gives out the four objects through which the dispatcher asks. Separately,
// source_list_peers presents a source list through the download_task_peers face and keeps no data
// beyond a pointer to it.
class dispatcher_bridge;
class emule_peer;
class emule_source_list;
class emule_task;
class thread_delegate_call;
struct IRangeDispatcher;
class CErrorCorrect;
class CPriorityRangesGetter;
class CUndownloadRangesGetter;
class CTaskInfoForDispatcher;

// The private bases keep the logic's callbacks out of reach of outside code: only members of this
// class can convert it to those faces, which is why faces() is a member. Members are initialised
// in declaration order, so when _logic{faces()} runs, the bases, _task, _bridge and _sink_ptr are
// ready, while _registered, the four getter pointers and _empty are not. faces() may therefore
// pass on this object's address but must not read those later members, and moving _logic in the
// list changes what it may rely on. Destruction runs in reverse, so _empty is gone before _logic
// is destroyed. The logic keeps referring to this object, so its address must stay fixed.
class standard_download_logic final : public download_task_logic,
                                      public error_correct_interface,
                                      public priority_ranges_getter,
                                      public uncomplete_ranges_getter,
                                      public task_info_for_dispatcher,
                                      private download_peer_record,
                                      private download_peer_identity,
                                      private download_peer_handler,
                                      private download_pipe_view,
                                      private download_pipe_control,
                                      private download_peer_upload_flags,
                                      private download_peer_secure_ident,
                                      private download_task_data,
                                      private download_source_list,
                                      private download_peer_registry,
                                      private download_dispatcher_face,
                                      private download_resource_table,
                                      private download_task_publisher,
                                      private download_local_identity,
                                      private download_logic_settings,
                                      private download_logic_scheduler,
                                      private download_aich_face,
                                      private download_kad_face,
                                      private download_server_search {
public:
    standard_download_logic();
    ~standard_download_logic() override;

    // --- download_task_logic ---
    bool start(emule_download_task* task, dispatcher_bridge* bridge) override;
    void stop() override;
    void enter_sharing_mode() override;
    bool get_dispatcher_objects(IErrorCorrect** error_correct, IPriorityRangesGetter** priority_ranges,
                                IUndownloadRangesGetter** undownload_ranges,
                                ITaskInfoForDispatcher** task_info) override;

    emule_download_logic& logic() { return _logic; }

    // --- the dispatcher faces ---
    void get_corrupt_ranges(std::vector<range>& out) override { out = _logic.get_corrupt_ranges(); }
    bool is_resource_clear(const range& r, IDispatchedResource* resource) override;
    void get_part_resources(const range& part, dispatcher_part_resources& out) override {
        // Here the logic writes into the caller's object itself, unlike get_corrupt_ranges above,
        // which assigns a returned value and so replaces whatever the caller's vector held.
        // Whether earlier contents of out survive is therefore decided inside _logic, and a change
        // there reaches the dispatcher directly. The part is passed on as it came, with no check
        // or change of coordinates at this step.
        _logic.get_part_resources(part, out);
    }
    IErrorCorrect* get_error_correct_object() override;
    void get_priority_ranges(range_queue& out) override { _logic.get_priority_ranges(out); }
    IPriorityRangesGetter* get_priority_ranges_object() override;
    void get_needed_ranges(range_queue& out, std::uint64_t& file_size) override {
        // Both results come from one call, so the needed ranges and the file size describe the
        // same moment. Taking the size separately through get_file_size could pair ranges from one
        // state with a size from another. file_size is passed by reference and must stay a 64-bit
        // unsigned variable: the logic writes through it, and a narrower type would not bind.
        // Nothing is kept here, so each request is answered afresh by the logic.
        _logic.get_needed_ranges(out, file_size);
    }
    IUndownloadRangesGetter* get_undownload_ranges_object() override;
    void get_link(std::string& out) override { out = _logic.get_link(); }
    bool get_cid(std::string& out) override { return _logic.get_cid(out); }
    void get_file_path(std::string& out) override { out = _logic.get_file_path(); }
    ITaskInfoForDispatcher* get_task_info_object() override;

private:
    static emule_peer* peer_of(emule_p2p_peer* peer);

    // Every face of the logic, each one this object.
    download_logic_faces faces();

    // --- download_task_data ---
    std::string get_file_hash() override;
    std::uint64_t get_file_size() override;
    emule_data_manager* get_data_manager() override;
    bool is_output_full() override;
    std::string get_link_text() override;
    std::string get_file_path() override;
    std::uint32_t get_task_state() override;
    void on_task_complete() override;
    // --- download_source_list ---
    emule_p2p_peer* find_in_list(const std::string& key) override;
    bool is_in_list(emule_p2p_peer* peer) override;
    void add_to_list(emule_p2p_peer* peer) override;
    void remove_from_list(emule_p2p_peer* peer) override;
    bool rekey_in_list(emule_p2p_peer* peer) override;
    void get_list(std::vector<emule_p2p_peer*>& out) override;
    // --- download_peer_registry ---
    emule_p2p_peer* create_peer(const queued_source& source) override;
    emule_p2p_peer* find_peer(const queued_source& source, bool& in_this_task) override;
    void record_other_source(emule_p2p_peer* peer) override;
    bool offer_to_other_tasks(emule_p2p_peer* peer) override;
    void adopt_peer(emule_p2p_peer* peer) override;
    void delete_peer(emule_p2p_peer* peer) override;
    // --- download_dispatcher_face ---
    bool has_dispatcher() override;
    std::uint32_t get_pipe_count() override;
    bool wants_sources() override;
    void add_resources(const std::vector<emule_p2p_peer*>& peers) override;
    void attach_to_dispatcher(emule_p2p_peer* peer) override;
    void detach_from_dispatcher(emule_p2p_peer* peer) override;
    void add_error_ranges(const range_queue& ranges) override;
    // --- download_resource_table ---
    void ensure_resource_entry(emule_p2p_peer* peer) override;
    void set_resource_state(emule_p2p_peer* peer, std::uint32_t state) override;
    void add_resource_bytes(emule_p2p_peer* peer, std::uint32_t length) override;
    // --- download_task_publisher ---
    emule_p2p_listener* get_publisher() override;
    void publish_peer_notice(const std::vector<emule_p2p_peer*>& peers) override;
    void publish_peer_removed(emule_p2p_peer* peer) override;
    void publish_link_notice(std::int32_t channel, bool state) override;
    void show_message(std::uint32_t level, std::uint32_t id) override;
    // --- download_local_identity ---
    std::uint32_t get_local_client_id() override;
    std::uint16_t get_local_port() override;
    std::string get_local_user_hash() override;
    std::string get_local_transfer_peer_id() override;
    void add_downloaded_credit(const std::string& user_hash, std::uint32_t length) override;
    // --- download_logic_settings ---
    std::uint32_t get_dispatch_max_pipes() override;
    bool is_source_exchange_enable() override;
    bool is_ed2k_enable() override;
    bool is_kad_enable() override;
    // --- download_kad_face ---
    bool is_kad_connected() override;
    bool kad_announce(const std::string& file_hash, std::uint64_t file_size, bool also_sources) override;
    bool kad_stop_search(const std::string& file_hash) override;
    void kad_listen(kademlia_listener* listener, bool join) override;
    std::uint32_t get_hold_ranking() override;
    std::uint32_t get_connect_period_ms() override;
    std::uint32_t get_search_period_ms() override;
    // --- download_logic_scheduler ---
    std::uint32_t now_ms() override;
    std::uint32_t random_u32() override;
    void post_connect_turn() override;
    void post_after_close(emule_p2p_peer* peer) override;
    // --- download_aich_face ---
    bool is_aich_enabled() override;
    std::string get_peer_aich_root(emule_p2p_peer* peer) override;
    void set_peer_aich_root(emule_p2p_peer* peer, const std::string& root) override;
    bool is_connection_ready(emule_p2p_peer* peer) override;
    void send_aich_request(emule_p2p_peer* peer, std::uint16_t part) override;
    std::string get_file_aich_root() override;
    void set_file_aich_root(const std::string& root) override;
    // --- download_server_search ---
    bool is_server_connected() override;
    void request_server_sources() override;
    void offer_to_server() override;
    void listen_to_server(emule_server_listener* listener, bool join) override;

    // --- the peer faces: record, handler, pipe view and control, upload flags ---
    std::uint32_t get_state(emule_p2p_peer* peer) override;
    void set_state(emule_p2p_peer* peer, std::uint32_t state) override;
    std::uint32_t get_source_type(emule_p2p_peer* peer) override;
    void set_source_type(emule_p2p_peer* peer, std::uint32_t type) override;
    bool is_connected(emule_p2p_peer* peer) override;
    std::uint32_t get_idle_ms(emule_p2p_peer* peer) override;
    void act(emule_p2p_peer* peer, peer_action action) override;
    void send_aich_answer(emule_p2p_peer* peer, std::uint16_t part, const std::string& data) override;
    std::string get_url(emule_p2p_peer* peer) override;
    bool is_marked(emule_p2p_peer* peer) override;
    void set_queue_rank(emule_p2p_peer* peer, std::uint32_t rank) override;
    std::uint32_t get_queue_rank(emule_p2p_peer* peer) override;
    void clear_compressed_block(emule_p2p_peer* peer) override;
    void flip_obfuscation(emule_p2p_peer* peer) override;
    bool has_download_pipe(emule_p2p_peer* peer) override;
    bool is_pipe_open(emule_p2p_peer* peer) override;
    const range_queue& get_requested_ranges(emule_p2p_peer* peer) override;
    const range_queue& get_assigned_ranges(emule_p2p_peer* peer) override;
    const range_queue& get_peer_ranges(emule_p2p_peer* peer) override;
    std::uint32_t get_peer_percent(emule_p2p_peer* peer) override;
    std::uint32_t get_pipe_speed(emule_p2p_peer* peer) override;
    std::uint32_t get_block_size(emule_p2p_peer* peer) override;
    void pipe_data_received(emule_p2p_peer* peer, std::uint64_t start, std::uint32_t length) override;
    void pipe_stop_requests(emule_p2p_peer* peer) override;
    void pipe_rerequest(emule_p2p_peer* peer) override;
    void pipe_forget_received(emule_p2p_peer* peer, const range& r) override;
    void pipe_tell_sinks(emule_p2p_peer* peer, pipe_sink_call call) override;
    bool is_upload_waiting(emule_p2p_peer* peer) override;
    void set_upload_waiting(emule_p2p_peer* peer, bool waiting) override;
    void set_download_requested(emule_p2p_peer* peer, bool requested) override;
    bool is_uploading_to(emule_p2p_peer* peer) override;
    // --- download_peer_identity, download_peer_record ---
    std::uint32_t get_client_id(emule_p2p_peer* peer) override;
    std::uint16_t get_port(emule_p2p_peer* peer) override;
    std::string get_user_hash(emule_p2p_peer* peer) override;
    void set_user_hash(emule_p2p_peer* peer, const std::string& hash) override;
    std::string get_transfer_peer_id(emule_p2p_peer* peer) override;
    void set_transfer_peer_id(emule_p2p_peer* peer, const std::string& id) override;
    void set_origin_mark(emule_p2p_peer* peer) override;
    queued_source describe(emule_p2p_peer* peer, const std::string& file_hash) override;
    // --- download_peer_secure_ident ---
    bool has_public_key(emule_p2p_peer* peer) override;
    bool verify_signature(emule_p2p_peer* peer, const std::uint8_t* signature, std::uint32_t length,
                          std::uint8_t address_kind) override;
    void set_identified(emule_p2p_peer* peer, bool verified) override;

    void run_connect_turn();
    void run_after_close(emule_p2p_peer* peer);
    IRangeDispatcher* dispatcher() const;

    emule_download_task* _task = nullptr;
    dispatcher_bridge* _bridge = nullptr;
    thread_delegate_call* _sink_ptr = nullptr;
    emule_download_logic _logic{faces()};
    bool _registered = false;
    // Made on first request; they forget the logic before it goes.
    CErrorCorrect* _error_correct_ptr = nullptr;
    CPriorityRangesGetter* _priority_ranges_ptr = nullptr;
    CUndownloadRangesGetter* _undownload_ranges_ptr = nullptr;
    CTaskInfoForDispatcher* _task_info_ptr = nullptr;
    range_queue _empty;
};

// The task's source list as the task's statistics read it.
class source_list_peers final : public download_task_peers {
public:
    // `list` (not owned) outlives this view.
    explicit source_list_peers(emule_source_list* list) : _list(list) {}

    // The view stores no count of its own, so a number obtained here describes the list only at
    // the time of the call. If peers come or go before get_peers is called, the two answers can
    // differ: a count of 5 followed by one removal gives 4 entries. A caller that walks the peers
    // should use the size of the vector it received, not an earlier count.
    std::size_t get_peer_count() override;
    // The caller owns the vector, and its elements are task_peer_view objects held by value, not
    // list entries. Peers added to or removed from the list later therefore do not change the
    // length or order of a vector already filled. To see such changes the caller has to ask again.
    void get_peers(std::vector<task_peer_view>& out) override;
    // This is the one call of the view that returns nothing, so a caller learns the outcome only
    // by asking for the count or the peers afterwards. It may affect the contents of the list but
    // must not delete the list object: the view does not own it, and the owner would be left with
    // a dangling pointer.
    void clear() override;

private:
    // Set once by the constructor, exactly as given, and there is no setter, so one view stays
    // with one list for its whole life. A copy of the view shares the same list, and destroying a
    // view leaves the list alone. The pointer is not const because clear has to act through it.
    // The type is only declared in this header, which is enough to store the pointer; code that
    // calls into the list needs its full definition.
    emule_source_list* _list;
};
