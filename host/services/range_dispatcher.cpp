#include "host/services/range_dispatcher.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/services/asyn_io_service_core.h"
#include "host/services/host_com_object.h"
#include "host/services/host_log.h"
#include "platform/host_api/data_objects.h"
#include "platform/host_api/dispatcher_objects.h"
#include "platform/host_api/resource.h"
#include "platform/win32/clock.h"

namespace kp_host_dispatch {

// ---------------------------------------------------------------------------
// The assignment rules

namespace {

// True when a and b share a byte that `barred` does not hold.
bool meet_outside(const range_list& a, const range_list& b, const range_list& barred) {
    const auto& x = a.records();
    const auto& y = b.records();
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < x.size() && j < y.size()) {
        const std::uint64_t start = std::max(x[i].start, y[j].start);
        const std::uint64_t end = std::min(x[i].start + x[i].length, y[j].start + y[j].length);
        if (start < end && !barred.contains(start, end - start)) return true;
        if (x[i].start + x[i].length < y[j].start + y[j].length) {
            ++i;
        } else {
            ++j;
        }
    }
    return false;
}

}  // namespace

range_assigner::range_assigner(const dispatch_geometry& geometry, const range_list& needed, const range_list& priority)
    : _geometry(geometry), _needed(needed) {
    if (_geometry.unit_size == 0) _geometry.unit_size = range_dispatch_unit;
    if (_geometry.part_size == 0) _geometry.part_size = range_dispatcher_piece_size;
    _geometry.part_size = std::max(_geometry.part_size, _geometry.unit_size);
    _needed.cut_at(_geometry.file_size);
    for (const range_record& r : _needed.records()) _free.emplace_hint(_free.end(), r.start, r.start + r.length);
    if (!priority.empty()) _priority_free = _needed.intersection(priority);
    // A part that is needed only in part has bytes downloaded already: it
    // holds an end of a needed range that is not a part boundary.
    const std::uint64_t p = _geometry.part_size;
    std::vector<std::uint64_t> started;
    for (const range_record& r : _needed.records()) {
        if (r.start % p != 0) started.push_back(r.start / p);
        const std::uint64_t end = r.start + r.length;
        if (end % p != 0 && end < _geometry.file_size) started.push_back(end / p);
    }
    // In order already; a part holding several ends is counted once.
    started.erase(std::unique(started.begin(), started.end()), started.end());
    for (const std::uint64_t index : started) start_part(index);
}

std::uint64_t range_assigner::part_end(std::uint64_t index) const {
    const std::uint64_t start = index * _geometry.part_size;
    return _geometry.file_size - start > _geometry.part_size ? start + _geometry.part_size : _geometry.file_size;
}

range_record range_assigner::unit_at(std::uint64_t offset) const {
    const std::uint64_t index = offset / _geometry.part_size;
    const std::uint64_t part_start = index * _geometry.part_size;
    const std::uint64_t end_of_part = part_end(index);
    const std::uint64_t start = part_start + (offset - part_start) / _geometry.unit_size * _geometry.unit_size;
    const std::uint64_t end = end_of_part - start > _geometry.unit_size ? start + _geometry.unit_size : end_of_part;
    return range_record{start, end - start};
}

range_list range_assigner::free_within(std::uint64_t start, std::uint64_t end) const {
    range_list out;
    auto it = _free.upper_bound(start);
    if (it != _free.begin() && std::prev(it)->second > start) --it;
    for (; it != _free.end() && it->first < end; ++it) {
        const std::uint64_t s = std::max(it->first, start);
        const std::uint64_t e = std::min(it->second, end);
        out.add(s, e - s);
    }
    return out;
}

bool range_assigner::first_free_byte(const range_list& bytes, const range_list& barred, std::uint64_t& at) const {
    for (const range_record& r : bytes.records()) {
        range_list candidates = free_within(r.start, r.start + r.length);
        candidates.remove(barred);
        if (!candidates.empty()) {
            at = candidates.records().front().start;
            return true;
        }
    }
    return false;
}

void range_assigner::start_part(std::uint64_t index) {
    const std::uint64_t free = free_within(index * _geometry.part_size, part_end(index)).total();
    auto [it, added] = _started.try_emplace(index, free);
    if (!added) {
        _started_order.erase({it->second, index});
        it->second = free;
    }
    if (free > 0) _started_order.insert({free, index});
}

void range_assigner::take(const range_list& bytes) {
    for (const range_record& r : bytes.records()) {
        const std::uint64_t end = r.start + r.length;
        auto it = _free.upper_bound(r.start);
        if (it != _free.begin() && std::prev(it)->second > r.start) --it;
        while (it != _free.end() && it->first < end) {
            const std::uint64_t s = it->first;
            const std::uint64_t e = it->second;
            it = _free.erase(it);
            if (s < r.start) _free.emplace(s, r.start);
            if (e > end) {
                _free.emplace(end, e);
                break;
            }
        }
    }
    if (!_priority_free.empty()) _priority_free.remove(bytes);
    const std::uint64_t p = _geometry.part_size;
    for (const range_record& r : bytes.records()) {
        const std::uint64_t last = (r.start + r.length - 1) / p;
        for (std::uint64_t index = r.start / p; index <= last; ++index) start_part(index);
    }
}

void range_assigner::reserve(const range_list& assigned) {
    range_list held;
    for (const range_record& r : assigned.records()) held.add(free_within(r.start, r.start + r.length));
    take(held);
}

range_list range_assigner::take_unit(const range_list& has, const range_list& barred) {
    std::uint64_t first_byte = 0;
    bool found = false;
    range_list priority_has;
    if (!_priority_free.empty()) {
        priority_has = _priority_free.intersection(has);
        found = first_free_byte(priority_has, barred, first_byte);
    }
    if (!found) {
        priority_has.clear();
        // The preferred started part that the peer can serve; without one,
        // the first free byte it has lies in a part nobody has started.
        for (const auto& [free, index] : _started_order) {
            const std::uint64_t start = index * _geometry.part_size;
            if (first_free_byte(has.slice(start, part_end(index)), barred, first_byte)) {
                found = true;
                break;
            }
        }
    }
    if (!found && !first_free_byte(has, barred, first_byte)) return {};

    const range_record cell = unit_at(first_byte);
    const std::uint64_t cell_end = cell.start + cell.length;
    range_list unit = free_within(cell.start, cell_end)
                          .intersection(priority_has.empty() ? has.slice(cell.start, cell_end)
                                                             : priority_has.slice(cell.start, cell_end));
    unit.remove(barred);
    take(unit);
    return unit;
}

bool range_assigner::has_needed(const range_list& has, const range_list& barred) const {
    return meet_outside(_needed, has, barred);
}

// ---------------------------------------------------------------------------
// The COM objects

namespace {

using kp_host_io::com_ref;

// Private id through which the service recognises its own dispatchers.
inline constexpr IID IID_host_range_dispatcher = "{4B7E2C19-8D36-4F0A-9E51-2A6C83D7F4B0}"_guid;

// The timer id of a dispatcher's tick.
constexpr std::uint32_t tick_timer_id = 1;

// An IRangesSetter on the stack for one call into the kernel: it keeps the
// array it is given as a range list. The records are not trusted to be
// sorted or disjoint; they are normalised on the way in.
class range_collector final : public IRangesSetter {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IRangesSetter || iid == IID_IUnknown) {
            AddRef();
            *out = static_cast<IRangesSetter*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The object lives on the caller's stack: the count is only kept.
    ULONG AddRef() override { return ++_refs; }
    ULONG Release() override { return --_refs; }
    HRESULT SetRanges(std::uint32_t count, const range_record* first) override {
        _ranges = range_list::from_records(count, first);
        return S_OK;
    }
    const range_list& ranges() const { return _ranges; }

private:
    ULONG _refs = 1;
    range_list _ranges;
};

// The dispatcher's handle of one resource, as IErrorCorrect::
// IsResourceClear takes it. It holds the resource until the resource is
// removed; after that it answers E_FAIL.
class CDispatchedResource final : public host_com_object<IDispatchedResource_reserved_stubs> {
public:
    explicit CDispatchedResource(IResource* resource) : _resource(resource) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IUnknown) {
            AddRef();
            *out = static_cast<IUnknown*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT GetResource(IResource** resource) override {
        if (resource == nullptr) return E_POINTER;
        *resource = _resource.get();
        if (*resource == nullptr) return E_FAIL;
        (*resource)->AddRef();
        return S_OK;
    }

    void forget() { _resource = {}; }

private:
    com_ref<IResource> _resource;
};

class CRangeDispatcher;
struct pipe_entry;

// The sink a dispatcher advises on one pipe.
class CPipeEvents final : public host_com_object<IDataPipeEvents> {
public:
    CPipeEvents(CRangeDispatcher* owner, pipe_entry* entry) : _owner(owner), _entry(entry) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IUnknown) {
            AddRef();
            *out = static_cast<IUnknown*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT OnOpened() override;
    HRESULT OnClosed() override;
    HRESULT OnConnecting() override;
    HRESULT OnConnected() override;
    HRESULT OnConnectionReady() override;
    HRESULT OnTransferAccepted() override;
    HRESULT reserved_9() override { return S_OK; }
    HRESULT OnConnectionClosed(std::uint32_t) override;
    HRESULT OnDataReceived(std::uint64_t start, std::uint64_t length) override;
    HRESULT OnDataSent(std::uint64_t, std::uint64_t) override { return S_OK; }
    HRESULT OnRangesWanted() override;

    // The dispatcher let go of the pipe: later calls do nothing.
    void detach() {
        _owner = nullptr;
        _entry = nullptr;
    }

private:
    CRangeDispatcher* _owner;
    pipe_entry* _entry;
};

// A dispatcher's timer and message sink: the tick and the posted turns.
class CDispatchTicker final : public host_com_object<IAsynTimerEvents, IAsynMessageEvents> {
public:
    explicit CDispatchTicker(CRangeDispatcher* owner) : _owner(owner) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IAsynTimerEvents || iid == IID_IUnknown) {
            *out = static_cast<IAsynTimerEvents*>(this);
        } else if (iid == IID_IAsynMessageEvents) {
            *out = static_cast<IAsynMessageEvents*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    HRESULT OnTimer(std::uint32_t timer_id) override;
    HRESULT OnMessage(std::uintptr_t, std::uintptr_t, std::uintptr_t) override;
    HRESULT OnCancel(std::uintptr_t, std::uintptr_t, std::uintptr_t) override { return S_OK; }

    void detach() { _owner = nullptr; }

private:
    ~CDispatchTicker() = default;
    CRangeDispatcher* _owner;
};

struct resource_entry {
    com_ref<IResource> resource;
    // Made on the first question to IErrorCorrect about this resource; one
    // reference held.
    CDispatchedResource* handle = nullptr;
    // True once GetDataPipe was called (or must not be: AttachResource).
    bool pipe_asked = false;
    bool removed = false;
};

struct pipe_entry {
    // Names the pipe in the records of who delivered and who re-fetches
    // what; never 0, never reused.
    std::uint64_t serial = 0;
    com_ref<IDataPipe> pipe;
    // Null until the pipe's resource is known; a pipe is driven only then.
    resource_entry* owner = nullptr;
    CPipeEvents* sink = nullptr;  // one reference held
    bool advised = false;
    bool open = false;
    bool ever_opened = false;
    // The peer had nothing the task needs that it may fetch: the pipe is
    // closed until ranges free up (`freed_seen` is the dispatcher's count of
    // freeing events then). `marked`: it had none of the needed bytes at all,
    // and its resource was marked for the task to drop.
    bool useless = false;
    bool marked = false;
    std::uint64_t freed_seen = 0;
    // Asked again after ranges freed up: it opens without the reopen delay.
    bool reopen_at_once = false;
    bool removed = false;
    // The connection to the peer closed (OnConnectionClosed) and the peer
    // has not transferred since: the pipe gets no work meanwhile.
    bool connection_down = false;
    // The assignment differs from the one the pipe was last given.
    bool dirty = true;
    std::uint64_t last_activity_ms = 0;
    std::uint64_t closed_at_ms = 0;
    // What the pipe still has to fetch of what it was given.
    range_list assigned;
    // The ranges its resource delivered corrupt.
    range_list barred;
    // What the peer had when it was last asked (GetPeerRanges).
    range_list peer_has;
    // How many of the dispatcher's corrupt ranges were asked about.
    std::size_t corrupt_checked = 0;

    bool driven() const { return !removed && owner != nullptr && advised; }
    // Open and able to take work now.
    bool working() const { return driven() && open && !useless && !connection_down; }
};

// A corrupt range fetched again. Its bytes go to one pipe at a time, so that
// when they come corrupt again exactly one resource delivered them and the
// kernel blames it.
struct refetch_entry {
    range_record bytes;
    // The pipes (serials) that delivered into the range before it was found
    // corrupt: the last to be chosen to fetch it again.
    std::vector<std::uint64_t> delivered_by;
    // The pipes that were given the range to fetch again, in order.
    std::vector<std::uint64_t> tried;
    // The pipe that fetches it now; 0 for none.
    std::uint64_t fetcher = 0;
};

bool has_serial(const std::vector<std::uint64_t>& list, std::uint64_t serial) {
    return std::find(list.begin(), list.end(), serial) != list.end();
}

class CRangeDispatcher final : public host_com_object<IRangeDispatcher_reserved_stubs, IHostSubTaskSource> {
public:
    CRangeDispatcher(IAsynIoService* io, const range_dispatcher_settings& settings, IErrorCorrect* error_correct,
                     IPriorityRangesGetter* priority_ranges, IUndownloadRangesGetter* undownload_ranges,
                     ITaskInfoForDispatcher* task_info)
        : _io(io),
          _settings(settings),
          _error_correct(error_correct),
          _priority_ranges(priority_ranges),
          _undownload_ranges(undownload_ranges),
          _task_info(task_info) {
        if (_settings.tick_ms == 0) _settings.tick_ms = 1;
        _ticker = new CDispatchTicker(this);
        _io->RegisterMessageSink(_ticker);
        _io->SetTimer(_ticker, tick_timer_id, _settings.tick_ms, 1);
    }

    // The dispatcher behind a face the service made; null for any other.
    static CRangeDispatcher* from(IRangeDispatcher* face) {
        void* own = nullptr;
        if (face == nullptr || FAILED(face->QueryInterface(IID_host_range_dispatcher, &own))) return nullptr;
        return static_cast<CRangeDispatcher*>(own);
    }

    // IUnknown
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_host_range_dispatcher) {
            *out = this;  // no reference
            return S_OK;
        }
        if (iid == IID_IRangeDispatcher || iid == IID_IUnknown) {
            *out = static_cast<IRangeDispatcher*>(this);
        } else if (iid == IID_IHostSubTaskSource) {
            *out = static_cast<IHostSubTaskSource*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    // IRangeDispatcher
    HRESULT AttachResource(IResource* resource) override { return add_resource(resource, false); }
    HRESULT AddResources(std::uint32_t count, IResource* const* resources) override {
        if (count > 0 && resources == nullptr) return E_INVALIDARG;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (resources[i] != nullptr) add_resource(resources[i], true);
        }
        return S_OK;
    }
    HRESULT AddResource(IResource* resource) override { return add_resource(resource, true); }
    HRESULT RemoveResource(IResource* resource) override {
        if (resource_entry* entry = find_resource(resource)) drop_resource(*entry);
        purge();
        return S_OK;
    }
    HRESULT NeedMoreSources() override {
        if (_shut) return S_FALSE;
        if (_needed_known && _needed.empty()) return S_FALSE;
        return pipe_count() < _settings.source_limit ? S_OK : S_FALSE;
    }
    HRESULT SetRunMode(std::uint32_t mode, std::uint32_t) override {
        _run_mode = mode;
        return S_OK;
    }
    HRESULT AddPipe(IDataPipe* pipe) override {
        if (pipe == nullptr) return E_INVALIDARG;
        if (_shut || find_pipe(pipe) != nullptr) return S_OK;
        auto entry = std::make_unique<pipe_entry>();
        entry->serial = ++_last_serial;
        entry->pipe = com_ref<IDataPipe>(pipe);
        _pipes.push_back(std::move(entry));
        schedule_turn();
        return S_OK;
    }
    HRESULT RemovePipe(IDataPipe* pipe) override {
        if (pipe_entry* entry = find_pipe(pipe)) drop_pipe(*entry);
        purge();
        return S_OK;
    }
    HRESULT GetResourceCount(std::uint32_t* count) override {
        if (count == nullptr) return E_POINTER;
        *count = static_cast<std::uint32_t>(
            std::count_if(_resources.begin(), _resources.end(), [](const auto& r) { return !r->removed; }));
        return S_OK;
    }
    HRESULT GetPipeCount(std::uint32_t* count) override {
        if (count == nullptr) return E_POINTER;
        *count = pipe_count();
        return S_OK;
    }
    HRESULT SetPieceSize(std::uint32_t size) override {
        if (size == 0) return E_INVALIDARG;
        _piece_size = size;
        return S_OK;
    }
    HRESULT AddErrorRanges(std::uint32_t count, const range_record* first) override {
        if (!is_well_formed_range_array(count, first)) return E_INVALIDARG;
        if (_shut) return S_OK;
        if (count > 0) ++_freed;
        for (std::uint32_t i = 0; i < count; ++i) {
            _error_needed.add(first[i].start, first[i].length);
            // A range reported again is asked about again: another resource
            // may be blamed for it this time.
            _corrupt.push_back(first[i]);
            add_refetch(first[i]);
        }
        if (count > 0) schedule_turn();
        return S_OK;
    }

    // Drops every resource, pipe and dispatcher object and stops the tick;
    // later calls do nothing.
    void shutdown() {
        if (_shut) return;
        _shut = true;
        if (_timeline) timeline_flush(0);
        for (auto& p : _pipes) {
            if (!p->removed) drop_pipe(*p);
        }
        for (auto& r : _resources) {
            if (!r->removed) drop_resource(*r);
        }
        _error_correct = {};
        _priority_ranges = {};
        _undownload_ranges = {};
        _task_info = {};
        if (_ticker != nullptr) {
            _io->KillTimers(_ticker);
            _io->UnregisterMessageSink(_ticker);
            _ticker->detach();
            _ticker->Release();
            _ticker = nullptr;
        }
        purge();
    }

    // From the ticker.
    void on_tick() { turn(true); }
    void on_posted() {
        _turn_posted = false;
        turn(false);
    }

    // From the pipe sinks; they run inside calls of the kernel, so they only
    // note what happened and leave the rest to a turn.
    void on_opened(pipe_entry& p) {
        if (!p.open) {
            p.open = true;
            p.ever_opened = true;
            p.connection_down = false;
            p.assigned.clear();
            p.dirty = true;
        }
        note_activity(p);
        schedule_turn();
    }
    void on_closed(pipe_entry& p) {
        if (!p.open) return;
        close_entry(p, kp_clock::now_ms());
        schedule_turn();
    }
    void note_activity(pipe_entry& p) { p.last_activity_ms = kp_clock::now_ms(); }
    // The peer's connection is gone: its bytes are free for other pipes at
    // once, and the pipe waits, open, until the peer transfers again.
    void on_connection_closed(pipe_entry& p) {
        if (!p.open || p.connection_down) return;
        p.connection_down = true;
        note_freed(p.assigned);
        p.assigned.clear();
        p.dirty = true;
        schedule_turn();
    }
    // The peer accepted our request, wants ranges or sent data: it transfers.
    void on_ranges_wanted(pipe_entry& p) {
        note_activity(p);
        p.connection_down = false;
        schedule_turn();
    }
    void on_data(pipe_entry& p, std::uint64_t start, std::uint64_t length) {
        length = std::min(length, UINT64_MAX - start);
        if (length == 0) return;
        note_activity(p);
        p.connection_down = false;
        if (_timeline) timeline_data(p, length);
        note_delivery(p, start, length);
        _error_needed.remove(start, length);
        bool others_changed = false;
        if (!p.assigned.contains(start, length)) {
            // Bytes the pipe was not given: whoever had them has them no
            // more, and they are not given out again.
            for (auto& other : _pipes) {
                if (other.get() == &p || other->removed || !other->assigned.overlaps(start, length)) continue;
                other->assigned.remove(start, length);
                other->dirty = true;
                others_changed = true;
            }
        }
        // The pipe itself drops what it received from its assignment.
        p.assigned.remove(start, length);
        if (others_changed || p.assigned.total() <= _settings.refill_level) schedule_turn();
    }

private:
    ~CRangeDispatcher() { shutdown(); }

    std::uint32_t pipe_count() const {
        return static_cast<std::uint32_t>(
            std::count_if(_pipes.begin(), _pipes.end(), [](const auto& p) { return !p->removed; }));
    }

    resource_entry* find_resource(IResource* resource) {
        if (resource == nullptr) return nullptr;
        for (auto& r : _resources) {
            if (!r->removed && r->resource.get() == resource) return r.get();
        }
        return nullptr;
    }
    pipe_entry* find_pipe(IDataPipe* pipe) {
        if (pipe == nullptr) return nullptr;
        for (auto& p : _pipes) {
            if (!p->removed && p->pipe.get() == pipe) return p.get();
        }
        return nullptr;
    }

    HRESULT add_resource(IResource* resource, bool ask_for_pipe) {
        if (resource == nullptr) return E_INVALIDARG;
        if (_shut || find_resource(resource) != nullptr) return S_OK;
        auto entry = std::make_unique<resource_entry>();
        entry->resource = com_ref<IResource>(resource);
        entry->pipe_asked = !ask_for_pipe;
        _resources.push_back(std::move(entry));
        schedule_turn();
        return S_OK;
    }

    // Lets go of a pipe: un-advised, released, its assignment free again.
    void drop_pipe(pipe_entry& p) {
        p.removed = true;
        if (p.advised) {
            p.advised = false;
            p.pipe->Unadvise(p.sink);
        }
        if (p.sink != nullptr) {
            p.sink->detach();
            p.sink->Release();
            p.sink = nullptr;
        }
        p.pipe = {};
        p.owner = nullptr;
        note_freed(p.assigned);
        p.assigned.clear();
        schedule_turn();
    }

    // Lets go of a resource, and of its pipe.
    void drop_resource(resource_entry& r) {
        r.removed = true;
        for (auto& p : _pipes) {
            if (!p->removed && p->owner == &r) drop_pipe(*p);
        }
        if (r.handle != nullptr) {
            r.handle->forget();
            r.handle->Release();
            r.handle = nullptr;
        }
        r.resource = {};
    }

    // Erases dropped entries, unless a turn is walking the lists.
    void purge() {
        if (_in_turn) return;
        std::erase_if(_pipes, [](const auto& p) { return p->removed; });
        std::erase_if(_resources, [](const auto& r) { return r->removed; });
    }

    void schedule_turn() {
        if (_shut || _turn_posted || _ticker == nullptr) return;
        if (SUCCEEDED(_io->PostMessage(_ticker, 0, 0, 0))) _turn_posted = true;
    }

    CDispatchedResource* handle_of(resource_entry& r) {
        if (r.handle == nullptr) r.handle = new CDispatchedResource(r.resource.get());
        return r.handle;
    }

    // Counts a freeing event when `bytes` (an assignment let go of) is not
    // empty: the pipes that had nothing to fetch are asked again.
    void note_freed(const range_list& bytes) {
        if (!bytes.empty()) ++_freed;
    }

    void close_entry(pipe_entry& p, std::uint64_t now) {
        p.open = false;
        p.connection_down = false;
        p.closed_at_ms = now;
        note_freed(p.assigned);
        p.assigned.clear();
        p.dirty = true;
    }

    // One turn: every call into the kernel happens here, each followed by a
    // check that the call did not end the registration or drop the entry.
    // The lists may grow during the turn; they shrink only after it.
    void turn(bool tick) {
        if (_shut || _in_turn) return;
        com_ref<CRangeDispatcher> self(this);
        _in_turn = true;
        const std::uint64_t now = kp_clock::now_ms();
        take_pipes();
        if (!_shut) link_pipes();
        if (!_shut) check_blame();
        if (!_shut && read_needed()) {
            lift_conflicting_blame();
            ask_again();
            if (tick) close_idle_pipes(now);
            if (!_shut) open_pipes(now);
            if (!_shut) choose_refetchers();
            if (!_shut) assign(now);
        }
        _in_turn = false;
        purge();
    }

    // Asks each resource added for its pipe, once.
    void take_pipes() {
        for (std::size_t i = 0; i < _resources.size() && !_shut; ++i) {
            resource_entry& r = *_resources[i];
            if (r.removed || r.pipe_asked) continue;
            r.pipe_asked = true;
            IDataPipe* raw = nullptr;
            r.resource->GetDataPipe(&raw);
            const auto pipe = com_ref<IDataPipe>::adopt(raw);
            if (!pipe || _shut || r.removed) continue;
            if (pipe_entry* known = find_pipe(raw)) {
                if (known->owner == nullptr) known->owner = &r;
                continue;
            }
            auto entry = std::make_unique<pipe_entry>();
            entry->serial = ++_last_serial;
            entry->pipe = pipe;
            entry->owner = &r;
            _pipes.push_back(std::move(entry));
        }
    }

    // Finds the resource of each pipe added on its own, and advises the
    // pipes whose resource is known.
    void link_pipes() {
        for (std::size_t i = 0; i < _pipes.size() && !_shut; ++i) {
            pipe_entry& p = *_pipes[i];
            if (p.removed) continue;
            if (p.owner == nullptr) {
                IResource* raw = nullptr;
                p.pipe->GetResource(&raw);
                const auto resource = com_ref<IResource>::adopt(raw);
                if (_shut || p.removed) continue;
                p.owner = find_resource(raw);
            }
            if (p.owner != nullptr && !p.advised) {
                if (p.sink == nullptr) p.sink = new CPipeEvents(this, &p);
                p.advised = SUCCEEDED(p.pipe->Advise(p.sink));
            }
        }
    }

    // Asks, for every corrupt range a pipe was not yet asked about, whether
    // the pipe's resource delivered it.
    void check_blame() {
        for (std::size_t i = 0; i < _pipes.size() && !_shut; ++i) {
            pipe_entry& p = *_pipes[i];
            while (p.driven() && p.corrupt_checked < _corrupt.size()) {
                const range_record r = _corrupt[p.corrupt_checked++];
                std::uint32_t clear = 1;
                const HRESULT result = _error_correct->IsResourceClear(r.start, r.length, handle_of(*p.owner), &clear);
                if (_shut) return;
                if (SUCCEEDED(result) && clear == 0 && !p.removed) {
                    p.barred.add(r.start, r.length);
                    if (host_log::verbose()) {
                        host_log::write("range dispatcher: [" + std::to_string(r.start) + ", " +
                                        std::to_string(r.start + r.length) +
                                        ") came corrupt through a pipe, which never gets it again");
                    }
                }
            }
        }
    }

    // What is needed and what comes first; false when the task cannot say.
    bool read_needed() {
        range_collector needed;
        std::uint64_t size = 0;
        const HRESULT result = _undownload_ranges->GetUndownloadRanges(&needed, &size);
        if (_shut || FAILED(result)) return false;
        range_collector priority;
        const HRESULT priority_result = _priority_ranges->GetPriorityRanges(&priority);
        if (_shut) return false;
        _file_size = size;
        _error_needed.cut_at(size);
        _needed = needed.ranges();
        _needed.add(_error_needed);
        _needed.cut_at(size);
        _priority = SUCCEEDED(priority_result) ? priority.ranges() : range_list{};
        _needed_known = true;
        if (_timeline) timeline_parts();
        return true;
    }

    // Closes every open pipe that has been idle for its resource's time-out.
    void close_idle_pipes(std::uint64_t now) {
        for (std::size_t i = 0; i < _pipes.size() && !_shut; ++i) {
            pipe_entry& p = *_pipes[i];
            if (!p.driven() || !p.open) continue;
            std::uint32_t timeout = 0;
            if (FAILED(p.owner->resource->GetTimeout(&timeout)) || timeout == 0) timeout = resource_timeout_idle_ms;
            if (_shut) return;
            if (!p.driven() || !p.open || now - p.last_activity_ms < timeout) continue;
            if (host_log::verbose()) {
                host_log::write("range dispatcher: a pipe closed after " + std::to_string(now - p.last_activity_ms) +
                                " ms without activity (time-out " + std::to_string(timeout) + " ms)");
            }
            close_entry(p, now);
            p.pipe->Close();
        }
    }

    // Opens the pipes that were never opened, and those closed long enough
    // ago, while anything is needed.
    void open_pipes(std::uint64_t now) {
        if (_needed.empty()) return;
        for (std::size_t i = 0; i < _pipes.size() && !_shut; ++i) {
            pipe_entry& p = *_pipes[i];
            if (!p.driven() || p.open || p.useless) continue;
            if (p.ever_opened && !p.reopen_at_once && now - p.closed_at_ms < _settings.reopen_delay_ms) continue;
            p.reopen_at_once = false;
            p.open = true;
            p.ever_opened = true;
            p.last_activity_ms = now;
            p.assigned.clear();
            p.dirty = true;
            const HRESULT result = p.pipe->Open();
            if (_shut) return;
            if (FAILED(result) && p.open) close_entry(p, now);
        }
    }

    // Closes the pipe of a peer that has nothing we need that it may fetch.
    // When it has none of the needed bytes at all, its resource is marked
    // (the task drops the peer) and the pipe stays closed for good; when the
    // needed bytes it has are all barred to it, the peer stays and its pipe
    // is asked again once ranges free up.
    void give_up(pipe_entry& p, std::uint64_t now, bool has_needed_bytes) {
        p.useless = true;
        p.marked = !has_needed_bytes;
        p.freed_seen = _freed;
        p.assigned.clear();
        if (p.marked) {
            host_log::write("range dispatcher: a peer has nothing the task needs; its resource is marked");
            p.owner->resource->Mark();
        } else {
            host_log::write(
                "range dispatcher: a peer has only bytes it delivered corrupt; its pipe waits for "
                "ranges to free up");
        }
        if (_shut || !p.driven() || !p.open) return;
        close_entry(p, now);
        p.pipe->Close();
    }

    // The pipes closed for want of work, not marked, are asked again once
    // ranges have freed up since (a corrupt range reported, an assignment
    // let go of, a blame lifted).
    void ask_again() {
        for (auto& p : _pipes) {
            if (!p->driven() || !p->useless || p->marked || p->freed_seen == _freed) continue;
            p->useless = false;
            p->reopen_at_once = true;
            if (host_log::verbose())
                host_log::write("range dispatcher: ranges freed up; a waiting pipe is asked again");
        }
    }

    // A corrupt range still needed that every pipe whose peer has it is
    // barred from, with two or more such pipes, was blamed on more than one
    // peer: at most one of them sent the bad bytes, so the bars on it are
    // lifted and it is fetched again, one pipe at a time as any re-fetch.
    // A range blamed on a single peer waits for another peer.
    void lift_conflicting_blame() {
        for (const refetch_entry& entry : _refetches) {
            const range_record& r = entry.bytes;
            if (!_needed.overlaps(r.start, r.length)) continue;
            std::size_t barred = 0;
            bool fetchable = false;
            for (const auto& p : _pipes) {
                if (!p->driven() || p->marked || !p->peer_has.overlaps(r.start, r.length)) continue;
                if (p->barred.overlaps(r.start, r.length)) {
                    ++barred;
                } else {
                    fetchable = true;
                }
            }
            if (fetchable || barred < 2) continue;
            for (auto& p : _pipes) {
                if (p->driven()) p->barred.remove(r.start, r.length);
            }
            ++_freed;
            host_log::write("range dispatcher: [" + std::to_string(r.start) + ", " +
                            std::to_string(r.start + r.length) +
                            ") was blamed on every peer that has it; the blame is lifted");
        }
    }

    // The part size the unit grid is cut along.
    std::uint64_t grid_part_size() const { return std::max<std::uint64_t>(_piece_size, range_dispatch_unit); }

    // The length of the grid cell that starts at `cell` (a cell start).
    std::uint64_t cell_length(std::uint64_t cell) const {
        const std::uint64_t part_size = grid_part_size();
        return std::min<std::uint64_t>(range_dispatch_unit, part_size - cell % part_size);
    }

    // Notes that `p` delivered into the grid cells that [start, start +
    // length) touches (length already cut so that the end does not wrap).
    void note_delivery(const pipe_entry& p, std::uint64_t start, std::uint64_t length) {
        if (start >= _file_size) return;
        const std::uint64_t end = std::min(_file_size, start + length);
        const std::uint64_t part_size = grid_part_size();
        std::uint64_t at = start;
        while (at < end) {
            const std::uint64_t cell = at - at % part_size % range_dispatch_unit;
            std::vector<std::uint64_t>& who = _delivered_by[cell];
            if (!has_serial(who, p.serial)) who.push_back(p.serial);
            const std::uint64_t length_of_cell = cell_length(cell);
            if (length_of_cell >= end - cell) break;
            at = cell + length_of_cell;
        }
    }

    // Starts the re-fetch of a range reported corrupt (well-formed, so its
    // end does not wrap). The pipes that delivered into it are the ones the
    // cells record; cells that lie inside it are forgotten, since their
    // bytes come again. An earlier re-fetch of bytes it meets ends, and
    // whom that one tried is remembered.
    void add_refetch(const range_record& r) {
        if (r.length == 0) return;
        const std::uint64_t end = r.start + r.length;
        refetch_entry entry;
        entry.bytes = r;
        for (auto it = _refetches.begin(); it != _refetches.end();) {
            const std::uint64_t s = it->bytes.start;
            const std::uint64_t e = s + it->bytes.length;
            if (s < end && r.start < e) {
                for (const std::uint64_t serial : it->tried) {
                    if (!has_serial(entry.tried, serial)) entry.tried.push_back(serial);
                }
                it = _refetches.erase(it);
            } else {
                ++it;
            }
        }
        const std::uint64_t first_cell = r.start >= range_dispatch_unit ? r.start - range_dispatch_unit + 1 : 0;
        for (auto it = _delivered_by.lower_bound(first_cell); it != _delivered_by.end() && it->first < end;) {
            const std::uint64_t cell_end = it->first + cell_length(it->first);
            if (cell_end <= r.start) {
                ++it;
                continue;
            }
            for (const std::uint64_t serial : it->second) {
                if (!has_serial(entry.delivered_by, serial)) entry.delivered_by.push_back(serial);
            }
            if (it->first >= r.start && cell_end <= end) {
                it = _delivered_by.erase(it);
            } else {
                ++it;
            }
        }
        _refetches.push_back(std::move(entry));
    }

    pipe_entry* pipe_by_serial(std::uint64_t serial) {
        for (auto& p : _pipes) {
            if (p->serial == serial && !p->removed) return p.get();
        }
        return nullptr;
    }

    // True when `p` may fetch the bytes of `entry` now: it works and its
    // resource was never blamed for any of them.
    static bool may_refetch(const pipe_entry& p, const refetch_entry& entry) {
        return p.working() && !p.barred.overlaps(entry.bytes.start, entry.bytes.length);
    }

    // Ends the re-fetches whose bytes are needed no more, lets go of
    // fetchers that cannot go on, and gives each re-fetch without one to a
    // single pipe: one whose peer has needed bytes of it and whose resource
    // was never blamed for it; of those, one that did not deliver into it
    // before, then one not tried on it yet, then the first.
    void choose_refetchers() {
        bool wanted = false;
        for (refetch_entry& entry : _refetches) {
            if (!_needed.overlaps(entry.bytes.start, entry.bytes.length)) {
                entry.fetcher = 0;
                continue;
            }
            if (entry.fetcher != 0) {
                // A fetcher whose peer lacks every byte still needed of the
                // range cannot finish it either.
                const pipe_entry* p = pipe_by_serial(entry.fetcher);
                if (p == nullptr || !may_refetch(*p, entry) ||
                    p->peer_has.intersection(_needed.slice(entry.bytes.start, entry.bytes.start + entry.bytes.length))
                        .empty()) {
                    entry.fetcher = 0;
                }
            }
            if (entry.fetcher == 0) wanted = true;
        }
        if (!wanted) return;
        // What each working pipe's peer has, fresh.
        for (std::size_t i = 0; i < _pipes.size() && !_shut; ++i) {
            pipe_entry& p = *_pipes[i];
            if (!p.working()) continue;
            range_collector has;
            p.pipe->GetPeerRanges(&has);
            if (_shut) return;
            p.peer_has = has.ranges();
            p.peer_has.cut_at(_file_size);
        }
        for (refetch_entry& entry : _refetches) {
            if (entry.fetcher != 0 || !_needed.overlaps(entry.bytes.start, entry.bytes.length)) continue;
            const range_list wanted_bytes = _needed.slice(entry.bytes.start, entry.bytes.start + entry.bytes.length);
            pipe_entry* best = nullptr;
            int best_rank = 0;
            for (auto& p : _pipes) {
                if (!may_refetch(*p, entry) || p->peer_has.intersection(wanted_bytes).empty()) continue;
                const int rank =
                    (has_serial(entry.delivered_by, p->serial) ? 2 : 0) + (has_serial(entry.tried, p->serial) ? 1 : 0);
                if (best == nullptr || rank < best_rank) {
                    best = p.get();
                    best_rank = rank;
                }
            }
            if (best == nullptr) continue;
            entry.fetcher = best->serial;
            if (!has_serial(entry.tried, best->serial)) entry.tried.push_back(best->serial);
            if (host_log::verbose()) {
                host_log::write("range dispatcher: [" + std::to_string(entry.bytes.start) + ", " +
                                std::to_string(entry.bytes.start + entry.bytes.length) +
                                ") is fetched again through one pipe" +
                                (best_rank >= 2 ? ", one that delivered into it before" : ""));
            }
        }
    }

    // The bytes of running re-fetches that `p` does not fetch: no byte of
    // them is given to it. `claimed` is the bytes of every running one.
    range_list refetched_by_others(const pipe_entry& p, const range_list& claimed) const {
        range_list out = claimed;
        for (const refetch_entry& entry : _refetches) {
            if (entry.fetcher == p.serial && entry.fetcher != 0) out.remove(entry.bytes.start, entry.bytes.length);
        }
        return out;
    }

    // The assignment round.
    void assign(std::uint64_t now) {
        range_assigner plan(dispatch_geometry{_file_size, _piece_size, range_dispatch_unit}, _needed, _priority);
        range_list claimed;
        for (const refetch_entry& entry : _refetches) {
            if (_needed.overlaps(entry.bytes.start, entry.bytes.length)) {
                claimed.add(entry.bytes.start, entry.bytes.length);
            }
        }
        for (auto& p : _pipes) {
            if (!p->driven() || !p->open) continue;
            range_list keep = p->assigned.intersection(_needed);
            keep.remove(p->barred);
            if (!claimed.empty()) keep.remove(refetched_by_others(*p, claimed));
            if (!(keep == p->assigned)) {
                p->assigned = std::move(keep);
                p->dirty = true;
            }
            plan.reserve(p->assigned);
        }
        // Pipes take their turn from a point that moves on every round, so
        // that scarce bytes do not always go to the same pipes.
        const std::size_t n = _pipes.size();
        if (n == 0) return;
        const std::size_t first = _rotation++ % n;
        for (std::size_t k = 0; k < n && !_shut; ++k) {
            pipe_entry& p = *_pipes[(first + k) % n];
            if (!p.driven() || !p.open || p.useless) continue;
            if (!p.connection_down && p.assigned.total() <= _settings.refill_level) {
                range_collector has;
                p.pipe->GetPeerRanges(&has);
                if (_shut) return;
                if (!p.driven() || !p.open) continue;
                p.peer_has = has.ranges();
                p.peer_has.cut_at(_file_size);
                const range_list& peer_has = p.peer_has;
                if (!peer_has.empty()) {
                    range_list off_limits = p.barred;
                    if (!claimed.empty()) off_limits.add(refetched_by_others(p, claimed));
                    bool given = false;
                    while (p.assigned.total() <= _settings.refill_level) {
                        const range_list unit = plan.take_unit(peer_has, off_limits);
                        if (unit.empty()) break;
                        p.assigned.add(unit);
                        p.dirty = true;
                        given = true;
                    }
                    if (!given && !_needed.empty() && !plan.has_needed(peer_has, p.barred)) {
                        give_up(p, now, plan.has_needed(peer_has, range_list{}));
                        continue;
                    }
                }
            }
            if (p.dirty) {
                p.dirty = false;
                // A copy: the kernel may end the registration inside the call.
                const range_list given = p.assigned;
                p.pipe->AssignRanges(given.count(), given.data());
            }
        }
    }

    // The timeline, on stderr when KP_DISPATCH_TIMELINE is set: for every
    // 100 ms with data, the turns run and the bytes each pipe received; and
    // the time each part stops being needed. It shows how the pipes share
    // the link and when parts become whole, without the load of kp_host -v.
    void timeline_data(const pipe_entry& p, std::uint64_t length) {
        const std::uint64_t bucket = kp_clock::now_ms() / 100;
        if (bucket != _timeline_bucket) timeline_flush(bucket);
        _timeline_bytes[p.serial] += length;
    }
    void timeline_flush(std::uint64_t bucket) {
        if (!_timeline_bytes.empty()) {
            std::string line = "dispatch timeline: t=" + std::to_string(_timeline_bucket * 100) +
                               " turns=" + std::to_string(_timeline_turns);
            for (const auto& [serial, bytes] : _timeline_bytes)
                line += " p" + std::to_string(serial) + "=" + std::to_string(bytes);
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        _timeline_bytes.clear();
        _timeline_turns = 0;
        _timeline_bucket = bucket;
    }
    void timeline_parts() {
        ++_timeline_turns;
        const std::uint64_t part_size = grid_part_size();
        const std::uint64_t parts = (_file_size + part_size - 1) / part_size;
        if (_timeline_part_done.size() != parts) _timeline_part_done.assign(parts, false);
        for (std::uint64_t i = 0; i < parts; ++i) {
            if (_timeline_part_done[i]) continue;
            const std::uint64_t start = i * part_size;
            if (_needed.overlaps(start, std::min(part_size, _file_size - start))) continue;
            _timeline_part_done[i] = true;
            std::fprintf(stderr, "dispatch timeline: t=%llu part %llu no longer needed\n",
                         static_cast<unsigned long long>(kp_clock::now_ms()), static_cast<unsigned long long>(i));
        }
    }

    com_ref<IAsynIoService> _io;
    range_dispatcher_settings _settings;
    com_ref<IErrorCorrect> _error_correct;
    com_ref<IPriorityRangesGetter> _priority_ranges;
    com_ref<IUndownloadRangesGetter> _undownload_ranges;
    com_ref<ITaskInfoForDispatcher> _task_info;
    CDispatchTicker* _ticker = nullptr;  // one reference held

    std::vector<std::unique_ptr<resource_entry>> _resources;
    std::vector<std::unique_ptr<pipe_entry>> _pipes;

    std::uint64_t _file_size = 0;
    std::uint32_t _piece_size = range_dispatcher_piece_size;
    std::uint32_t _run_mode = 0;
    // The bytes still to fetch, as of the last turn.
    range_list _needed;
    bool _needed_known = false;
    range_list _priority;
    // Corrupt bytes not received again yet; needed whatever the task says.
    range_list _error_needed;
    // Every range reported corrupt, in the order reported.
    std::vector<range_record> _corrupt;
    // The re-fetches of corrupt ranges, disjoint, in the order reported;
    // kept after their bytes arrive, so that a range reported again is not
    // given to the pipes tried on it before.
    std::vector<refetch_entry> _refetches;
    // Grid cell start -> the pipes that delivered into the cell since it was
    // last reported corrupt.
    std::map<std::uint64_t, std::vector<std::uint64_t>> _delivered_by;
    std::uint64_t _last_serial = 0;
    std::size_t _rotation = 0;

    bool _shut = false;
    bool _in_turn = false;
    bool _turn_posted = false;
    // Counts the events that free ranges up for pipes that had no work.
    std::uint64_t _freed = 0;

    // The timeline's state (see timeline_data).
    const bool _timeline = std::getenv("KP_DISPATCH_TIMELINE") != nullptr;
    std::uint64_t _timeline_bucket = 0;
    std::uint64_t _timeline_turns = 0;
    std::map<std::uint64_t, std::uint64_t> _timeline_bytes;
    std::vector<bool> _timeline_part_done;
};

HRESULT CPipeEvents::OnOpened() {
    if (_owner != nullptr) _owner->on_opened(*_entry);
    return S_OK;
}
HRESULT CPipeEvents::OnClosed() {
    if (_owner != nullptr) _owner->on_closed(*_entry);
    return S_OK;
}
HRESULT CPipeEvents::OnConnecting() {
    if (_owner != nullptr) _owner->note_activity(*_entry);
    return S_OK;
}
HRESULT CPipeEvents::OnConnected() {
    if (_owner != nullptr) _owner->note_activity(*_entry);
    return S_OK;
}
HRESULT CPipeEvents::OnConnectionReady() {
    if (_owner != nullptr) _owner->note_activity(*_entry);
    return S_OK;
}
HRESULT CPipeEvents::OnTransferAccepted() {
    if (_owner != nullptr) _owner->on_ranges_wanted(*_entry);
    return S_OK;
}
HRESULT CPipeEvents::OnConnectionClosed(std::uint32_t) {
    if (_owner != nullptr) _owner->on_connection_closed(*_entry);
    return S_OK;
}
HRESULT CPipeEvents::OnDataReceived(std::uint64_t start, std::uint64_t length) {
    if (_owner != nullptr) _owner->on_data(*_entry, start, length);
    return S_OK;
}
HRESULT CPipeEvents::OnRangesWanted() {
    if (_owner != nullptr) _owner->on_ranges_wanted(*_entry);
    return S_OK;
}

HRESULT CDispatchTicker::OnTimer(std::uint32_t) {
    if (_owner != nullptr) _owner->on_tick();
    return S_OK;
}
HRESULT CDispatchTicker::OnMessage(std::uintptr_t, std::uintptr_t, std::uintptr_t) {
    if (_owner != nullptr) _owner->on_posted();
    return S_OK;
}

class CRangeDispatcherService final : public host_com_object<IRangeDispatcherService> {
public:
    CRangeDispatcherService(IAsynIoService* io, const range_dispatcher_settings& settings)
        : _io(io), _settings(settings) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IRangeDispatcherService || iid == IID_IUnknown) {
            AddRef();
            *out = static_cast<IRangeDispatcherService*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT RegisterTask(IErrorCorrect* error_correct, IPriorityRangesGetter* priority_ranges,
                         IUndownloadRangesGetter* undownload_ranges, ITaskInfoForDispatcher* task_info,
                         IRangeDispatcher** dispatcher) override {
        if (dispatcher == nullptr) return E_INVALIDARG;
        *dispatcher = nullptr;
        if (error_correct == nullptr || priority_ranges == nullptr || undownload_ranges == nullptr ||
            task_info == nullptr) {
            return E_INVALIDARG;
        }
        *dispatcher =
            new CRangeDispatcher(_io.get(), _settings, error_correct, priority_ranges, undownload_ranges, task_info);
        return S_OK;
    }
    HRESULT UnregisterTask(IRangeDispatcher* dispatcher) override {
        CRangeDispatcher* own = CRangeDispatcher::from(dispatcher);
        if (own == nullptr) return E_INVALIDARG;
        own->shutdown();
        return S_OK;
    }

private:
    ~CRangeDispatcherService() = default;
    com_ref<IAsynIoService> _io;
    range_dispatcher_settings _settings;
};

}  // namespace

HRESULT create_range_dispatcher_service(IAsynIoService* io, const range_dispatcher_settings& settings,
                                        IRangeDispatcherService** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (io == nullptr) return E_INVALIDARG;
    *out = new CRangeDispatcherService(io, settings);
    return S_OK;
}

}  // namespace kp_host_dispatch
