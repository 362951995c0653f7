#include "task/emule_upload_logic.h"

#include <array>

#include "emule/emule_antidlp.h"
#include "emule/emule_data_manager/emule_data_manager.h"
#include "emule/emule_peer.h"
#include "emule/emule_random.h"
#include "plugin/choke_dispatcher.h"
#include "runtime/setting_accessors.h"
#include "task/emule_upload_pipe.h"

namespace {

// The secure-identification states sent with a challenge: the peer's key
// is known (a signature is needed), or not (key and signature).
constexpr std::uint8_t secident_need_signature = 1;
constexpr std::uint8_t secident_need_key_and_signature = 2;
constexpr std::size_t public_key_buffer_size = 80;

}  // namespace

emule_upload_pipe* emule_upload_logic::pipe_of(emule_p2p_peer* peer) {
    auto* full = dynamic_cast<emule_peer*>(peer);
    return full != nullptr ? full->get_upload_pipe() : nullptr;
}

bool emule_upload_logic::is_uploading(emule_peer* peer) {
    emule_upload_pipe* pipe = peer != nullptr ? peer->get_upload_pipe() : nullptr;
    return pipe != nullptr && !pipe->is_choked() && pipe->is_queued();
}

void emule_upload_logic::send_secident_challenge(upload_secure_ident& link) {
    if (link.secure_ident_version() == 0) return;
    std::array<std::uint8_t, public_key_buffer_size> key{};
    const bool known = link.public_key(key.data(), key.size()) != 0;
    std::uint32_t challenge = 0;
    while (challenge == 0) challenge = emule_random_u32();
    link.set_secident_challenge(challenge);
    link.send_secident_state(known ? secident_need_signature : secident_need_key_and_signature, challenge);
}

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
        if (link.has_full_priority()) link.send_accept_upload();
        return;
    }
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
    std::uint32_t rank = 0;
    if (IChokeService* service = choke_dispatcher::instance() != nullptr ? choke_dispatcher::instance()->get() : nullptr)
        service->GetQueueLength(&rank);
    link.send_queue_rank(rank);
}

void emule_upload_logic::on_part_request(emule_upload_pipe* pipe, std::uint64_t start, std::uint64_t end) {
    if (pipe == nullptr) return;
    upload_peer_link& link = pipe->link();
    emule_data_manager* manager = link.data_manager();
    if (!link.has_task() || manager == nullptr) return;
    const std::uint64_t size = manager->get_file_size();
    if (end > size) end = size;
    if (start >= end) return;
    if (!manager->is_range_verified(start, end)) {
        if (emule_p2p_listener* events = link.task_events())
            events->on_error(link.peer(), error_uncomplete_request, "requested uncomplete parts");
        return;
    }
    if (end - start > emule_upload_pipe::max_request_bytes) return;
    pipe->add_request(range(start, end - start));
}

void emule_upload_logic::on_cancel_transfer(emule_upload_pipe* pipe) {
    if (pipe == nullptr) return;
    pipe->remove_from_choke_service();
    pipe->set_queued(false);
}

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
