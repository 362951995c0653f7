/*
 * Serves reads of a download's data and passes the publisher's inner events on to two lists of
 * sinks. A read is checked against the written ranges and handed to the I/O transfer; a result of
 * 0 parks it in _pending until read_done finishes it or read_failed drops it. Both lists share one
 * fan-out depth, which decides when cleared entries may be erased. Detaching switches the served
 * ranges to snapshots, and take_over_at_tear_down decides whether this object ends up owning the
 * transfer and the publisher.
 */
#include "emule/emule_data_manager/emule_data_input_imp.h"

#include <algorithm>
#include <utility>

#include "emule/emule_data_manager/emule_cfg_info.h"
#include "emule/emule_data_manager/emule_data_event_publisher.h"
#include "emule/emule_data_manager/emule_file_manager.h"
#include "emule/emule_data_manager/emule_io_transfer.h"
#include "platform/assertion.h"
#include "runtime/range_array.h"

emule_data_input_imp::emule_data_input_imp(emule_io_transfer* io_transfer, emule_data_event_publisher* publisher,
                                           emule_file_manager* file_manager, emule_cfg_info* cfg_info)
    : data_input(expose_tag{}),
      _io_transfer_ptr(io_transfer),
      _event_publisher_ptr(publisher),
      _cfg_info_ptr(cfg_info),
      _file_manager_ptr(file_manager) {
    morvane_assert(_cfg_info_ptr);
    morvane_assert(_file_manager_ptr);
    morvane_assert(_event_publisher_ptr);
    // Size and name are copied here, so they can still be answered once tear-down has dropped the
    // objects they came from.
    _file_size = _cfg_info_ptr->file_size();
    _file_name = _file_manager_ptr->file_name();
    _event_publisher_ptr->add_inner_listener(this);
}

emule_data_input_imp::~emule_data_input_imp() {
    if (_owns_io) {
        // The data manager is gone: the publisher and the I/O transfer are
        // this input's.
        delete _event_publisher_ptr;
        if (_io_transfer_ptr != nullptr) _io_transfer_ptr->destroy();
    } else if (_event_publisher_ptr != nullptr) {
        _event_publisher_ptr->remove_inner_listener(this);
    }
    _event_publisher_ptr = nullptr;
    _io_transfer_ptr = nullptr;
}

bool emule_data_input_imp::is_file_open() const {
    // A detached input counts as open without asking the file manager, which tear-down may already
    // have taken away.
    if (_detached) return true;
    if (_file_manager_ptr == nullptr) return false;
    const int state = _file_manager_ptr->state();
    return (state & emule_file_manager::flag_file_open) != 0 && (state & emule_file_manager::state_closed) == 0;
}

const range_queue& emule_data_input_imp::readable() const {
    // The null test matters after tear-down: the configuration information is forgotten then, and
    // the snapshot is all that is left to serve.
    return _detached || _cfg_info_ptr == nullptr ? _written_snapshot : _cfg_info_ptr->written_ranges();
}

const range_queue& emule_data_input_imp::available() const {
    return _detached || _cfg_info_ptr == nullptr ? _verified_snapshot : _cfg_info_ptr->verified_ranges();
}

void emule_data_input_imp::get_available_ranges(range_queue& out) { out = available(); }

void emule_data_input_imp::get_written_ranges(range_queue& out) const { out = readable(); }

void emule_data_input_imp::add_events_listener(IDataInputEvents* listener) {
    if (listener != nullptr) _listeners.push_back(listener);
}

void emule_data_input_imp::remove_events_listener(IDataInputEvents* listener) {
    // The entry is set to null instead of erased, so the indexes of a running fan-out stay valid.
    // The slot remains until a later purge at depth 0.
    std::replace(_listeners.begin(), _listeners.end(), listener, static_cast<IDataInputEvents*>(nullptr));
}

void emule_data_input_imp::add_written_listener(IDataInputEvents* listener) {
    if (listener != nullptr) _written_listeners.push_back(listener);
}

void emule_data_input_imp::remove_written_listener(IDataInputEvents* listener) {
    std::replace(_written_listeners.begin(), _written_listeners.end(), listener,
                 static_cast<IDataInputEvents*>(nullptr));
}

void emule_data_input_imp::hint(const range& r) {
    if (r.end() > _file_size || _io_transfer_ptr == nullptr || !is_file_open()) return;
    _io_transfer_ptr->hint(r);
}

std::int32_t emule_data_input_imp::read(std::uint64_t start, std::uint8_t* buffer, std::uint32_t length,
                                        std::uint32_t read_value) {
    if (buffer == nullptr || length == 0 || _io_transfer_ptr == nullptr || !is_file_open()) return -1;
    const range wanted(start, length);
    // The test uses the written ranges, not the verified ones that get_available_ranges reports.
    if (wanted.end() > _file_size || !readable().is_contain(wanted)) return -1;
    const std::int32_t result = _io_transfer_ptr->read(buffer, wanted, false, read_value);
    // The host loads the bytes and reports them; the read is finished then.
    if (result == 0) _pending.push_back(pending_read{wanted, buffer, read_value, 0});
    return result;
}

bool emule_data_input_imp::finish_read(pending_read& read) {
    // Each turn asks for what is still missing: of 100 bytes with 60 done, the next read starts at
    // start + 60 for 40 bytes.
    while (read.done < read.r.length) {
        const range rest(read.r.start + read.done, read.r.length - read.done);
        const std::int32_t n = _io_transfer_ptr == nullptr
                                   ? -1
                                   : _io_transfer_ptr->read(read.buffer + read.done, rest, false, read.read_value);
        // done keeps its value, so the next read_done resumes from there instead of from the
        // beginning.
        if (n == 0) return false;
        // A count above what was asked for is treated like an error. Setting done to 0 marks the
        // failure, which read_done can tell from success because read refuses a length of 0.
        if (n < 0 || static_cast<std::uint64_t>(n) > rest.length) {
            read.done = 0;
            return true;
        }
        read.done += static_cast<std::uint32_t>(n);
    }
    return true;
}

void emule_data_input_imp::fail_pending_reads() {
    std::vector<pending_read> failed;
    // Swapping empties _pending before a sink is called, so a sink that starts a new read adds to
    // the fresh list and not to the one being walked.
    failed.swap(_pending);
    for (const pending_read& read : failed) notify_read(-1, read.r);
}

void emule_data_input_imp::set_detached(int mode) {
    if (mode == 1) {
        // Calling with mode 1 again refreshes the snapshots while the information is there, but
        // the test on _kept_ptr below keeps it to a single extra reference.
        if (_cfg_info_ptr != nullptr) {
            _verified_snapshot = _cfg_info_ptr->verified_ranges();
            _written_snapshot = _cfg_info_ptr->written_ranges();
        }
        _detached = true;
        if (_kept_ptr == nullptr && host_object() != nullptr) {
            _kept_ptr = host_object();
            _kept_ptr->AddRef();
        }
        return;
    }
    // Values other than 0 and 1 change nothing.
    if (mode != 0) return;
    _detached = false;
    // This comes last because the release may destroy the object, after which no member may be
    // touched.
    release_kept();
}

void emule_data_input_imp::release_kept() {
    // The member is cleared first, as it may no longer exist once Release returns.
    IDataInput* kept = _kept_ptr;
    _kept_ptr = nullptr;
    // May delete this object (when the host and the data manager let go).
    if (kept != nullptr) kept->Release();
}

bool emule_data_input_imp::take_over_at_tear_down() {
    // From here on readable and available answer from the snapshots, whether or not the input is
    // detached.
    _cfg_info_ptr = nullptr;
    _file_manager_ptr = nullptr;
    if (!_detached) {
        // The file goes: reads still pending end here, failed.
        fail_pending_reads();
        return false;
    }
    const IDataInput* object = host_object();
    // Holders besides the host: this input's own reference and the kept one.
    const std::uint32_t own = 1 + (_kept_ptr != nullptr ? 1 : 0);
    // With a kept reference own is 2, so a count of 3 means that someone else still holds the
    // object, while 2 means nobody does.
    if (object != nullptr && data_input_com_objects().reference_count(object) > own) {
        // This flag makes the destructor delete the publisher and destroy the I/O transfer, so
        // after true the caller must leave both alone.
        _owns_io = true;
        return true;
    }
    _detached = false;
    fail_pending_reads();
    // The input's own reference still holds it.
    release_kept();
    return false;
}

void emule_data_input_imp::purge(std::vector<IDataInputEvents*>& list) {
    // A nested fan-out that ends must not shift the entries an outer one is still indexing, so
    // erasing waits for depth 0.
    if (_fan_out_depth == 0) std::erase(list, nullptr);
}

void emule_data_input_imp::notify_ranges_changed(const range_queue& all, const range_queue& added,
                                                 std::vector<IDataInputEvents*>& list) {
    const range_array all_array(all);
    const range_array added_array(added);
    ++_fan_out_depth;
    // The size is read again on each turn and entries are reached by index, so a sink may add a
    // listener although the vector can reallocate. Such a listener is still called in this same
    // round.
    for (std::size_t i = 0; i < list.size(); ++i) {
        IDataInputEvents* sink = list[i];
        if (sink != nullptr)
            sink->OnRangesChanged(all_array.count(), all_array.first(), added_array.count(), added_array.first());
    }
    --_fan_out_depth;
    purge(list);
}

void emule_data_input_imp::notify_read(std::int32_t failed, const range& r) {
    ++_fan_out_depth;
    // A sink registered in both lists is called twice for one read.
    for (auto* list : {&_listeners, &_written_listeners}) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            IDataInputEvents* sink = (*list)[i];
            if (sink != nullptr) sink->OnReadComplete(failed, r.start, r.length);
        }
    }
    --_fan_out_depth;
    purge(_listeners);
    purge(_written_listeners);
}

void emule_data_input_imp::range_verified(const range& r, bool repaired) {
    (void)repaired;
    if (_listeners.empty()) return;
    // The sinks get the complete available list together with the one range that was added.
    notify_ranges_changed(available(), range_queue(r), _listeners);
}

void emule_data_input_imp::range_corrupt(const range& r) {
    (void)r;
    if (_listeners.empty()) return;
    // Nothing was added, so the second list is empty and the sinks learn of the change from the
    // complete list alone.
    notify_ranges_changed(available(), range_queue(), _listeners);
}

void emule_data_input_imp::read_done(const range_queue& ranges) {
    // Each pending read that the loaded bytes touch is read into its buffer
    // now; the sinks hear of it once it holds the whole range.
    std::vector<std::pair<std::int32_t, range>> finished;
    for (auto it = _pending.begin(); it != _pending.end();) {
        // A read stays pending if the loaded ranges do not touch it, or if part of its bytes is
        // still not readable.
        if (!ranges.is_intersect(it->r) || !finish_read(*it)) {
            ++it;
            continue;
        }
        finished.emplace_back(it->done == it->r.length ? 0 : -1, it->r);
        it = _pending.erase(it);
    }
    // Sinks are told only after the walk, since one that calls read may append to _pending and
    // invalidate the iterator.
    for (const auto& [failed, r] : finished) notify_read(failed, r);
}

void emule_data_input_imp::read_failed(const range_queue& ranges) {
    std::vector<range> failed;
    for (auto it = _pending.begin(); it != _pending.end();) {
        // Any overlap fails the whole read: a pending read of bytes 0 to 100 ends with -1 even if
        // only 90 to 100 could not be loaded.
        if (ranges.is_intersect(it->r)) {
            failed.push_back(it->r);
            it = _pending.erase(it);
        } else {
            ++it;
        }
    }
    for (const range& r : failed) notify_read(-1, r);
}

void emule_data_input_imp::range_written(const range& r) {
    if (_written_listeners.empty()) return;
    // Only the written-range sinks hear this, and their complete list is the written ranges,
    // verified or not.
    notify_ranges_changed(readable(), range_queue(r), _written_listeners);
}
