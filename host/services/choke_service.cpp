#include "host/services/choke_service.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/services/asyn_io_service_core.h"
#include "host/services/host_com_object.h"
#include "host/services/host_timer_sink.h"
#include "host/services/value_store.h"
#include "platform/win32/clock.h"

namespace kp_host_io {

namespace {

constexpr std::uint32_t turn_timer_id = 1;

}  // namespace

class choke_service_core : public std::enable_shared_from_this<choke_service_core> {
public:
    choke_service_core(host_io_service& io, choke_service_options options) : _io(io), _options(options) {}

    void start() {
        // The sink holds the core weakly, because the core owns the sink and a strong capture
        // would keep both alive forever. This cannot move into the constructor: weak_from_this()
        // is empty until a shared_ptr owns the core.
        _timer_sink = com_ref<IAsynTimerEvents>::adopt(new host_timer_sink([weak = weak_from_this()](std::uint32_t) {
            if (auto core = weak.lock()) core->run_turn();
        }));
    }

    void shutdown() {
        if (_shut_down) return;
        _shut_down = true;
        // The timers are killed while the sink pointer is still held, since that pointer
        // identifies them.
        if (_timer_sink) _io.service()->KillTimers(_timer_sink.get());
        _timer_sink = {};
        _ids.clear();
        _holders = 0;
        // Released without a call.
        _entries.clear();
    }

    bool is_shut_down() const { return _shut_down; }

    HRESULT add_pipe(IChokePipe* pipe) {
        if (_shut_down) return E_UNEXPECTED;
        if (pipe == nullptr) return E_INVALIDARG;
        // A pipe that is registered already keeps its id, its slot and its place in the queue.
        if (_ids.count(pipe) != 0) return S_FALSE;
        const std::uint64_t id = ++_last_id;
        entry fresh;
        fresh.pipe = com_ref<IChokePipe>(pipe);
        fresh.queue_order = ++_last_queue_order;
        _entries.emplace(id, std::move(fresh));
        _ids.emplace(pipe, id);
        // The timer runs only while pipes are registered, so the step from none to one starts it.
        // A configured period of 0 becomes 1 ms.
        if (_entries.size() == 1) {
            const std::uint32_t period = _options.turn_ms == 0 ? 1 : _options.turn_ms;
            _io.service()->SetTimer(_timer_sink.get(), turn_timer_id, period, 1);
        }
        post_turn();
        return S_OK;
    }

    HRESULT remove_pipe(IChokePipe* pipe) {
        if (_shut_down) return E_UNEXPECTED;
        const auto known = _ids.find(pipe);
        if (known == _ids.end()) return S_FALSE;
        const auto found = _entries.find(known->second);
        _ids.erase(known);
        if (found != _entries.end()) {
            // A removed holder frees its slot here; the turn posted below can give it to a waiting
            // pipe.
            if (found->second.holder) --_holders;
            // The service's reference goes here, before the call returns.
            _entries.erase(found);
        }
        if (_entries.empty()) {
            _io.service()->KillTimer(_timer_sink.get(), turn_timer_id);
        } else {
            post_turn();
        }
        return S_OK;
    }

    std::size_t registered() const { return _entries.size(); }
    std::size_t holders() const { return _holders; }
    std::size_t waiting() const { return _entries.size() - _holders; }

private:
    struct entry {
        com_ref<IChokePipe> pipe;
        bool holder = false;
        // The pipe's place in the queue: registration, or its last giving way.
        std::uint64_t queue_order = 0;
        // This time and the next one matter only while the pipe holds a slot; take_slot sets both
        // anew.
        std::uint64_t slot_since_ms = 0;
        std::uint64_t last_activity_ms = 0;
        // Survives the loss of a slot. Only a difference from the last reading matters, not its
        // size or direction.
        std::uint64_t last_upload_bytes = 0;
    };

    // Gives null once the pipe is removed. Adding or erasing other map entries does not move this
    // one, so after a pipe's call only its own id needs another lookup.
    entry* find(std::uint64_t id) {
        const auto found = _entries.find(id);
        return found == _entries.end() ? nullptr : &found->second;
    }

    // Several changes before the next turn share one posted turn. The flag is cleared before the
    // turn runs, so a change made by a pipe during that turn can post another.
    void post_turn() {
        if (_turn_posted) return;
        _turn_posted = true;
        _io.post([weak = weak_from_this()] {
            if (auto core = weak.lock()) {
                core->_turn_posted = false;
                core->run_turn();
            }
        });
    }

    // Returns a copy of the ids, because the pipes' calls may change the map while the caller
    // walks the list.
    std::vector<std::uint64_t> ids_of(bool holders) const {
        std::vector<std::uint64_t> ids;
        for (const auto& [id, e] : _entries)
            if (e.holder == holders) ids.push_back(id);
        return ids;
    }

    void take_slot(entry& e, std::uint64_t now) {
        e.holder = true;
        ++_holders;
        e.slot_since_ms = now;
        e.last_activity_ms = now;
    }

    // One decision turn. A pipe's call may remove pipes (itself included) or
    // register new ones, so every entry is looked up again after each call,
    // and pipes registered during the turn wait for the next one.
    void run_turn() {
        // A turn that is started from inside a pipe's call returns at once instead of nesting.
        if (_shut_down || _in_turn) return;
        _in_turn = true;
        const std::uint64_t now = kp_clock::now_ms();
        // Ids only grow, so any id above this one was registered during the turn.
        const std::uint64_t newest = _last_id;
        poll_holders(now);
        poll_waiting(now, newest);
        fill_slots(now, newest);
        _in_turn = false;
    }

    void poll_holders(std::uint64_t now) {
        // Counted before anyone gives way, since a choked holder itself joins the waiting pipes.
        // With 2 waiting and 4 holders past their time, only the first 2 holders by id give way.
        const std::size_t waiting_at_start = waiting();
        std::size_t given_way = 0;
        for (const std::uint64_t id : ids_of(true)) {
            std::uint64_t bytes = 0;
            std::uint64_t pending = 0;
            entry* e = find(id);
            if (e == nullptr || !e->holder) continue;
            e->pipe->GetUploadBytes(&bytes);
            if ((e = find(id)) == nullptr) continue;
            e->pipe->GetPendingRequestBytes(&pending);
            if ((e = find(id)) == nullptr) continue;
            // Pending bytes count as activity whenever they are not zero, even if they have not
            // changed. This is recorded before the check for waiting pipes, so the times stay
            // current while nobody waits.
            if (bytes != e->last_upload_bytes || pending != 0) {
                e->last_upload_bytes = bytes;
                e->last_activity_ms = now;
            }
            if (given_way >= waiting_at_start) continue;
            // The limit itself is enough: with idle_ms 60000 and the last activity at 100000, the
            // holder gives way on a turn at 160000.
            const bool idle = now - e->last_activity_ms >= _options.idle_ms;
            const bool served = now - e->slot_since_ms >= _options.slot_time_ms;
            if (!idle && !served) continue;
            // All bookkeeping is done before Choke, which may remove the pipe and leave `e`
            // dangling.
            e->holder = false;
            --_holders;
            e->queue_order = ++_last_queue_order;
            ++given_way;
            e->pipe->Choke();
        }
    }

    void poll_waiting(std::uint64_t now, std::uint64_t newest) {
        for (const std::uint64_t id : ids_of(false)) {
            if (id > newest) continue;
            entry* e = find(id);
            if (e == nullptr || e->holder) continue;
            const HRESULT choked = e->pipe->IsChoked();
            // S_FALSE is the answer for an unchoked pipe; with any other result, a failure
            // included, the pipe just stays in the queue.
            if ((e = find(id)) == nullptr || e->holder || choked != S_FALSE) continue;
            // Unchoked already: it keeps going only in a free slot.
            if (_holders < _options.upload_slots) {
                take_slot(*e, now);
            } else {
                e->pipe->Choke();
            }
        }
    }

    void fill_slots(std::uint64_t now, std::uint64_t newest) {
        while (_holders < _options.upload_slots) {
            entry* next = nullptr;
            for (auto& [id, e] : _entries) {
                if (id > newest || e.holder) continue;
                // The lowest queue order wins. A holder that gave way on this turn has just
                // received the highest number, so it comes after the pipes that were waiting
                // already.
                if (next == nullptr || e.queue_order < next->queue_order) next = &e;
            }
            if (next == nullptr) return;
            // The slot is booked before the call, so that if Unchoke removes the pipe, remove_pipe
            // sees a holder and lowers the count again.
            take_slot(*next, now);
            next->pipe->Unchoke();
        }
    }

    host_io_service& _io;
    const choke_service_options _options;
    bool _shut_down = false;
    bool _turn_posted = false;
    bool _in_turn = false;
    std::map<std::uint64_t, entry> _entries;  // by id, in registration order
    std::unordered_map<IChokePipe*, std::uint64_t> _ids;
    // Ids are not reused: a pipe that is removed and added again during a turn cannot be mistaken
    // for its old entry.
    std::uint64_t _last_id = 0;
    std::uint64_t _last_queue_order = 0;
    std::size_t _holders = 0;
    com_ref<IAsynTimerEvents> _timer_sink;
};

namespace {

class CChokeService final : public host_com_object<IChokeService_reserved_stubs> {
public:
    explicit CChokeService(std::shared_ptr<choke_service_core> core) : _core(std::move(core)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IChokeService) {
            AddRef();
            *out = static_cast<IChokeService*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    // Every registration is treated alike, first or not.
    HRESULT AddPipe(IChokePipe* pipe, std::int32_t) override { return _core->add_pipe(pipe); }
    HRESULT RemovePipe(IChokePipe* pipe) override { return _core->remove_pipe(pipe); }
    HRESULT GetQueueLength(std::uint32_t* length) override {
        if (length == nullptr) return E_POINTER;
        *length = 0;
        if (_core->is_shut_down()) return E_UNEXPECTED;
        *length = static_cast<std::uint32_t>(_core->waiting());
        return S_OK;
    }

private:
    ~CChokeService() = default;

    std::shared_ptr<choke_service_core> _core;
};

}  // namespace

}  // namespace kp_host_io

namespace {

// The slots without an upload budget: one per hardware thread, within these.
constexpr unsigned unlimited_slots_minimum = 4;
constexpr unsigned unlimited_slots_maximum = 16;

}  // namespace

choke_service_options read_choke_service_options(const value_store& settings, unsigned hardware_threads) {
    choke_service_options options;
    std::int64_t slots = 0;
    const host_setting_key& key = host_key_of(host_setting_id::upload_slots);
    if (SUCCEEDED(settings.get_int(key.section, key.key, slots)) && slots >= key.minimum && slots <= key.maximum) {
        options.upload_slots = static_cast<std::uint32_t>(slots);
        return options;
    }
    std::int64_t rate = 0;
    const host_setting_key& rate_key = host_key_of(host_setting_id::max_upload_rate);
    const bool rate_set = SUCCEEDED(settings.get_int(rate_key.section, rate_key.key, rate)) &&
                          rate >= rate_key.minimum && rate <= rate_key.maximum && rate > 0;
    std::int32_t scheduled = 1;
    if (FAILED(settings.get_bool("emule", "upload_limit", scheduled))) scheduled = 1;
    if (rate_set && scheduled != 0) return options;
    options.upload_slots = std::clamp(hardware_threads, unlimited_slots_minimum, unlimited_slots_maximum);
    return options;
}

host_choke_service::host_choke_service(host_io_service& io, choke_service_options options)
    : _core(std::make_shared<kp_host_io::choke_service_core>(io, options)) {
    _core->start();
    _service = new kp_host_io::CChokeService(_core);
}

host_choke_service::~host_choke_service() {
    // Others may still hold the COM face after the Release below. It shares the core, so the
    // shutdown makes their later calls fail instead of reaching `_io`.
    _core->shutdown();
    _service->Release();
}

IChokeService* host_choke_service::service() { return _service; }

std::size_t host_choke_service::registered_pipes() const { return _core->registered(); }

std::size_t host_choke_service::slot_holders() const { return _core->holders(); }
