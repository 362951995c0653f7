/*
 * Passes Kad events on to the registered listeners in the order they were added. Each on_ method
 * wraps the matching listener call in a lambda and gives it to fan_out, the one loop over
 * _listeners. Removal only leaves a null in the list; fan_out skips it and erases it after the
 * loop when its caller allows that.
 */
#include "kad/kademlia_listener.h"

#include <algorithm>

void kademlia_event_publisher::add(kademlia_listener* listener) {
    // Null is refused because a null entry stands for a removed listener. One that was removed and
    // comes back gets a new place at the end.
    if (listener == nullptr || std::find(_listeners.begin(), _listeners.end(), listener) != _listeners.end()) return;
    _listeners.push_back(listener);
}

void kademlia_event_publisher::remove(kademlia_listener* listener) {
    // Nulling instead of erasing keeps every other position, so a fan_out loop in progress does
    // not skip a listener.
    std::replace(_listeners.begin(), _listeners.end(), listener, static_cast<kademlia_listener*>(nullptr));
}

std::size_t kademlia_event_publisher::size() const {
    // Counts live entries only, so the result is the same before and after compaction.
    return static_cast<std::size_t>(
        std::count_if(_listeners.begin(), _listeners.end(), [](auto* l) { return l != nullptr; }));
}

// Indexes, not iterators: a listener may register another during an event.
template <typename call>
void kademlia_event_publisher::fan_out(call&& each, bool compact) {
    // The size is read again on each turn: a listener appended during an event still receives that
    // event.
    for (std::size_t i = 0; i < _listeners.size(); ++i) {
        if (_listeners[i] != nullptr) each(*_listeners[i]);
    }
    if (compact) std::erase(_listeners, nullptr);
}

void kademlia_event_publisher::on_started() {
    fan_out([](kademlia_listener& l) { l.on_started(); }, true);
}
void kademlia_event_publisher::on_connected() {
    fan_out([](kademlia_listener& l) { l.on_connected(); }, true);
}
void kademlia_event_publisher::on_stopped() {
    // Nulls stay in the list after this event; a later event that passes true drops them.
    fan_out([](kademlia_listener& l) { l.on_stopped(); }, false);
}
void kademlia_event_publisher::on_source_results(const std::string& source_id, const kademlia_uint128& file_hash,
                                                 const emule_tag_list& tags, std::uint32_t asked) {
    fan_out([&](kademlia_listener& l) { l.on_source_results(source_id, file_hash, tags, asked); }, true);
}
void kademlia_event_publisher::on_buddy_found(const std::string& user_hash, std::uint32_t ip, std::uint16_t tcp_port,
                                              std::uint16_t udp_port) {
    fan_out([&](kademlia_listener& l) { l.on_buddy_found(user_hash, ip, tcp_port, udp_port); }, true);
}
void kademlia_event_publisher::on_keyword_results(const std::string& answer_id, const kademlia_uint128& keyword,
                                                  const emule_tag_list& tags, std::uint32_t asked) {
    fan_out([&](kademlia_listener& l) { l.on_keyword_results(answer_id, keyword, tags, asked); }, false);
}
void kademlia_event_publisher::on_contact_added(const std::string& id, const std::string& ip, std::uint16_t udp_port) {
    fan_out([&](kademlia_listener& l) { l.on_contact_added(id, ip, udp_port); }, true);
}
void kademlia_event_publisher::on_error(std::int32_t code, const std::string& text) {
    fan_out([&](kademlia_listener& l) { l.on_error(code, text); }, true);
}
