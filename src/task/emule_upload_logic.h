// emule_upload_logic: the peer-event listener, carried by every task's
// event publisher, that serves uploads: it answers upload requests, queues
// peers at the host's choke service, checks requested ranges and drives
// the sending of the peers' upload pipes. It also proves this kernel's
// identity to every peer that asks (secure identification), whatever task
// the peer belongs to: the connection manager hands it the requests of the
// placeholder task's peers. It keeps no state of its own (a challenge that
// waits for the peer's key stays on the peer); one instance serves every
// task. Kernel thread only.
#pragma once

#include <cstdint>

#include "emule/emule_p2p_listener.h"
#include "kp_common/common/singleton.h"

class emule_peer;
class emule_upload_pipe;
class upload_secure_ident;

class emule_upload_logic : public emule_p2p_null_listener, public singleton2<emule_upload_logic> {
public:
    // Error codes raised on the task's publisher.
    static constexpr std::uint32_t error_uncomplete_request = 90007;
    // The upload rate of peers of the refused anti-leech class.
    static constexpr std::int32_t refused_class_rate = 100;

    emule_upload_logic() = default;

    // The peer has an upload pipe that is unchoked and queued.
    static bool is_uploading(emule_peer* peer);
    // Sends the secure-identification state with a new challenge when the
    // peer announces secure identification.
    static void send_secident_challenge(upload_secure_ident& link);

    // Secure identification, the proving side. State 2 (the peer needs our
    // key): our public key goes out, then as state 1. State 1 with a
    // challenge not 0: our signature over the peer's key and the challenge
    // goes out when the credits hold the peer's key; otherwise the challenge
    // waits on the peer, and our own challenge asks the peer for its key.
    static void on_secident_state(emule_peer* peer, std::uint8_t state, std::uint32_t challenge);
    // The credits keep the peer's key; a challenge that waited for it is
    // signed now.
    static void on_public_key(emule_peer* peer, const std::uint8_t* key, std::uint32_t length);
    // The peer's public key from the credits into a buffer of
    // client_credit::max_key_length bytes; its length, 0 when unknown.
    static std::uint8_t stored_public_key(const emule_peer* peer, std::uint8_t* buffer);

    // The handling of one peer's packets, given its upload pipe.
    static void on_upload_request(emule_upload_pipe* pipe);
    static void on_part_request(emule_upload_pipe* pipe, std::uint64_t start, std::uint64_t end);
    static void on_cancel_transfer(emule_upload_pipe* pipe);

    // emule_p2p_listener
    void on_closed(emule_p2p_peer* peer) override;
    void on_upload_request(emule_p2p_peer* peer) override;
    void on_range_requested(emule_p2p_peer* peer, std::uint64_t start, std::uint64_t end) override;
    void on_cancel_transfer(emule_p2p_peer* peer) override;
    void on_send_queue_empty(emule_p2p_peer* peer) override;
    void on_secident_state(emule_p2p_peer* peer, std::uint8_t state, std::uint32_t challenge) override;
    void on_public_key(emule_p2p_peer* peer, const std::uint8_t* key, std::uint32_t length) override;

private:
    static emule_upload_pipe* pipe_of(emule_p2p_peer* peer);
    static void send_signature(emule_peer* peer, std::uint32_t challenge);
};
