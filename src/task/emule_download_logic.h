// emule_download_logic: the eMule side of one download task. It queues the
// sources it finds (the link's own sources, source exchange, incoming peers,
// and the server, Kad and tracker once those are on), turns them into peers
// whose resources go to the host's range dispatcher, decides for every peer
// event what the peer does next, writes received data through the data
// manager, follows verification (corrupt parts to AICH recovery or ICH
// through its emule_AICH_recover, corrupt ranges back to the dispatcher,
// completion into sharing mode), and answers the dispatcher's questions
// about the task.
//
// Everything outside the logic is reached through the small faces of
// download_logic_faces, so that the logic runs the same over the kernel's
// peers and over plain records in tests.
//
// Timers: 1 peer upkeep (80000 ms), 2 source search (search_period, not
// for a complete file), 3 marked peers and stalled transfers
// (connect_period) and peers whose connection failed, tried again with a
// back-off (source_retry_book), 5 the one-shot back-off of connect turns
// (5000 ms).
// After completion only timer 1 runs.
//
// Kernel thread only. No peer is deleted inside its own callback: drops go
// through the registry's posted deletion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "emule/emule_data_manager/emule_data_manager_listener.h"
#include "emule/emule_p2p_listener.h"
#include "emule/emule_server_listener.h"
#include "kad/kademlia_listener.h"
#include "runtime/timeout_handler.h"
#include "task/emule_download_logic_context.h"
#include "task/emule_download_logic_data.h"
#include "task/emule_download_logic_sources.h"

class emule_AICH_recover;

class emule_download_logic : public emule_p2p_listener,
                             public emule_data_manager_listener,
                             public timeout_handler,
                             public kademlia_listener {
public:
    static constexpr std::uint32_t timer_upkeep = 1;
    static constexpr std::uint32_t timer_search = 2;
    static constexpr std::uint32_t timer_connect = 3;
    static constexpr std::uint32_t timer_backoff = 5;
    static constexpr std::uint32_t upkeep_period_ms = 80000;
    static constexpr std::uint32_t backoff_ms = 5000;
    // A peer asked less than this ago is not asked again on its hello.
    static constexpr std::uint32_t reask_guard_ms = 600000;
    // A transferring peer silent for longer than this re-requests.
    static constexpr std::uint32_t stall_ms = 29999;
    // The message shown when the host file system takes no more writes.
    static constexpr std::uint32_t message_output_full = 149;
    static constexpr std::uint64_t part_size = 9728000;
    // A part without its hash asks the connected peers for the hash set at
    // most this often.
    static constexpr std::uint32_t hashset_reask_ms = 10000;

    // The faces (not owned) outlive the logic.
    explicit emule_download_logic(const download_logic_faces& faces);
    ~emule_download_logic() override;

    // Starts the timers and, for an incomplete file, the source search with
    // the link's sources (`link_sources` as (IPv4 in network order, port)).
    // Refused without a dispatcher unless the file is complete.
    bool start(const std::vector<std::pair<std::uint32_t, std::uint16_t>>& link_sources);
    void stop();
    bool is_started() const { return _started; }

    // Kad events: once connected, the file's source search (which also
    // publishes this client); each source result of the file is queued as
    // a Kad source.
    void on_connected() override;
    void on_source_results(const std::string& source_id, const kademlia_uint128& file_hash, const emule_tag_list& tags,
                           std::uint32_t asked) override;
    // The file is complete: timers other than upkeep stop, transfers are
    // cancelled and peers holding the whole file are let go.
    void enter_sharing_mode();
    bool is_complete() const { return _complete; }

    // The connect turn (posted, and after the back-off).
    void connect_turn();
    // A peer closed: for a complete task, a listed peer that no other task
    // takes is dropped.
    void after_close(emule_p2p_peer* peer);
    bool is_backing_off() const { return _backoff; }
    const source_queue& queue() const { return _queue; }

    // --- dispatcher faces ---
    std::vector<range> get_corrupt_ranges() const { return _corrupt.ranges(); }
    bool is_resource_clear(const range& r, const std::string& url) const;
    void get_part_resources(const range& part, emule_data_manager::part_resource_list& out);
    void get_priority_ranges(range_queue& out);
    void get_needed_ranges(range_queue& out, std::uint64_t& file_size);
    std::uint32_t get_task_type() const { return 2; }
    std::string get_link();
    bool get_cid(std::string& out);
    std::string get_file_path();

    // --- emule_p2p_listener ---
    void on_connecting(emule_p2p_peer* peer) override;
    void on_connected(emule_p2p_peer* peer) override;
    void on_closed(emule_p2p_peer* peer) override;
    void on_hello(emule_p2p_peer* peer) override;
    void on_file_status(emule_p2p_peer* peer) override;
    void on_upload_accepted(emule_p2p_peer* peer) override;
    void on_data(emule_p2p_peer* peer, std::uint64_t start, const std::uint8_t* data, std::uint32_t length) override;
    void on_aich_file_hash(emule_p2p_peer* peer, const std::string& aich_hash) override;
    void on_aich_answer(emule_p2p_peer* peer, const std::uint8_t* data, std::uint32_t length) override;
    void on_aich_request(emule_p2p_peer* peer, const std::string& file_hash, std::uint16_t part,
                         const std::string& aich_root) override;
    void on_out_of_parts(emule_p2p_peer* peer) override;
    void on_id_changed(emule_p2p_peer*, std::uint32_t) override {}
    void on_file_requested(emule_p2p_peer*, const std::string&) override {}
    void on_upload_request(emule_p2p_peer*) override {}
    void on_range_requested(emule_p2p_peer*, std::uint64_t, std::uint64_t) override {}
    void on_cancel_transfer(emule_p2p_peer*) override {}
    void on_source_found(const std::string& file_hash, std::uint32_t source_type, std::uint32_t client_id,
                         std::uint16_t port, std::uint32_t server_ip, std::uint16_t server_port,
                         const std::string& user_hash, std::uint8_t crypt_options, std::uint16_t kad_port,
                         std::uint32_t buddy_ip, std::uint16_t buddy_port, const std::string& buddy_id,
                         const std::string& transfer_peer_id, std::uint8_t origin) override;
    void on_peer_notice(const std::vector<emule_p2p_peer*>*) override {}
    void on_link_notice(std::int32_t, bool) override {}
    void on_peer_added(emule_p2p_peer* peer) override;
    void on_peer_removed(emule_p2p_peer* peer) override;
    void on_queue_rank(emule_p2p_peer* peer, std::uint32_t rank) override;
    void on_source_notice(const std::string& file_hash, std::uint32_t client_id, std::uint32_t port) override;
    // The upload logic proves our identity and keeps the peer's key, for
    // the peers of every task.
    void on_secident_state(emule_p2p_peer*, std::uint8_t, std::uint32_t) override {}
    void on_public_key(emule_p2p_peer*, const std::uint8_t*, std::uint32_t) override {}
    void on_signature(emule_p2p_peer* peer, const std::uint8_t* signature, std::uint32_t length,
                      std::uint8_t ident_type) override;
    void on_error(emule_p2p_peer* peer, std::uint32_t code, const std::string& text) override;
    void on_send_queue_empty(emule_p2p_peer*) override {}
    void on_ranges_notice(emule_p2p_peer* peer, std::uint64_t start, std::uint32_t length) override;

    // Queues one source (the publisher's on_source_found, or a direct
    // call); false when it is dropped.
    bool queue_source(queued_source source);

    // --- emule_data_manager_listener ---
    void on_range_verified(const range& r) override;
    void on_range_corrupt(const range& r, const std::vector<std::string>& resource_ids) override;
    void on_complete() override;
    void on_part_corrupt(const range& part) override;
    // A part written before the hash set is known (40001) asks every
    // connected peer for the hash set again.
    void on_error(std::uint32_t code) override;

    // --- timeout_handler ---
    void on_timer(std::uint32_t timer_id) override;

    // The peers the logic keeps a record for (asked time); a removed peer
    // has none.
    bool has_peer_record(emule_p2p_peer* peer) const { return _peer_records.count(peer) != 0; }
    std::size_t peer_record_count() const { return _peer_records.size(); }
    const source_retry_book& retries() const { return _retries; }
    // The AICH recoverer of an incomplete file's download; null otherwise.
    emule_AICH_recover* aich_recover() const { return _aich_recover_ptr.get(); }

private:
    // The server events the logic takes: a login offers the file (and asks
    // for sources while it is incomplete); a found source of this file is
    // queued with source type 0.
    class server_events : public emule_server_listener {
    public:
        explicit server_events(emule_download_logic& owner) : _owner(owner) {}
        void on_connected(const std::string& address, std::uint16_t port) override;
        void on_found_source(const kademlia_uint128& file_hash, std::uint32_t client_id, std::uint16_t port,
                             std::uint32_t server_ip, std::uint16_t server_port, std::uint8_t crypt_options,
                             const kademlia_uint128& user_hash) override;

    private:
        emule_download_logic& _owner;
    };

    struct peer_record {
        bool asked = false;
        std::uint32_t asked_tick = 0;
    };

    // Makes a peer of a record; null when the record names the local
    // client, a known peer, or no peer can be made.
    emule_p2p_peer* make_peer(queued_source source);
    // Lists the peer, dropping first any other peer stored under its key.
    void list_peer(emule_p2p_peer* peer);
    // The key under which the source list stores the peer.
    std::string list_key(emule_p2p_peer* peer);
    // Drops a peer the task no longer wants: the publisher's
    // on_peer_removed reaches every listener, this logic among them.
    void drop_peer(emule_p2p_peer* peer);
    // After [start, start + length) reached the pipe: asks the dispatcher
    // for more ranges when little is left assigned.
    void after_delivery(emule_p2p_peer* peer);
    void upkeep();
    void connect_check();
    // The source search of the file (with sources asked while incomplete).
    void kad_announce();
    // Connects again the peers whose retry is due.
    void retry_sources();
    void search_sources(bool with_link);

    download_logic_faces _faces;
    server_events _server_events{*this};
    bool _started = false;
    bool _complete = false;
    bool _hashset_asked = false;
    std::uint32_t _hashset_asked_tick = 0;
    bool _backoff = false;
    source_queue _queue;
    // Peers whose connection failed, tried again from connect_check.
    source_retry_book _retries;
    corrupt_range_book _corrupt;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> _link_sources;
    std::unordered_map<emule_p2p_peer*, peer_record> _peer_records;
    // Made at the start of an incomplete download, unbound on completion,
    // deleted at the stop.
    std::unique_ptr<emule_AICH_recover> _aich_recover_ptr;
};
