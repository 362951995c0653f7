// output_ui: the debug listener that turns peer, data-manager and server
// events into user-visible messages through its owner's connect_info. Its
// owners (download tasks, the server link) register it with their event
// sources only when the debug flag show_peer_id is on; a few peer and
// server events are shown only when the flag is on even then.
//
// Every message carries the object's two context values (-1 and 0 unless
// set), except the found-sources message, which always carries -1 and 0.
// The message ids are the host's (it holds their texts); the tables below
// are the whole mapping. Kernel thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emule/emule_data_manager/emule_data_manager_listener.h"
#include "emule/emule_p2p_listener.h"
#include "emule/emule_server_listener.h"

class connect_info;

// The host message id of a peer error code; 0 for a code that shows
// nothing.
std::uint32_t output_ui_peer_error_id(std::uint32_t code);
// The host message id of a data error code (120 for a code not listed).
std::uint32_t output_ui_data_error_id(std::uint32_t code);

// The texts of the server-assigned id message, GBK bytes: "(低ID 内网)" for
// a low id (below 0x1000000), "(高ID 外网)" for a high one.
inline constexpr const char* output_ui_low_id_text =
    "(\xB5\xCD"
    "ID \xC4\xDA\xCD\xF8)";
inline constexpr const char* output_ui_high_id_text =
    "(\xB8\xDF"
    "ID \xCD\xE2\xCD\xF8)";

class output_ui : public emule_p2p_null_listener, public emule_data_manager_listener, public emule_server_listener {
public:
    // `messages` is the owner's (not owned); `show_peer_id` the debug flag
    // as read by the owner.
    output_ui(connect_info* messages, bool show_peer_id);

    void set_context(std::int32_t context1, std::int32_t context2) {
        _context1 = context1;
        _context2 = context2;
    }
    // The client id the server assigned, shown with the connected message
    // (the server link sets it before it raises on_connected).
    void set_client_id(std::uint32_t client_id) { _client_id = client_id; }

    // Peer events.
    void on_upload_accepted(emule_p2p_peer* peer) override;
    void on_data(emule_p2p_peer* peer, std::uint64_t start, const std::uint8_t* data, std::uint32_t length) override;
    void on_aich_answer(emule_p2p_peer* peer, const std::uint8_t* data, std::uint32_t length) override;
    void on_out_of_parts(emule_p2p_peer* peer) override;
    void on_upload_request(emule_p2p_peer* peer) override;
    void on_cancel_transfer(emule_p2p_peer* peer) override;
    // The peers made in one connect turn: their number, by the source type
    // of the first (0 server 140, 1 Kad 141, 2 source exchange 139).
    void on_peer_notice(const std::vector<emule_p2p_peer*>* peers) override;
    void on_link_notice(std::int32_t channel, bool state) override;
    void on_source_notice(const std::string& file_hash, std::uint32_t client_id, std::uint32_t port) override;
    void on_error(emule_p2p_peer* peer, std::uint32_t code, const std::string& text) override;

    // Data-manager events.
    void on_file_ready() override;
    void on_range_verified(const range& r) override;
    void on_range_corrupt(const range& r, const std::vector<std::string>& resource_ids) override;
    void on_cid(const std::uint8_t* cid, std::uint32_t length, bool verified) override;
    void on_complete() override;
    void on_error(std::uint32_t code) override;
    void on_part_corrupt(const range& part) override;

    // Server events.
    void on_connected(const std::string& address, std::uint16_t port) override;
    void on_disconnected(const std::string& address, std::uint16_t port) override;
    void on_connecting(const std::string& address, std::uint16_t port) override;
    void on_message(const std::string& text) override;
    void on_warning(const std::string& text) override;

    // The peer events of emule_p2p_listener that share names with the
    // server events stay reachable.
    using emule_p2p_null_listener::on_connected;
    using emule_p2p_null_listener::on_connecting;

private:
    void plain(std::uint32_t level, std::uint32_t id);
    void report(std::uint32_t level, std::uint32_t id, const std::string& text);

    connect_info* _messages;
    bool _show_peer_id;
    std::int32_t _context1 = -1;
    std::int32_t _context2 = 0;
    std::uint32_t _client_id = 0;
};
