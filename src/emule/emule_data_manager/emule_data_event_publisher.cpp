/*
 * Delivers each raised event to registered listeners through one shared loop, fan_out, over two
 * separate lists: one for the outward listener interface and one for the components' inner
 * interface. Handlers run inside the raising call and may change the lists, so removal nulls an
 * entry and compact erases the nulls once the shared depth counter is at zero. Removing the owner
 * is the exception, as it empties the inner list at once. The publisher does not turn an event of
 * one interface into one of the other.
 */
#include "emule/emule_data_manager/emule_data_event_publisher.h"

#include <algorithm>

#include "platform/assertion.h"

template <typename Entry, typename Call>
void emule_data_event_publisher::fan_out(std::vector<Entry*>& list, Call call) {
    // Scoped so that the depth is lowered and the cleanup runs even when a handler throws. With
    // one nested event the depth goes 1, 2, 1, 0, and only the last step compacts.
    struct depth_guard {
        emule_data_event_publisher* self;
        explicit depth_guard(emule_data_event_publisher* p) : self(p) { ++self->_fan_out_depth; }
        ~depth_guard() {
            if (--self->_fan_out_depth == 0) self->compact();
        }
    } guard(this);
    // The list may shrink (the owner's removal empties it) or grow while the
    // handlers run: each entry is read afresh, and entries added after the
    // start are left for the next event.
    const std::size_t count = list.size();
    // Indexes, not iterators, because an add from a handler can reallocate the vector.
    for (std::size_t i = 0; i < count && i < list.size(); ++i) {
        Entry* entry = list[i];
        if (entry != nullptr) call(entry);
    }
}

// Erasing moves later entries down, which would upset a running index: in A, B, C, erasing A while
// i is 0 puts C at index 1, and B would miss the event. Both lists wait on the same counter, even
// if just one is being walked.
void emule_data_event_publisher::compact() {
    if (_fan_out_depth != 0) return;
    std::erase(_listeners, nullptr);
    std::erase(_inner_listeners, nullptr);
}

void emule_data_event_publisher::add_listener(emule_data_manager_listener* listener) {
    morvane_assert(listener);
    _listeners.push_back(listener);
}

void emule_data_event_publisher::remove_listener(emule_data_manager_listener* listener) {
    morvane_assert(listener);
    std::replace(_listeners.begin(), _listeners.end(), listener, static_cast<emule_data_manager_listener*>(nullptr));
    compact();
}

void emule_data_event_publisher::add_inner_listener(emule_data_manager_inner_event* inner_listener) {
    morvane_assert(inner_listener);
    _inner_listeners.push_back(inner_listener);
}

void emule_data_event_publisher::remove_inner_listener(emule_data_manager_inner_event* inner_listener) {
    morvane_assert(inner_listener);
    if (inner_listener == _owner) {
        // Needs no deferral: a running fan_out compares its index with the current size, finds 0
        // and stops, so the remaining components do not hear the event in progress.
        _inner_listeners.clear();
        return;
    }
    // A component registered twice stays registered once after this and needs a second removal.
    const auto found = std::find(_inner_listeners.begin(), _inner_listeners.end(), inner_listener);
    if (found != _inner_listeners.end()) *found = nullptr;
    compact();
}

void emule_data_event_publisher::detach_others(emule_data_manager_inner_event* owner) {
    if (owner == nullptr || owner != _owner) return;
    for (auto& entry : _inner_listeners) {
        // Nulled rather than erased, so the owner keeps its position while a fan-out is running
        // and can still be reached in it.
        if (entry != _owner) entry = nullptr;
    }
    compact();
}

void emule_data_event_publisher::on_file_ready() {
    fan_out(_listeners, [&](emule_data_manager_listener* l) { l->on_file_ready(); });
}

void emule_data_event_publisher::on_range_verified(const range& r) {
    fan_out(_listeners, [&](emule_data_manager_listener* l) { l->on_range_verified(r); });
}

// The arguments are captured by reference, which holds because the handlers run before this call
// returns.
void emule_data_event_publisher::on_range_corrupt(const range& r, const std::vector<std::string>& resource_ids) {
    fan_out(_listeners, [&](emule_data_manager_listener* l) { l->on_range_corrupt(r, resource_ids); });
}

void emule_data_event_publisher::on_cid(const std::uint8_t* cid, std::uint32_t length, bool verified) {
    fan_out(_listeners, [&](emule_data_manager_listener* l) { l->on_cid(cid, length, verified); });
}

void emule_data_event_publisher::on_complete() {
    fan_out(_listeners, [&](emule_data_manager_listener* l) { l->on_complete(); });
}

void emule_data_event_publisher::on_closed() {
    fan_out(_listeners, [&](emule_data_manager_listener* l) { l->on_closed(); });
}

void emule_data_event_publisher::on_error(std::uint32_t code) {
    fan_out(_listeners, [&](emule_data_manager_listener* l) { l->on_error(code); });
}

void emule_data_event_publisher::on_cid_reset() {
    fan_out(_listeners, [&](emule_data_manager_listener* l) { l->on_cid_reset(); });
}

void emule_data_event_publisher::on_part_corrupt(const range& part) {
    fan_out(_listeners, [&](emule_data_manager_listener* l) { l->on_part_corrupt(part); });
}

void emule_data_event_publisher::on_file_name_changed(const std::string& folder, const std::string& name) {
    fan_out(_listeners, [&](emule_data_manager_listener* l) { l->on_file_name_changed(folder, name); });
}

void emule_data_event_publisher::range_verified(const range& r, bool repaired) {
    fan_out(_inner_listeners, [&](emule_data_manager_inner_event* l) { l->range_verified(r, repaired); });
}

void emule_data_event_publisher::range_corrupt(const range& r) {
    fan_out(_inner_listeners, [&](emule_data_manager_inner_event* l) { l->range_corrupt(r); });
}

void emule_data_event_publisher::range_repaired(const range& r) {
    fan_out(_inner_listeners, [&](emule_data_manager_inner_event* l) { l->range_repaired(r); });
}

// Despite its prefix this is an inner event, so outward listeners do not hear it.
void emule_data_event_publisher::on_disk(const range_queue& ranges) {
    fan_out(_inner_listeners, [&](emule_data_manager_inner_event* l) { l->on_disk(ranges); });
}

void emule_data_event_publisher::read_done(const range_queue& ranges) {
    fan_out(_inner_listeners, [&](emule_data_manager_inner_event* l) { l->read_done(ranges); });
}

void emule_data_event_publisher::read_failed(const range_queue& ranges) {
    fan_out(_inner_listeners, [&](emule_data_manager_inner_event* l) { l->read_failed(ranges); });
}

void emule_data_event_publisher::complete() {
    fan_out(_inner_listeners, [&](emule_data_manager_inner_event* l) { l->complete(); });
}

void emule_data_event_publisher::range_written(const range& r) {
    fan_out(_inner_listeners, [&](emule_data_manager_inner_event* l) { l->range_written(r); });
}

// Reaches the inner list only; outward listeners learn of an error when on_error is called.
void emule_data_event_publisher::error(std::uint32_t code) {
    fan_out(_inner_listeners, [&](emule_data_manager_inner_event* l) { l->error(code); });
}

void emule_data_event_publisher::hash_job_done(const range& r) {
    fan_out(_inner_listeners, [&](emule_data_manager_inner_event* l) { l->hash_job_done(r); });
}

void emule_data_event_publisher::hash_job_failed(const range& r) {
    fan_out(_inner_listeners, [&](emule_data_manager_inner_event* l) { l->hash_job_failed(r); });
}
