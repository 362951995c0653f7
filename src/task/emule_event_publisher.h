// emule_event_publisher: the peer events of one task, fanned out to the
// task's peer listeners (the download logic, the upload logic, the debug
// output). The protocol handlers of the task's peers raise their events on
// it, and the task side raises its own notices through it, so that every
// listener hears both.
//
// Listeners are called in registration order; the publisher owns none. A
// listener may unregister itself or another one while an event is being
// delivered: its entry becomes null, is skipped for the rest of the
// fan-out and is removed once the outermost fan-out ends. Kernel thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emule/emule_p2p_listener.h"

class emule_event_publisher : public emule_p2p_listener {
public:
    emule_event_publisher() = default;
    emule_event_publisher(const emule_event_publisher&) = delete;
    emule_event_publisher& operator=(const emule_event_publisher&) = delete;

    // Appends `listener`; registered twice, it hears each event twice.
    // Null is ignored.
    void add_listener(emule_p2p_listener* listener);
    // Nulls the first entry equal to `listener`; true when one was found.
    bool remove_listener(emule_p2p_listener* listener);
    // Removes every null entry; while a fan-out runs, waits for its end.
    void purge_listeners();
    // The number of live entries.
    std::size_t listener_count() const;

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
    void on_id_changed(emule_p2p_peer* peer, std::uint32_t client_id) override;
    void on_file_requested(emule_p2p_peer* peer, const std::string& file_hash) override;
    void on_upload_request(emule_p2p_peer* peer) override;
    void on_range_requested(emule_p2p_peer* peer, std::uint64_t start, std::uint64_t end) override;
    void on_cancel_transfer(emule_p2p_peer* peer) override;
    void on_source_found(const std::string& file_hash, std::uint32_t source_type, std::uint32_t client_id,
                         std::uint16_t port, std::uint32_t server_ip, std::uint16_t server_port,
                         const std::string& user_hash, std::uint8_t crypt_options, std::uint16_t kad_port,
                         std::uint32_t buddy_ip, std::uint16_t buddy_port, const std::string& buddy_id,
                         const std::string& transfer_peer_id, std::uint8_t origin) override;
    void on_peer_notice(const std::vector<emule_p2p_peer*>* peers) override;
    void on_link_notice(std::int32_t channel, bool state) override;
    void on_peer_added(emule_p2p_peer* peer) override;
    void on_peer_removed(emule_p2p_peer* peer) override;
    void on_queue_rank(emule_p2p_peer* peer, std::uint32_t rank) override;
    void on_source_notice(const std::string& file_hash, std::uint32_t client_id, std::uint32_t port) override;
    void on_secident_state(emule_p2p_peer* peer, std::uint8_t state, std::uint32_t challenge) override;
    void on_public_key(emule_p2p_peer* peer, const std::uint8_t* key, std::uint32_t length) override;
    void on_signature(emule_p2p_peer* peer, const std::uint8_t* signature, std::uint32_t length,
                      std::uint8_t ident_type) override;
    void on_error(emule_p2p_peer* peer, std::uint32_t code, const std::string& text) override;
    void on_send_queue_empty(emule_p2p_peer* peer) override;
    void on_ranges_notice(emule_p2p_peer* peer, std::uint64_t start, std::uint32_t length) override;

private:
    // Calls `event` on every live entry in order, then purges.
    template <typename Event>
    void fan_out(Event&& event);

    std::vector<emule_p2p_listener*> _listeners;
    // The depth of nested fan-outs (a listener may raise another event).
    int _depth = 0;
};
