// emule_data_event_publisher: the one event hub of a data manager. Its
// components raise an event by calling the event's operation here; the
// publisher calls the same operation, synchronously and in registration
// order, on every registered listener of that interface.
//
// A listener may add or remove listeners, or raise further events, from
// inside its handler. Removal only clears the listener's entry while a
// fan-out runs, so a removed listener is never called again, not even later
// in the fan-out that removed it, and the fan-out goes on with the next
// entry; cleared entries are dropped once no fan-out runs. Listeners added
// during a fan-out first hear the next event. The publisher owns none of its
// listeners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emule/emule_data_manager/emule_data_manager_inner_event.h"
#include "emule/emule_data_manager/emule_data_manager_listener.h"

class emule_data_event_publisher : public emule_data_manager_listener, public emule_data_manager_inner_event {
public:
    emule_data_event_publisher() = default;
    ~emule_data_event_publisher() override = default;

    emule_data_event_publisher(const emule_data_event_publisher&) = delete;
    emule_data_event_publisher& operator=(const emule_data_event_publisher&) = delete;

    void add_listener(emule_data_manager_listener* listener);
    // Every entry of listener is cleared.
    void remove_listener(emule_data_manager_listener* listener);

    void add_inner_listener(emule_data_manager_inner_event* inner_listener);
    // Removing the owner empties the whole inner list; any other inner
    // listener loses its first entry.
    void remove_inner_listener(emule_data_manager_inner_event* inner_listener);

    // The inner listener that is the data manager itself.
    void set_owner(emule_data_manager_inner_event* owner) { _owner = owner; }
    emule_data_manager_inner_event* owner() const { return _owner; }

    // When owner is the owner, every inner entry but the owner's is cleared,
    // so that no component acts on a download that is stopping.
    void detach_others(emule_data_manager_inner_event* owner);

    // Registered entries, cleared ones included (for tests and the debug
    // output).
    std::size_t listener_count() const { return _listeners.size(); }
    std::size_t inner_listener_count() const { return _inner_listeners.size(); }

    // emule_data_manager_listener
    void on_file_ready() override;
    void on_range_verified(const range& r) override;
    void on_range_corrupt(const range& r, const std::vector<std::string>& resource_ids) override;
    void on_cid(const std::uint8_t* cid, std::uint32_t length, bool verified) override;
    void on_complete() override;
    void on_closed() override;
    void on_error(std::uint32_t code) override;
    void on_cid_reset() override;
    void on_part_corrupt(const range& part) override;
    void on_file_name_changed(const std::string& folder, const std::string& name) override;

    // emule_data_manager_inner_event
    void range_verified(const range& r, bool repaired) override;
    void range_corrupt(const range& r) override;
    void range_repaired(const range& r) override;
    void on_disk(const range_queue& ranges) override;
    void read_done(const range_queue& ranges) override;
    void read_failed(const range_queue& ranges) override;
    void complete() override;
    void range_written(const range& r) override;
    void error(std::uint32_t code) override;
    void hash_job_done(const range& r) override;
    void hash_job_failed(const range& r) override;

private:
    template <typename Entry, typename Call>
    void fan_out(std::vector<Entry*>& list, Call call);
    // Drops cleared entries when no fan-out runs.
    void compact();

    std::vector<emule_data_manager_listener*> _listeners;
    std::vector<emule_data_manager_inner_event*> _inner_listeners;
    emule_data_manager_inner_event* _owner = nullptr;
    // Fan-outs running now (they nest when a handler raises an event).
    int _fan_out_depth = 0;
};
