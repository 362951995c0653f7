// emule_p2p_listener: the 29 events of the peer protocol, in slot order.
// The peer protocol handler raises most of them on its listener (normally
// the task's event publisher, which fans them out); the task side raises the
// notices (slots 16 to 20, 22 and 28) through the same publisher.
//
// Texts are byte strings; a hash text is the raw hash bytes. Pointers passed
// with an event point into the received packet (or the inflated block) and
// are valid during the call only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class emule_p2p_peer;

class emule_p2p_listener {
public:
    // 0: a connection attempt starts.
    virtual void on_connecting(emule_p2p_peer* peer) = 0;
    // 1: the socket connected, or the connection was accepted.
    virtual void on_connected(emule_p2p_peer* peer) = 0;
    // 2: the socket closed.
    virtual void on_closed(emule_p2p_peer* peer) = 0;
    // 3: a hello or hello answer was read.
    virtual void on_hello(emule_p2p_peer* peer) = 0;
    // 4: a file status or file-name request was read.
    virtual void on_file_status(emule_p2p_peer* peer) = 0;
    // 5: the peer accepted our upload request.
    virtual void on_upload_accepted(emule_p2p_peer* peer) = 0;
    // 6: file data for the range [start, start + length).
    virtual void on_data(emule_p2p_peer* peer, std::uint64_t start, const std::uint8_t* data, std::uint32_t length) = 0;
    // 7: the peer's AICH root of the file (20 bytes).
    virtual void on_aich_file_hash(emule_p2p_peer* peer, const std::string& aich_hash) = 0;
    // 8: AICH recovery data.
    virtual void on_aich_answer(emule_p2p_peer* peer, const std::uint8_t* data, std::uint32_t length) = 0;
    // 9: the peer asks for AICH recovery data of a part.
    virtual void on_aich_request(emule_p2p_peer* peer, const std::string& file_hash, std::uint16_t part,
                                 const std::string& aich_root) = 0;
    // 10: the peer has no more parts for us.
    virtual void on_out_of_parts(emule_p2p_peer* peer) = 0;
    // 11: the peer's hello carried a new client id.
    virtual void on_id_changed(emule_p2p_peer* peer, std::uint32_t client_id) = 0;
    // 12: a peer of the placeholder task named the file it wants.
    virtual void on_file_requested(emule_p2p_peer* peer, const std::string& file_hash) = 0;
    // 13: the peer asks to download from us.
    virtual void on_upload_request(emule_p2p_peer* peer) = 0;
    // 14: the peer requests [start, end) (once per range of a part request).
    virtual void on_range_requested(emule_p2p_peer* peer, std::uint64_t start, std::uint64_t end) = 0;
    // 15: the peer cancels the transfer.
    virtual void on_cancel_transfer(emule_p2p_peer* peer) = 0;
    // 16: a source of a file, from source exchange or the task's other
    // source finders. Obfuscation flags: bit 0 supported, bit 1 requested,
    // bit 2 required; origin 0 for ordinary sources.
    virtual void on_source_found(const std::string& file_hash, std::uint32_t source_type, std::uint32_t client_id,
                                 std::uint16_t port, std::uint32_t server_ip, std::uint16_t server_port,
                                 const std::string& user_hash, std::uint8_t crypt_options, std::uint16_t kad_port,
                                 std::uint32_t buddy_ip, std::uint16_t buddy_port, const std::string& buddy_id,
                                 const std::string& transfer_peer_id, std::uint8_t origin) = 0;
    // 17: the peers made in one connect turn of a task.
    virtual void on_peer_notice(const std::vector<emule_p2p_peer*>* peers) = 0;
    // 18: the state of a source channel (0 eD2k server, 1 Kademlia).
    virtual void on_link_notice(std::int32_t channel, bool state) = 0;
    // 19, 20: a peer joins or leaves a task.
    virtual void on_peer_added(emule_p2p_peer* peer) = 0;
    virtual void on_peer_removed(emule_p2p_peer* peer) = 0;
    // 21: the peer's queue rank for us.
    virtual void on_queue_rank(emule_p2p_peer* peer, std::uint32_t rank) = 0;
    // 22: a server tells of a source that will call back.
    virtual void on_source_notice(const std::string& file_hash, std::uint32_t client_id, std::uint32_t port) = 0;
    // 23 to 25: secure identification.
    virtual void on_secident_state(emule_p2p_peer* peer, std::uint8_t state, std::uint32_t challenge) = 0;
    virtual void on_public_key(emule_p2p_peer* peer, const std::uint8_t* key, std::uint32_t length) = 0;
    virtual void on_signature(emule_p2p_peer* peer, const std::uint8_t* signature, std::uint32_t length,
                              std::uint8_t ident_type) = 0;
    // 26: a protocol or socket error (emule/emule_link_error.h).
    virtual void on_error(emule_p2p_peer* peer, std::uint32_t code, const std::string& text) = 0;
    // 27: everything handed to the socket has been sent.
    virtual void on_send_queue_empty(emule_p2p_peer* peer) = 0;
    // 28: a range already received, announced again by the download side.
    virtual void on_ranges_notice(emule_p2p_peer* peer, std::uint64_t start, std::uint32_t length) = 0;

    virtual ~emule_p2p_listener() = default;
};

// A listener whose every event does nothing: the handler's listener while
// none is set, and a base for listeners that want a few events only.
class emule_p2p_null_listener : public emule_p2p_listener {
public:
    static emule_p2p_null_listener& instance();

    void on_connecting(emule_p2p_peer*) override {}
    void on_connected(emule_p2p_peer*) override {}
    void on_closed(emule_p2p_peer*) override {}
    void on_hello(emule_p2p_peer*) override {}
    void on_file_status(emule_p2p_peer*) override {}
    void on_upload_accepted(emule_p2p_peer*) override {}
    void on_data(emule_p2p_peer*, std::uint64_t, const std::uint8_t*, std::uint32_t) override {}
    void on_aich_file_hash(emule_p2p_peer*, const std::string&) override {}
    void on_aich_answer(emule_p2p_peer*, const std::uint8_t*, std::uint32_t) override {}
    void on_aich_request(emule_p2p_peer*, const std::string&, std::uint16_t, const std::string&) override {}
    void on_out_of_parts(emule_p2p_peer*) override {}
    void on_id_changed(emule_p2p_peer*, std::uint32_t) override {}
    void on_file_requested(emule_p2p_peer*, const std::string&) override {}
    void on_upload_request(emule_p2p_peer*) override {}
    void on_range_requested(emule_p2p_peer*, std::uint64_t, std::uint64_t) override {}
    void on_cancel_transfer(emule_p2p_peer*) override {}
    void on_source_found(const std::string&, std::uint32_t, std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t,
                         const std::string&, std::uint8_t, std::uint16_t, std::uint32_t, std::uint16_t,
                         const std::string&, const std::string&, std::uint8_t) override {}
    void on_peer_notice(const std::vector<emule_p2p_peer*>*) override {}
    void on_link_notice(std::int32_t, bool) override {}
    void on_peer_added(emule_p2p_peer*) override {}
    void on_peer_removed(emule_p2p_peer*) override {}
    void on_queue_rank(emule_p2p_peer*, std::uint32_t) override {}
    void on_source_notice(const std::string&, std::uint32_t, std::uint32_t) override {}
    void on_secident_state(emule_p2p_peer*, std::uint8_t, std::uint32_t) override {}
    void on_public_key(emule_p2p_peer*, const std::uint8_t*, std::uint32_t) override {}
    void on_signature(emule_p2p_peer*, const std::uint8_t*, std::uint32_t, std::uint8_t) override {}
    void on_error(emule_p2p_peer*, std::uint32_t, const std::string&) override {}
    void on_send_queue_empty(emule_p2p_peer*) override {}
    void on_ranges_notice(emule_p2p_peer*, std::uint64_t, std::uint32_t) override {}
};
