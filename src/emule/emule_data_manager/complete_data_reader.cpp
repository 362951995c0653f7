/*
 * Keeps the list of bytes still missing and asks the bound input for them until the list is empty,
 * then hands the filled buffer to the callback. An answer at once keeps the loop in continue_read
 * going; a pending one leaves it, and the input's event enters it again through on_read_done.
 * Success and failure both reset the reader before calling back and touch no member afterwards, so
 * the callback may start the next read.
 */
#include "emule/emule_data_manager/complete_data_reader.h"

#include <utility>

#include "platform/assertion.h"

complete_data_reader::~complete_data_reader() {
    // Comes first because close still needs the sink to un-advise it.
    close();
    if (_sink_ptr != nullptr) {
        // Before Release: the sink may outlive this reference and must not call a reader that is
        // gone.
        data_input_com_objects().forget_owner(_sink_ptr);
        _sink_ptr->Release();
        _sink_ptr = nullptr;
    }
    // A parked buffer whose completion never came may still be written by
    // the input: it is given up rather than freed.
    for (parked_buffer& parked : _parked) static_cast<void>(parked.bytes.release());
}

IDataInputEvents* complete_data_reader::get_events_sink() {
    if (_sink_ptr == nullptr) _sink_ptr = data_input_com_objects().make_events_sink(this);
    return _sink_ptr;
}

void complete_data_reader::read(std::uint64_t start, std::uint32_t length, std::uint32_t read_value, data_input* input,
                                complete_data_read_callback* callback) {
    morvane_assert(length > 0);
    morvane_assert(input != nullptr);
    morvane_assert(callback != nullptr);
    reset();
    if (_data_input == nullptr) {
        _data_input = input;
        if (IDataInput* host = _data_input->host_object()) host->AddRef();
        _data_input->add_events_listener(get_events_sink());
    }
    morvane_assert(_data_input == input);
    _callback = callback;
    _read_value = read_value;
    _complete_range = range(start, length);
    _pending.assign(_complete_range);
    _data_buffer = std::make_unique<std::uint8_t[]>(length);
    // May call back before it returns, so the whole state of the read has to be set by now.
    continue_read(range());
}

bool complete_data_reader::is_reading() const {
    return _data_input != nullptr && _callback != nullptr && !_pending.empty();
}

void complete_data_reader::reset() {
    // An outstanding range means that the input still holds a pointer into the buffer. The buffer
    // is parked under exactly that sub-range, which release_parked compares with the event's
    // range.
    if (!_outstanding.empty() && _data_buffer != nullptr)
        _parked.push_back(parked_buffer{_outstanding, std::move(_data_buffer)});
    _outstanding = range();
    _data_buffer.reset();
    _pending.clear();
    _complete_range = range();
    _callback = nullptr;
}

void complete_data_reader::close() {
    reset();
    if (_data_input == nullptr) return;
    if (_sink_ptr != nullptr) _data_input->remove_events_listener(_sink_ptr);
    IDataInput* host = _data_input->host_object();
    _data_input = nullptr;
    // Last: the reference may have kept the input alive.
    if (host != nullptr) host->Release();
}

void complete_data_reader::fail() {
    morvane_assert(_callback != nullptr);
    morvane_assert(_data_buffer != nullptr);
    complete_data_read_callback* callback = _callback;
    // Copied out because reset clears it. The failure names the whole range asked for, even when
    // part of it was read.
    const range failed = _complete_range;
    reset();
    callback->on_read_failed(failed);
}

void complete_data_reader::continue_read(range sub) {
    for (;;) {
        if (_pending.empty()) {
            morvane_assert(_callback != nullptr);
            morvane_assert(_data_buffer != nullptr);
            complete_data_read_callback* callback = _callback;
            const range done = _complete_range;
            // Taken out before reset, so that the bytes live through the callback and are freed on
            // return.
            std::unique_ptr<std::uint8_t[]> buffer = std::move(_data_buffer);
            reset();
            callback->on_read_complete(done, buffer.get());
            return;
        }
        if (sub.empty()) sub = _pending.ranges().front();
        morvane_assert(_complete_range.is_contain(sub));
        const std::uint64_t offset = sub.start - _complete_range.start;
        morvane_assert(offset < _complete_range.length);
        // Blocks are far below 4 GiB; a longer sub-range cannot occur.
        const auto length = static_cast<std::uint32_t>(sub.length);
        const std::int32_t result = _data_input->read(sub.start, _data_buffer.get() + offset, length, _read_value);
        if (result == 0) {
            _outstanding = sub;
            return;
        }
        _outstanding = range();
        // A count above the length asked for is treated as a failure too.
        if (result < 0 || static_cast<std::uint32_t>(result) > length) {
            fail();
            return;
        }
        // A short answer is normal: of 1000 bytes asked for at 5000, 600 read leave 5600 to 5999
        // pending, and the next turn reads 400 bytes to offset 600.
        _pending.remove_range(range(sub.start, static_cast<std::uint64_t>(result)));
        sub = range();
    }
}

bool complete_data_reader::release_parked(const range& r) {
    for (auto it = _parked.begin(); it != _parked.end(); ++it) {
        if (it->r == r) {
            _parked.erase(it);
            return true;
        }
    }
    return false;
}

void complete_data_reader::on_read_done(const range& r) {
    if (release_parked(r)) return;
    if (!is_reading()) return;
    range again;
    // The completed range is read again, cut to the first missing stretch: with 5600 to 5999
    // pending, an event for 5000 to 5799 gives 5600 to 5799.
    if (!intersect_ranges(_pending.ranges().front(), r, again) || again.empty()) return;
    _outstanding = range();
    continue_read(again);
}

void complete_data_reader::on_read_failed(const range& r) {
    if (release_parked(r)) return;
    if (!is_reading()) return;
    if (!_pending.is_contain(r) && !(_outstanding == r)) return;
    // Cleared before fail: otherwise reset would park the buffer for a completion that has already
    // come.
    _outstanding = range();
    fail();
}
