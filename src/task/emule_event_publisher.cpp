/*
 * Passes each event raised by a task's peers or by the task itself on to every registered
 * listener. All the event methods are thin: each wraps its arguments in a lambda and hands it to
 * fan_out, which alone walks the list. The list and the nesting depth are the shared state. While
 * the depth is above zero, removal only nulls a slot, so the indexes in use by running fan-outs
 * stay valid. The slots are erased when the depth is back at zero.
 */
#include "task/emule_event_publisher.h"

#include <algorithm>

// Appending is allowed in the middle of a fan-out: the walk goes by index, so a reallocation of
// the vector does no harm.
void emule_event_publisher::add_listener(emule_p2p_listener* listener) {
    if (listener != nullptr) _listeners.push_back(listener);
}

bool emule_event_publisher::remove_listener(emule_p2p_listener* listener) {
    // Dead slots are null, so a search for null could match one of them and wrongly report a
    // removal.
    if (listener == nullptr) return false;
    // Only the first match goes, so a listener registered twice needs two calls to fall silent.
    auto it = std::find(_listeners.begin(), _listeners.end(), listener);
    if (it == _listeners.end()) return false;
    *it = nullptr;
    // Outside a fan-out nothing else would come along to erase the slot, so it is done here.
    if (_depth == 0) purge_listeners();
    return true;
}

void emule_event_publisher::purge_listeners() {
    // Entries must keep their places while a fan-out walks them.
    if (_depth != 0) return;
    // std::remove keeps the order of the remaining entries, and with it the order of delivery.
    _listeners.erase(std::remove(_listeners.begin(), _listeners.end(), nullptr), _listeners.end());
}

// Counts instead of taking the vector's size, since dead slots may still be present during a
// fan-out: [A, null, C] gives 2.
std::size_t emule_event_publisher::listener_count() const {
    return static_cast<std::size_t>(
        std::count_if(_listeners.begin(), _listeners.end(), [](const emule_p2p_listener* l) { return l != nullptr; }));
}

// Example with [A, B, C]: A removes B while it handles an event. Slot 1 turns null and is skipped,
// C is still reached at index 2, and the purge at the end leaves [A, C]. Had B been erased at
// once, C would have moved to index 1 and missed the event.
template <typename Event>
void emule_event_publisher::fan_out(Event&& event) {
    // Must rise before the first listener runs, because any listener may call remove_listener.
    ++_depth;
    // Listeners added during the fan-out hear the next event, not this one.
    const std::size_t count = _listeners.size();
    // The second bound keeps the index inside the vector even if it became shorter than the saved
    // count.
    for (std::size_t i = 0; i < count && i < _listeners.size(); ++i) {
        // The slot is read anew on each turn, so a listener removed earlier in the same event is
        // no longer called.
        emule_p2p_listener* listener = _listeners[i];
        if (listener != nullptr) event(*listener);
    }
    --_depth;
    // In a nested fan-out the depth is still above zero here and the call does nothing; the
    // outermost one does the erasing.
    purge_listeners();
}

// Capturing by reference is enough in all these methods, since fan_out calls the lambda before it
// returns and keeps no copy of it.
void emule_event_publisher::on_connecting(emule_p2p_peer* peer) {
    fan_out([&](emule_p2p_listener& l) { l.on_connecting(peer); });
}

void emule_event_publisher::on_connected(emule_p2p_peer* peer) {
    fan_out([&](emule_p2p_listener& l) { l.on_connected(peer); });
}

void emule_event_publisher::on_closed(emule_p2p_peer* peer) {
    fan_out([&](emule_p2p_listener& l) { l.on_closed(peer); });
}

void emule_event_publisher::on_hello(emule_p2p_peer* peer) {
    fan_out([&](emule_p2p_listener& l) { l.on_hello(peer); });
}

void emule_event_publisher::on_file_status(emule_p2p_peer* peer) {
    fan_out([&](emule_p2p_listener& l) { l.on_file_status(peer); });
}

void emule_event_publisher::on_upload_accepted(emule_p2p_peer* peer) {
    fan_out([&](emule_p2p_listener& l) { l.on_upload_accepted(peer); });
}

// The bytes are not copied: the listeners get the same pointer one after another, and the
// publisher does not hold on to it after the call.
void emule_event_publisher::on_data(emule_p2p_peer* peer, std::uint64_t start, const std::uint8_t* data,
                                    std::uint32_t length) {
    fan_out([&](emule_p2p_listener& l) { l.on_data(peer, start, data, length); });
}

void emule_event_publisher::on_aich_file_hash(emule_p2p_peer* peer, const std::string& aich_hash) {
    fan_out([&](emule_p2p_listener& l) { l.on_aich_file_hash(peer, aich_hash); });
}

void emule_event_publisher::on_aich_answer(emule_p2p_peer* peer, const std::uint8_t* data, std::uint32_t length) {
    fan_out([&](emule_p2p_listener& l) { l.on_aich_answer(peer, data, length); });
}

void emule_event_publisher::on_aich_request(emule_p2p_peer* peer, const std::string& file_hash, std::uint16_t part,
                                            const std::string& aich_root) {
    fan_out([&](emule_p2p_listener& l) { l.on_aich_request(peer, file_hash, part, aich_root); });
}

void emule_event_publisher::on_out_of_parts(emule_p2p_peer* peer) {
    fan_out([&](emule_p2p_listener& l) { l.on_out_of_parts(peer); });
}

void emule_event_publisher::on_id_changed(emule_p2p_peer* peer, std::uint32_t client_id) {
    fan_out([&](emule_p2p_listener& l) { l.on_id_changed(peer, client_id); });
}

void emule_event_publisher::on_file_requested(emule_p2p_peer* peer, const std::string& file_hash) {
    fan_out([&](emule_p2p_listener& l) { l.on_file_requested(peer, file_hash); });
}

void emule_event_publisher::on_upload_request(emule_p2p_peer* peer) {
    fan_out([&](emule_p2p_listener& l) { l.on_upload_request(peer); });
}

void emule_event_publisher::on_range_requested(emule_p2p_peer* peer, std::uint64_t start, std::uint64_t end) {
    fan_out([&](emule_p2p_listener& l) { l.on_range_requested(peer, start, end); });
}

void emule_event_publisher::on_cancel_transfer(emule_p2p_peer* peer) {
    fan_out([&](emule_p2p_listener& l) { l.on_cancel_transfer(peer); });
}

// Carries plain values instead of a peer pointer, so a source can be announced before a peer
// object exists for it.
void emule_event_publisher::on_source_found(const std::string& file_hash, std::uint32_t source_type,
                                            std::uint32_t client_id, std::uint16_t port, std::uint32_t server_ip,
                                            std::uint16_t server_port, const std::string& user_hash,
                                            std::uint8_t crypt_options, std::uint16_t kad_port, std::uint32_t buddy_ip,
                                            std::uint16_t buddy_port, const std::string& buddy_id,
                                            const std::string& transfer_peer_id, std::uint8_t origin) {
    fan_out([&](emule_p2p_listener& l) {
        l.on_source_found(file_hash, source_type, client_id, port, server_ip, server_port, user_hash, crypt_options,
                          kad_port, buddy_ip, buddy_port, buddy_id, transfer_peer_id, origin);
    });
}

// The pointer is handed on unchecked, so listeners see exactly what the caller passed.
void emule_event_publisher::on_peer_notice(const std::vector<emule_p2p_peer*>* peers) {
    fan_out([&](emule_p2p_listener& l) { l.on_peer_notice(peers); });
}

void emule_event_publisher::on_link_notice(std::int32_t channel, bool state) {
    fan_out([&](emule_p2p_listener& l) { l.on_link_notice(channel, state); });
}

void emule_event_publisher::on_peer_added(emule_p2p_peer* peer) {
    fan_out([&](emule_p2p_listener& l) { l.on_peer_added(peer); });
}

// The peer pointer is passed along without being dereferenced here.
void emule_event_publisher::on_peer_removed(emule_p2p_peer* peer) {
    fan_out([&](emule_p2p_listener& l) { l.on_peer_removed(peer); });
}

void emule_event_publisher::on_queue_rank(emule_p2p_peer* peer, std::uint32_t rank) {
    fan_out([&](emule_p2p_listener& l) { l.on_queue_rank(peer, rank); });
}

void emule_event_publisher::on_source_notice(const std::string& file_hash, std::uint32_t client_id,
                                             std::uint32_t port) {
    fan_out([&](emule_p2p_listener& l) { l.on_source_notice(file_hash, client_id, port); });
}

void emule_event_publisher::on_secident_state(emule_p2p_peer* peer, std::uint8_t state, std::uint32_t challenge) {
    fan_out([&](emule_p2p_listener& l) { l.on_secident_state(peer, state, challenge); });
}

void emule_event_publisher::on_public_key(emule_p2p_peer* peer, const std::uint8_t* key, std::uint32_t length) {
    fan_out([&](emule_p2p_listener& l) { l.on_public_key(peer, key, length); });
}

void emule_event_publisher::on_signature(emule_p2p_peer* peer, const std::uint8_t* signature, std::uint32_t length,
                                         std::uint8_t ident_type) {
    fan_out([&](emule_p2p_listener& l) { l.on_signature(peer, signature, length, ident_type); });
}

void emule_event_publisher::on_error(emule_p2p_peer* peer, std::uint32_t code, const std::string& text) {
    fan_out([&](emule_p2p_listener& l) { l.on_error(peer, code, text); });
}

void emule_event_publisher::on_send_queue_empty(emule_p2p_peer* peer) {
    fan_out([&](emule_p2p_listener& l) { l.on_send_queue_empty(peer); });
}

void emule_event_publisher::on_ranges_notice(emule_p2p_peer* peer, std::uint64_t start, std::uint32_t length) {
    fan_out([&](emule_p2p_listener& l) { l.on_ranges_notice(peer, start, length); });
}
