#include "host/services/upload_scheduler.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "host/services/asyn_io_operation_imp.h"
#include "host/services/asyn_io_service_core.h"
#include "host/services/value_store.h"
#include "host/services/host_timer_sink.h"
#include "host/services/host_com_object.h"
#include "platform/host_api/asyn_io_device.h"
#include "platform/win32/clock.h"

namespace kp_host_io {

namespace {

constexpr std::uint32_t pace_timer_id = 1;
constexpr std::uint64_t no_wake = std::numeric_limits<std::uint64_t>::max();

// Bytes that may be sent, counted in thousandths of a byte so that any rate
// in bytes per second refills exactly per millisecond. Rate 0 means no limit.
class token_bucket {
public:
    bool limited() const { return _rate != 0; }

    // Takes a new rate from `now` on. A bucket that was not limited starts
    // full; otherwise what it holds is kept, up to the new capacity.
    void set_rate(std::uint32_t rate, std::uint32_t burst_ms, std::uint64_t now) {
        if (rate == _rate) return;
        refill(now);
        const bool was_limited = limited();
        _rate = rate;
        _capacity = std::max<std::int64_t>(1000, static_cast<std::int64_t>(rate) * burst_ms);
        if (!was_limited || _millibytes > _capacity) _millibytes = _capacity;
        _last_ms = now;
    }

    void refill(std::uint64_t now) {
        if (!limited() || now <= _last_ms) return;
        const std::uint64_t elapsed = now - _last_ms;
        _last_ms = now;
        const std::int64_t gap = _capacity - _millibytes;
        if (gap <= 0) return;
        // Compared first, so that a long pause cannot overflow the product.
        if (elapsed >= static_cast<std::uint64_t>(gap) / _rate + 1) {
            _millibytes = _capacity;
        } else {
            _millibytes = std::min(_capacity, _millibytes + static_cast<std::int64_t>(elapsed) * _rate);
        }
    }

    // Milliseconds until a send of `bytes` may start: 0 when it may start
    // now. A send longer than the bucket waits for a full bucket.
    std::uint64_t wait_ms(std::uint32_t bytes) const {
        if (!limited()) return 0;
        const std::int64_t need = std::min(_capacity, static_cast<std::int64_t>(bytes) * 1000);
        if (_millibytes >= need) return 0;
        const auto missing = static_cast<std::uint64_t>(need - _millibytes);
        return (missing + _rate - 1) / _rate;
    }

    void charge(std::uint32_t bytes) {
        if (limited()) _millibytes -= static_cast<std::int64_t>(bytes) * 1000;
    }

private:
    std::uint32_t _rate = 0;
    std::int64_t _capacity = 0;
    std::int64_t _millibytes = 0;
    std::uint64_t _last_ms = 0;
};

}  // namespace

class upload_scheduler_core : public std::enable_shared_from_this<upload_scheduler_core> {
public:
    upload_scheduler_core(host_io_service& io, upload_scheduler_options options) : _io(io), _options(options) {
        _budget.set_rate(options.max_upload_rate, options.burst_ms, kp_clock::now_ms());
    }

    void start() {
        _timer_sink = com_ref<IAsynTimerEvents>::adopt(new host_timer_sink([weak = weak_from_this()](std::uint32_t) {
            if (auto core = weak.lock()) core->on_timer();
        }));
    }

    void shutdown() {
        if (_shut_down) return;
        _shut_down = true;
        if (_timer_sink) _io.service()->KillTimers(_timer_sink.get());
        _timer_sink = {};
        _connections.clear();
    }

    HRESULT queue_send(IUploadOperation* operation, IAsynTcpSocket* socket, std::int32_t file_data, std::int32_t rate) {
        if (_shut_down) return E_UNEXPECTED;
        CAsynIoOperation* own = CAsynIoOperation::from(operation);
        if (own == nullptr || socket == nullptr) return E_INVALIDARG;
        if (own->is_closed() || own->is_pending()) return E_UNEXPECTED;
        const std::uint64_t now = kp_clock::now_ms();
        auto found = _connections.find(socket);
        if (found == _connections.end()) {
            connection fresh;
            fresh.id = ++_last_connection_id;
            fresh.socket = com_ref<IAsynTcpSocket>(socket);
            found = _connections.emplace(socket, std::move(fresh)).first;
        }
        connection& c = found->second;
        c.bucket.set_rate(rate > 0 ? static_cast<std::uint32_t>(rate) : 0, _options.burst_ms, now);
        c.queue.push_back(queued_send{com_ref<CAsynIoOperation>(own), file_data != 0, ++_last_order});
        pump();
        return S_OK;
    }

    HRESULT withdraw(IAsynTcpSocket* socket, IUploadOperation* operation) {
        if (_shut_down) return E_UNEXPECTED;
        const auto found = _connections.find(socket);
        CAsynIoOperation* own = CAsynIoOperation::from(operation);
        if (found == _connections.end() || own == nullptr) return S_FALSE;
        auto& queue = found->second.queue;
        const auto queued = std::find_if(queue.begin(), queue.end(),
                                         [own](const queued_send& s) { return s.operation.get() == own; });
        if (queued == queue.end()) return S_FALSE;
        queue.erase(queued);
        return S_OK;
    }

    HRESULT forget_socket(IAsynTcpSocket* socket) {
        if (_shut_down) return E_UNEXPECTED;
        const auto found = _connections.find(socket);
        if (found == _connections.end()) return S_FALSE;
        // A send in flight goes on; its end finds no connection any more.
        _connections.erase(found);
        return S_OK;
    }

    bool is_shut_down() const { return _shut_down; }

    std::size_t queued_sends() const {
        std::size_t count = 0;
        for (const auto& [socket, c] : _connections) count += c.queue.size();
        return count;
    }
    std::size_t known_sockets() const { return _connections.size(); }

private:
    struct queued_send {
        com_ref<CAsynIoOperation> operation;
        bool file_data;
        std::uint64_t order;  // the scheduler-wide order of QueueSend
    };
    struct connection {
        std::uint64_t id = 0;
        com_ref<IAsynTcpSocket> socket;
        std::deque<queued_send> queue;
        com_ref<CAsynIoOperation> in_flight;
        token_bucket bucket;
    };

    void on_timer() {
        _timer_due = no_wake;
        pump();
    }

    // The send in flight on (socket, id) has ended.
    void on_send_finished(IAsynTcpSocket* socket, std::uint64_t id) {
        const auto found = _connections.find(socket);
        if (found == _connections.end() || found->second.id != id) return;
        found->second.in_flight = {};
        pump();
    }

    // Starts every send whose turn has come, and sets the timer for the
    // next one that waits for its pace.
    void pump() {
        if (_shut_down) return;
        if (_pumping) {
            _pump_again = true;
            return;
        }
        _pumping = true;
        do {
            _pump_again = false;
            pump_once();
        } while (_pump_again && !_shut_down);
        _pumping = false;
    }

    void pump_once() {
        const std::uint64_t now = kp_clock::now_ms();
        _budget.refill(now);
        // Sockets that could start a send, oldest queued send first.
        std::vector<std::pair<std::uint64_t, IAsynTcpSocket*>> ready;
        for (auto& [socket, c] : _connections)
            if (!c.in_flight && !c.queue.empty()) ready.emplace_back(c.queue.front().order, socket);
        std::sort(ready.begin(), ready.end());

        std::uint64_t wake = no_wake;
        bool budget_spent = false;
        for (const auto& [order, socket] : ready) {
            const auto found = _connections.find(socket);
            if (found == _connections.end()) continue;
            connection& c = found->second;
            if (c.in_flight || c.queue.empty()) continue;
            CAsynIoOperation* operation = c.queue.front().operation.get();
            if (operation->is_closed()) {
                // A closed operation is owed no completion.
                c.queue.pop_front();
                _pump_again = true;
                continue;
            }
            const std::uint32_t length = operation->window_length();
            if (c.queue.front().file_data) {
                c.bucket.refill(now);
                if (const std::uint64_t wait = c.bucket.wait_ms(length); wait != 0) {
                    wake = std::min(wake, wait);
                    continue;
                }
                if (budget_spent) continue;
                if (const std::uint64_t wait = _budget.wait_ms(length); wait != 0) {
                    wake = std::min(wake, wait);
                    budget_spent = true;
                    continue;
                }
            }
            start(c);
        }
        arm_timer(now, wake);
    }

    void start(connection& c) {
        queued_send send = std::move(c.queue.front());
        c.queue.pop_front();
        const std::uint32_t length = send.operation->window_length();
        c.bucket.charge(length);
        _budget.charge(length);
        c.in_flight = send.operation;
        com_ref<IAsynTcpSocket> socket = c.socket;
        send.operation->watch_finish([weak = weak_from_this(), key = socket.get(), id = c.id] {
            if (auto core = weak.lock()) core->on_send_finished(key, id);
        });
        const HRESULT started = socket->Send(send.operation.get());
        if (SUCCEEDED(started)) return;
        // The send was taken, so it ends with an error completion rather
        // than silence: the socket's own code, else 995 (closed).
        const std::uint32_t code = socket_error_code(started);
        send.operation->SetResult(code != 0 ? code : win32_operation_aborted, 0);
        if (FAILED(_io.service()->CompleteOperation(send.operation.get()))) {
            send.operation->watch_finish(nullptr);
            const auto found = _connections.find(socket.get());
            if (found != _connections.end()) found->second.in_flight = {};
            _pump_again = true;
        }
    }

    void arm_timer(std::uint64_t now, std::uint64_t wait) {
        if (!_timer_sink) return;
        if (wait == no_wake) {
            if (_timer_due != no_wake) _io.service()->KillTimer(_timer_sink.get(), pace_timer_id);
            _timer_due = no_wake;
            return;
        }
        const std::uint64_t due = now + wait;
        if (due == _timer_due) return;
        const auto period = static_cast<std::uint32_t>(std::min<std::uint64_t>(wait, 0xFFFFFFFFu));
        if (SUCCEEDED(_io.service()->SetTimer(_timer_sink.get(), pace_timer_id, period, 0))) _timer_due = due;
    }

    host_io_service& _io;
    const upload_scheduler_options _options;
    bool _shut_down = false;
    bool _pumping = false;
    bool _pump_again = false;
    token_bucket _budget;
    std::map<IAsynTcpSocket*, connection> _connections;
    std::uint64_t _last_connection_id = 0;
    std::uint64_t _last_order = 0;
    com_ref<IAsynTimerEvents> _timer_sink;
    std::uint64_t _timer_due = no_wake;
};

namespace {

class CUploadScheduler final : public host_com_object<IUploadManager> {
public:
    explicit CUploadScheduler(std::shared_ptr<upload_scheduler_core> core) : _core(std::move(core)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IUploadManager) {
            AddRef();
            *out = static_cast<IUploadManager*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    // The constants, the tag, the crypt-capability byte and the buffer are
    // the kernel's; the bytes sent are the operation's window.
    HRESULT QueueSend(std::uint32_t, IUploadOperation* operation, IAsynTcpSocket* socket, std::uint32_t,
                      std::uint8_t, std::int32_t file_data, const std::uint8_t*, std::uint32_t, std::int32_t rate,
                      std::int32_t) override {
        return _core->queue_send(operation, socket, file_data, rate);
    }
    HRESULT OnOperationComplete(IAsynIoOperation*) override { return _core->is_shut_down() ? E_UNEXPECTED : S_OK; }
    // The scheduler makes no operations of its own.
    HRESULT IsOwnOperation(IAsynIoOperation*) override { return S_FALSE; }
    HRESULT Withdraw(IAsynTcpSocket* socket, IUploadOperation* operation) override {
        return _core->withdraw(socket, operation);
    }
    HRESULT ForgetSocket(IAsynTcpSocket* socket) override { return _core->forget_socket(socket); }

private:
    ~CUploadScheduler() = default;

    std::shared_ptr<upload_scheduler_core> _core;
};

}  // namespace

}  // namespace kp_host_io

upload_scheduler_options read_upload_scheduler_options(const value_store& settings) {
    upload_scheduler_options options;
    std::int64_t rate = 0;
    if (SUCCEEDED(settings.get_int("host", "max_upload_rate", rate)) && rate >= 0 && rate <= 0x7FFFFFFF)
        options.max_upload_rate = static_cast<std::uint32_t>(rate);
    return options;
}

host_upload_scheduler::host_upload_scheduler(host_io_service& io, upload_scheduler_options options)
    : _core(std::make_shared<kp_host_io::upload_scheduler_core>(io, options)) {
    _core->start();
    _service = new kp_host_io::CUploadScheduler(_core);
}

host_upload_scheduler::~host_upload_scheduler() {
    _core->shutdown();
    _service->Release();
}

IUploadManager* host_upload_scheduler::service() { return _service; }

std::size_t host_upload_scheduler::queued_sends() const { return _core->queued_sends(); }

std::size_t host_upload_scheduler::known_sockets() const { return _core->known_sockets(); }
