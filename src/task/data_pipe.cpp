#include "task/data_pipe.h"

#include <algorithm>

#include "kp_common/com_utility/query_interface.h"
#include "runtime/range_array.h"

void give_ranges(IRangesSetter* setter, const range_queue& ranges) {
    if (setter == nullptr) return;
    // The records are laid out in a local array that lasts through the SetRanges call.
    const range_array array(ranges);
    setter->SetRanges(array.count(), array.first());
}

data_pipe::data_pipe() : CUnknownSingleThread("data_pipe") {}

data_pipe::~data_pipe() = default;

HRESULT data_pipe::QueryInterface(const IID& iid, void** out) {
    IEmuleDataPipe* face = this;
    return query_interface(face, iid, out, {{IID_IEmuleDataPipe, face}, {IID_IDataPipe, face}});
}

HRESULT data_pipe::Advise(IDataPipeEvents* sink) {
    if (sink == nullptr) return E_INVALIDARG;
    // Keeps each sink in the list at most once, so an event reaches it once and a single Unadvise
    // removes it fully.
    if (std::find(_sinks.begin(), _sinks.end(), sink) != _sinks.end()) return E_FAIL;
    _sinks.push_back(sink);
    return S_OK;
}

// A sink that is not in the list, null included, changes nothing and still gives S_OK, so a
// repeated call does no harm.
HRESULT data_pipe::Unadvise(IDataPipeEvents* sink) {
    auto it = std::find(_sinks.begin(), _sinks.end(), sink);
    if (it != _sinks.end()) _sinks.erase(it);
    return S_OK;
}

// S_FALSE is a success code too: callers must compare with S_OK, as SUCCEEDED would read both
// answers as true.
HRESULT data_pipe::QueryFlag5() { return query_flag_5() ? S_OK : S_FALSE; }
HRESULT data_pipe::QueryFlag6() { return query_flag_6() ? S_OK : S_FALSE; }
HRESULT data_pipe::QueryFlag11() { return query_flag_11() ? S_OK : S_FALSE; }

HRESULT data_pipe::GetPeerRanges(IRangesSetter* setter) {
    get_peer_ranges(setter);
    return S_OK;
}

HRESULT data_pipe::GetAssignedRanges(IRangesSetter* setter) {
    get_assigned_ranges(setter);
    return S_OK;
}

HRESULT data_pipe::GetRequestedRanges(IRangesSetter* setter) {
    get_requested_ranges(setter);
    return S_OK;
}

HRESULT data_pipe::AssignRanges(std::uint32_t count, const range_record* first) {
    range_queue ranges;
    array_to_ranges(count, first, ranges);
    assign_ranges(ranges);
    return S_OK;
}

HRESULT data_pipe::GetMaxValue(std::uint64_t* value) {
    if (value == nullptr) return E_POINTER;
    *value = get_max_value();
    return S_OK;
}

HRESULT data_pipe::Open() {
    open();
    return S_OK;
}

HRESULT data_pipe::Close() {
    close();
    return S_OK;
}

HRESULT data_pipe::GetBlockSize(std::uint32_t* size) {
    if (size == nullptr) return E_POINTER;
    *size = get_block_size();
    return S_OK;
}

HRESULT data_pipe::GetDispatchUnit(std::uint32_t* unit) {
    if (unit == nullptr) return E_POINTER;
    *unit = get_dispatch_unit();
    return S_OK;
}

HRESULT data_pipe::SetDispatchUnit(std::uint32_t unit) {
    set_dispatch_unit(unit);
    return S_OK;
}

HRESULT data_pipe::GetResource(IResource** resource) {
    // The reference that get_resource adds passes straight to the caller. S_OK does not promise a
    // resource, so the stored pointer has to be tested as well.
    if (resource == nullptr) return E_POINTER;
    *resource = get_resource();
    return S_OK;
}

HRESULT data_pipe::IsLowId(std::uint32_t* low_id) {
    if (low_id == nullptr) return E_POINTER;
    *low_id = is_low_id() ? 1 : 0;
    return S_OK;
}

template <typename Event>
void data_pipe::raise(Event event) {
    if (_sinks.empty()) return;
    // A sink may un-advise itself or another one from inside its event.
    const std::vector<IDataPipeEvents*> snapshot = _sinks;
    // With sinks A, B and C, A may un-advise B in its event: the copy still lists B, the search no
    // longer finds it, and C is called next. Looping over _sinks itself would go on with iterators
    // that the erase made invalid. A sink advised during the event is not in the copy and waits
    // for the next one. _sinks is read on each turn, so the pipe must stay alive until the loop
    // ends.
    for (IDataPipeEvents* sink : snapshot) {
        if (std::find(_sinks.begin(), _sinks.end(), sink) == _sinks.end()) continue;
        event(sink);
    }
}

void data_pipe::notify_opened() {
    raise([](IDataPipeEvents* s) { s->OnOpened(); });
}
void data_pipe::notify_closed() {
    raise([](IDataPipeEvents* s) { s->OnClosed(); });
}
void data_pipe::notify_connecting() {
    raise([](IDataPipeEvents* s) { s->OnConnecting(); });
}
void data_pipe::notify_connected() {
    raise([](IDataPipeEvents* s) { s->OnConnected(); });
}
void data_pipe::notify_connection_ready() {
    raise([](IDataPipeEvents* s) { s->OnConnectionReady(); });
}
void data_pipe::notify_transfer_accepted() {
    raise([](IDataPipeEvents* s) { s->OnTransferAccepted(); });
}
void data_pipe::notify_connection_closed() {
    raise([](IDataPipeEvents* s) { s->OnConnectionClosed(0); });
}
void data_pipe::notify_data_received(std::uint64_t start, std::uint64_t length) {
    raise([=](IDataPipeEvents* s) { s->OnDataReceived(start, length); });
}
void data_pipe::notify_data_sent(std::uint64_t start, std::uint64_t length) {
    raise([=](IDataPipeEvents* s) { s->OnDataSent(start, length); });
}
void data_pipe::notify_ranges_wanted() {
    raise([](IDataPipeEvents* s) { s->OnRangesWanted(); });
}
