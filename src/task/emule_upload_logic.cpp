/*
 * Answers peers' upload requests and runs the secure identification exchange with them. An upload
 * request registers the peer's pipe with the choke service, part requests add verified ranges to
 * the pipe, and an emptied send queue makes the pipe send its next block. In the exchange, a
 * challenge that comes before the peer's key is stored on the peer, and on_public_key answers it
 * once the key is there. The overloads that take an emule_p2p_peer cast it and pass it on; a peer
 * of another class becomes null and is ignored.
 */
#include "task/emule_upload_logic.h"

#include <array>

#include "emule/client_credit_list.h"
#include "emule/emule.h"
#include "emule/emule_antidlp.h"
#include "emule/emule_data_manager/emule_data_manager.h"
#include "emule/emule_p2p_tcp_handler.h"
#include "emule/emule_peer.h"
#include "emule/emule_random.h"
#include "emule/emule_secure_ident.h"
#include "plugin/choke_dispatcher.h"
#include "runtime/setting_accessors.h"
#include "task/emule_upload_pipe.h"

namespace {

// The secure-identification states sent with a challenge: the peer's key
// is known (a signature is needed), or not (key and signature).
constexpr std::uint8_t secident_need_signature = 1;
constexpr std::uint8_t secident_need_key_and_signature = 2;
// Sizes every key buffer here and is also the limit given to the credit list, so the two must stay
// the same.
constexpr std::size_t public_key_buffer_size = client_credit::max_key_length;

// Gives 0 when the kernel or its local peer is absent; send_signature then treats our id as low.
std::uint32_t local_client_id() {
    emule* kernel = emule::existing();
    return kernel != nullptr && kernel->get_local_peer() != nullptr ? kernel->get_local_peer()->get_client_id() : 0;
}

}  // namespace

emule_upload_pipe* emule_upload_logic::pipe_of(emule_p2p_peer* peer) {
    auto* full = dynamic_cast<emule_peer*>(peer);
    return full != nullptr ? full->get_upload_pipe() : nullptr;
}

// Uploading takes both flags: a pipe that is queued but choked is still waiting, and one that is
// unchoked but not queued does not count.
bool emule_upload_logic::is_uploading(emule_peer* peer) {
    emule_upload_pipe* pipe = peer != nullptr ? peer->get_upload_pipe() : nullptr;
    return pipe != nullptr && !pipe->is_choked() && pipe->is_queued();
}

void emule_upload_logic::send_secident_challenge(upload_secure_ident& link) {
    // Version 0 means that the peer takes no part in secure identification, so it gets no
    // challenge.
    if (link.secure_ident_version() == 0) return;
    std::array<std::uint8_t, public_key_buffer_size> key{};
    const bool known = link.public_key(key.data(), key.size()) != 0;
    // Zero is drawn again because it stands for "no challenge": on_secident_state ignores a zero
    // challenge, and a pending value of 0 means that nothing waits.
    std::uint32_t challenge = 0;
    while (challenge == 0) challenge = emule_random_u32();
    link.set_secident_challenge(challenge);
    link.send_secident_state(known ? secident_need_signature : secident_need_key_and_signature, challenge);
}

// Works through the pipe's states in order: an unchoked pipe is accepted at once, a queued one is
// not registered twice, and only a new one gets an upload rate, a place with the choke service, a
// challenge and its rank.
void emule_upload_logic::on_upload_request(emule_upload_pipe* pipe) {
    if (pipe == nullptr) return;
    upload_peer_link& link = pipe->link();
    // A complete source needs nothing from us.
    if (link.has_download_pipe() && link.download_peer_percent() == 100) return;
    if (!pipe->is_choked()) {
        link.send_accept_upload();
        return;
    }
    if (pipe->is_queued()) {
        // A full-priority peer is told that it is accepted even while its pipe is choked. Others
        // get no answer to a repeated request, not even a new rank.
        if (link.has_full_priority()) link.send_accept_upload();
        return;
    }
    // Sets the rate by the kind of task. A task without a stop event gets the sub task rate; one
    // with complete data gets a rate by the peer's anti-leech class; a task with a stop event and
    // incomplete data leaves the rate as it was.
    if (!link.has_transfer_peer_id() && link.has_task()) {
        emule_data_manager* manager = link.data_manager();
        if (!link.task_has_stop_event()) {
            link.set_upload_rate(get_subtask_upload_datarate());
        } else if (manager != nullptr && manager->is_complete()) {
            const int kind = link.anti_leech_class();
            if (kind == emule_antidlp::class_refused)
                link.set_upload_rate(refused_class_rate);
            else if (kind == emule_antidlp::class_favoured)
                link.set_upload_rate(get_partner_upload_datarate());
            else
                link.set_upload_rate(get_upload_datarate());
        }
    }
    // The rank goes out before the service can unchoke the pipe: the
    // service decides on a later turn, never inside the registration.
    pipe->add_to_choke_service();
    send_secident_challenge(link);
    // Stays 0 when there is no dispatcher or service, and is sent all the same.
    std::uint32_t rank = 0;
    if (IChokeService* service =
            choke_dispatcher::instance() != nullptr ? choke_dispatcher::instance()->get() : nullptr)
        service->GetQueueLength(&rank);
    link.send_queue_rank(rank);
}

void emule_upload_logic::on_part_request(emule_upload_pipe* pipe, std::uint64_t start, std::uint64_t end) {
    if (pipe == nullptr) return;
    upload_peer_link& link = pipe->link();
    emule_data_manager* manager = link.data_manager();
    if (!link.has_task() || manager == nullptr) return;
    // The end is cut to the file size before the other checks. In a file of 1000 bytes, a request
    // for 900 to 1200 becomes 900 to 1000, while one starting at 1000 or later is empty and
    // dropped.
    const std::uint64_t size = manager->get_file_size();
    if (end > size) end = size;
    if (start >= end) return;
    // Only verified data may leave; a request touching anything else is reported to the task's
    // listener and not queued.
    if (!manager->is_range_verified(start, end)) {
        if (emule_p2p_listener* events = link.task_events())
            events->on_error(link.peer(), error_uncomplete_request, "requested uncomplete parts");
        return;
    }
    // Measured after the cut, so an overlong request at the end of the file can still pass. One
    // that is too long is dropped without an error event.
    if (end - start > emule_upload_pipe::max_request_bytes) return;
    // range takes a start and a length, not an end: 900 to 1000 is queued as (900, 100).
    pipe->add_request(range(start, end - start));
}

// Clearing the queued flag matters for later: a choked pipe with the flag still set would end at
// the is_queued test of on_upload_request and never register again.
void emule_upload_logic::on_cancel_transfer(emule_upload_pipe* pipe) {
    if (pipe == nullptr) return;
    pipe->remove_from_choke_service();
    pipe->set_queued(false);
}

// Drops the waiting requests only; the registration with the choke service is not touched here.
void emule_upload_logic::on_closed(emule_p2p_peer* peer) {
    if (emule_upload_pipe* pipe = pipe_of(peer)) pipe->clear_requests();
}

void emule_upload_logic::on_upload_request(emule_p2p_peer* peer) { on_upload_request(pipe_of(peer)); }

void emule_upload_logic::on_range_requested(emule_p2p_peer* peer, std::uint64_t start, std::uint64_t end) {
    on_part_request(pipe_of(peer), start, end);
}

void emule_upload_logic::on_cancel_transfer(emule_p2p_peer* peer) { on_cancel_transfer(pipe_of(peer)); }

void emule_upload_logic::on_send_queue_empty(emule_p2p_peer* peer) {
    if (emule_upload_pipe* pipe = pipe_of(peer)) pipe->send_next_block();
}

// ---------------------------------------------------------------------------
// Secure identification

std::uint8_t emule_upload_logic::stored_public_key(const emule_peer* peer, std::uint8_t* buffer) {
    // The buffer must hold public_key_buffer_size bytes, since that is the limit passed on.
    // Returns the key's length, or 0 when there is no peer, no credit list, no user hash or no
    // stored key.
    client_credit_list* credits = client_credit_list::existing();
    if (peer == nullptr || credits == nullptr || peer->get_user_hash().is_zero()) return 0;
    return credits->get_public_key(peer->get_user_hash(), buffer, public_key_buffer_size);
}

void emule_upload_logic::on_secident_state(emule_peer* peer, std::uint8_t state, std::uint32_t challenge) {
    if (peer == nullptr) return;
    // The peer lacks our key, so the key is sent first and the request then goes on as one for a
    // signature alone.
    if (state == secident_need_key_and_signature) {
        emule_secure_ident* ident = emule_secure_ident::existing();
        emule_p2p_tcp_handler* handler = peer->get_handler();
        if (ident != nullptr && ident->has_key() && handler != nullptr)
            handler->send_public_key(ident->get_public_key(), ident->get_public_key_length());
        state = secident_need_signature;
    }
    if (state != secident_need_signature || challenge == 0) return;
    std::array<std::uint8_t, public_key_buffer_size> key{};
    // The signed data contains the asking peer's own key, so a signature is possible only once
    // that key is stored.
    if (stored_public_key(peer, key.data()) != 0) {
        peer->set_pending_ident_challenge(0);
        send_signature(peer, challenge);
        return;
    }
    // One challenge is kept per peer, and a newer one replaces it. Our own challenge then goes out
    // through the upload pipe, if there is one, and asks for the key when the link has none.
    peer->set_pending_ident_challenge(challenge);
    if (emule_upload_pipe* pipe = peer->get_upload_pipe()) send_secident_challenge(pipe->link());
}

void emule_upload_logic::on_public_key(emule_peer* peer, const std::uint8_t* key, std::uint32_t length) {
    if (peer == nullptr || key == nullptr || peer->get_user_hash().is_zero()) return;
    if (client_credit_list* credits = client_credit_list::existing())
        credits->set_public_key(peer->get_user_hash(), key, length);
    // The key is read back from the credit list instead of being taken from the argument, so a
    // waiting challenge is answered only if the list really holds a key. It is cleared before
    // signing and is thus answered at most once.
    const std::uint32_t waiting = peer->get_pending_ident_challenge();
    std::array<std::uint8_t, public_key_buffer_size> stored{};
    if (waiting != 0 && stored_public_key(peer, stored.data()) != 0) {
        peer->set_pending_ident_challenge(0);
        send_signature(peer, waiting);
    }
}

// Signs the peer's stored key together with its challenge. Nothing is sent when our key, the
// handler or the peer's key is missing, and the caller is not told.
void emule_upload_logic::send_signature(emule_peer* peer, std::uint32_t challenge) {
    emule_secure_ident* ident = emule_secure_ident::existing();
    emule_p2p_tcp_handler* handler = peer->get_handler();
    if (ident == nullptr || !ident->has_key() || handler == nullptr) return;
    std::array<std::uint8_t, public_key_buffer_size> key{};
    const std::uint8_t key_length = stored_public_key(peer, key.data());
    if (key_length == 0) return;
    // Version 2 binds the signature to an address: the asking peer's when
    // our id is low (it knows its own address), else our client id.
    std::uint8_t kind = emule_secure_ident::address_none;
    std::uint32_t address = 0;
    // Version 1 keeps address_none and address 0.
    if (peer->get_secure_ident_version() > 1) {
        const std::uint32_t local_id = local_client_id();
        if (local_id < emule_p2p_peer::low_id_limit) {
            kind = emule_secure_ident::address_ip;
            address = peer->get_ip();
        } else {
            kind = emule_secure_ident::address_client_id;
            address = local_id;
        }
    }
    const std::string message = emule_secure_ident::make_signed_data(key.data(), key_length, challenge, kind, address);
    // The length is passed to sign as one byte, so a longer message cannot be signed: 256 would be
    // cut to 0.
    if (message.empty() || message.size() > 0xFF) return;
    std::uint8_t signature[0xFF];
    const std::uint8_t length = ident->sign(reinterpret_cast<const std::uint8_t*>(message.data()),
                                            static_cast<std::uint8_t>(message.size()), signature, sizeof(signature));
    // Length 0 means that signing failed. The kind goes out with the signature to say which
    // address was signed.
    if (length != 0) handler->send_signature(signature, length, kind);
}

void emule_upload_logic::on_secident_state(emule_p2p_peer* peer, std::uint8_t state, std::uint32_t challenge) {
    on_secident_state(dynamic_cast<emule_peer*>(peer), state, challenge);
}

void emule_upload_logic::on_public_key(emule_p2p_peer* peer, const std::uint8_t* key, std::uint32_t length) {
    on_public_key(dynamic_cast<emule_peer*>(peer), key, length);
}
