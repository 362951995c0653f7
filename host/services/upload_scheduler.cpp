#include "host/services/upload_scheduler.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "host/services/asyn_io_operation_imp.h"
#include "host/services/asyn_io_service_core.h"
#include "host/services/host_com_object.h"
#include "host/services/host_timer_sink.h"
#include "host/services/value_store.h"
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

    // The largest piece of a file-data send that this bucket lets go at
    // once: the bucket's size, but at least one second of the rate up to
    // 1 KiB, so that slow rates do not cut sends into crumbs. No limit
    // without a rate.
    std::uint32_t piece_bytes() const {
        if (!limited()) return std::numeric_limits<std::uint32_t>::max();
        const auto held = static_cast<std::uint64_t>(_capacity / 1000);
        const std::uint64_t least = std::min<std::uint64_t>(_rate, 1024);
        return static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::max(held, least), std::numeric_limits<std::uint32_t>::max()));
    }

private:
    std::uint32_t _rate = 0;
    std::int64_t _capacity = 0;
    std::int64_t _millibytes = 0;
    std::uint64_t _last_ms = 0;
};

}  // namespace

namespace {

// The sink of the scheduler's own piece operations: each completion calls
// a function on the loop thread.
class piece_sink final : public host_com_object<IAsynIoOperationEvents> {
public:
    explicit piece_sink(std::function<void(IAsynIoOperation*)> on_complete) : _on_complete(std::move(on_complete)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IAsynIoOperationEvents || iid == IID_IUnknown) {
            AddRef();
            *out = static_cast<IAsynIoOperationEvents*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT OnOperationComplete(IAsynIoOperation* operation) override {
        _on_complete(operation);
        return S_OK;
    }

private:
    ~piece_sink() = default;

    std::function<void(IAsynIoOperation*)> _on_complete;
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
        _piece_sink =
            com_ref<IAsynIoOperationEvents>::adopt(new piece_sink([weak = weak_from_this()](IAsynIoOperation* piece) {
                if (auto core = weak.lock()) core->on_piece_finished(piece);
            }));
    }

    void shutdown() {
        if (_shut_down) return;
        _shut_down = true;
        if (_timer_sink) _io.service()->KillTimers(_timer_sink.get());
        _timer_sink = {};
        _connections.clear();
        // A send partly out cannot go on without the scheduler: it ends with
        // 995 and the bytes sent so far, on a later turn.
        auto cuts = std::move(_cuts);
        for (auto& [piece, cut] : cuts) {
            cut->piece->Close();
            cut->operation->post_finish(win32_operation_aborted, cut->sent);
        }
        _piece_sink = {};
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
        // A send partly out is not in the queue: it goes on to its end, so
        // that the peer never gets a cut packet.
        auto& queue = found->second.queue;
        const auto queued =
            std::find_if(queue.begin(), queue.end(), [own](const queued_send& s) { return s.operation.get() == own; });
        if (queued == queue.end()) return S_FALSE;
        queue.erase(queued);
        return S_OK;
    }

    HRESULT forget_socket(IAsynTcpSocket* socket) {
        if (_shut_down) return E_UNEXPECTED;
        const auto found = _connections.find(socket);
        if (found == _connections.end()) return S_FALSE;
        // A send in flight goes on; its end finds no connection any more. A
        // send partly out goes on too, its rest at once, without pacing.
        cut_send* cut = found->second.cut;
        _connections.erase(found);
        if (cut != nullptr) {
            cut->forgotten = true;
            if (cut->piece_in_flight) {
                // Its end sends the rest.
            } else if (cut->operation->is_closed()) {
                end_cut(*cut, win32_operation_aborted, cut->sent);
            } else {
                send_piece(*cut, cut->length - cut->sent);
            }
        }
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
    // A file-data send longer than its pace allows at once, sent in pieces
    // through an operation of the scheduler's own. The kernel's operation
    // stays pending (its window cannot change) until the last piece ends.
    struct cut_send {
        com_ref<CAsynIoOperation> operation;
        com_ref<IAsynIoOperation> piece;
        com_ref<IAsynTcpSocket> socket;
        std::uint64_t connection_id;
        std::uint64_t order;
        std::uint32_t length;
        std::uint32_t sent = 0;
        std::uint32_t piece_length = 0;
        bool piece_in_flight = false;
        bool forgotten = false;  // its socket was forgotten: no pacing any more
    };
    struct connection {
        std::uint64_t id = 0;
        com_ref<IAsynTcpSocket> socket;
        std::deque<queued_send> queue;
        com_ref<CAsynIoOperation> in_flight;
        cut_send* cut = nullptr;  // the send partly out, owned by _cuts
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

    // A piece of a cut send has ended.
    void on_piece_finished(IAsynIoOperation* piece) {
        const auto found = _cuts.find(piece);
        if (found == _cuts.end() || !found->second->piece_in_flight) return;
        cut_send& cut = *found->second;
        cut.piece_in_flight = false;
        std::uint32_t error = 0;
        std::uint32_t bytes = 0;
        piece->GetResult(&error, &bytes);
        if (error != 0) {
            end_cut(cut, error, cut.sent + std::min(bytes, cut.piece_length));
        } else {
            cut.sent += cut.piece_length;
            if (cut.sent == cut.length) {
                end_cut(cut, 0, cut.length);
            } else if (cut.operation->is_closed()) {
                // Closed by the kernel: the rest is not sent (as Close
                // cancels a send in flight), and no completion is owed.
                end_cut(cut, win32_operation_aborted, cut.sent);
            } else if (cut.forgotten) {
                send_piece(cut, cut.length - cut.sent);
            }
        }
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
        // Sockets that could start a send or its next piece, oldest queued
        // send first.
        std::vector<std::pair<std::uint64_t, IAsynTcpSocket*>> ready;
        for (auto& [socket, c] : _connections) {
            if (c.in_flight) continue;
            if (c.cut != nullptr) {
                if (!c.cut->piece_in_flight) ready.emplace_back(c.cut->order, socket);
            } else if (!c.queue.empty()) {
                ready.emplace_back(c.queue.front().order, socket);
            }
        }
        std::sort(ready.begin(), ready.end());

        std::uint64_t wake = no_wake;
        bool budget_spent = false;
        for (const auto& [order, socket] : ready) {
            const auto found = _connections.find(socket);
            if (found == _connections.end()) continue;
            connection& c = found->second;
            if (c.in_flight) continue;
            if (c.cut != nullptr) {
                cut_send& cut = *c.cut;
                if (cut.piece_in_flight) continue;
                if (cut.operation->is_closed()) {
                    end_cut(cut, win32_operation_aborted, cut.sent);
                    _pump_again = true;
                    continue;
                }
                const std::uint32_t piece = std::min(cut.length - cut.sent, piece_bytes(c));
                if (!may_send(c, piece, now, wake, budget_spent)) continue;
                send_piece(cut, piece);
                continue;
            }
            if (c.queue.empty()) continue;
            CAsynIoOperation* operation = c.queue.front().operation.get();
            if (operation->is_closed()) {
                // A closed operation is owed no completion.
                c.queue.pop_front();
                _pump_again = true;
                continue;
            }
            if (!c.queue.front().file_data) {
                start(c);
                continue;
            }
            const std::uint32_t length = operation->window_length();
            const std::uint32_t piece = std::min(length, piece_bytes(c));
            if (!may_send(c, piece, now, wake, budget_spent)) continue;
            if (piece == length) {
                start(c);
            } else {
                start_cut(c, piece);
            }
        }
        arm_timer(now, wake);
    }

    // The largest piece of a file-data send that the socket's pace and the
    // budget let go at once.
    std::uint32_t piece_bytes(const connection& c) const {
        return std::min(c.bucket.piece_bytes(), _budget.piece_bytes());
    }

    // Whether `bytes` of file data may go on `c` now; otherwise lowers
    // `wake` to when they may. Once the budget holds a send back, later ones
    // wait behind it.
    bool may_send(connection& c, std::uint32_t bytes, std::uint64_t now, std::uint64_t& wake, bool& budget_spent) {
        c.bucket.refill(now);
        if (const std::uint64_t wait = c.bucket.wait_ms(bytes); wait != 0) {
            wake = std::min(wake, wait);
            return false;
        }
        if (budget_spent) return false;
        if (const std::uint64_t wait = _budget.wait_ms(bytes); wait != 0) {
            wake = std::min(wake, wait);
            budget_spent = true;
            return false;
        }
        return true;
    }

    void start(connection& c) {
        queued_send send = std::move(c.queue.front());
        c.queue.pop_front();
        const std::uint32_t length = send.operation->window_length();
        c.bucket.charge(length);
        _budget.charge(length);
        c.in_flight = send.operation;
        com_ref<IAsynTcpSocket> socket = c.socket;
        watch(*send.operation.get(), c);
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

    // Makes the front send of `c` a cut send and sends its first piece.
    // When the scheduler cannot make its piece operation, or the kernel's
    // operation cannot be held pending, the send goes whole as any other.
    void start_cut(connection& c, std::uint32_t first_piece) {
        CAsynIoOperation* operation = c.queue.front().operation.get();
        IAsynIoOperation* made = nullptr;
        if (FAILED(_io.service()->CreateOperation(_piece_sink.get(), &made))) made = nullptr;
        com_ref<IAsynIoOperation> piece = com_ref<IAsynIoOperation>::adopt(made);
        if (!piece || FAILED(operation->begin())) {
            if (piece) piece->Close();
            start(c);
            return;
        }
        auto cut = std::make_unique<cut_send>();
        cut->operation = std::move(c.queue.front().operation);
        cut->order = c.queue.front().order;
        c.queue.pop_front();
        cut->piece = piece;
        cut->socket = c.socket;
        cut->connection_id = c.id;
        cut->length = cut->operation->window_length();
        c.cut = cut.get();
        cut_send& started = *cut;
        _cuts.emplace(piece.get(), std::move(cut));
        send_piece(started, first_piece);
    }

    // Sends the next `bytes` of `cut` through its piece operation, charged
    // to the pacing unless its socket is forgotten.
    void send_piece(cut_send& cut, std::uint32_t bytes) {
        const std::uint8_t* from = cut.operation->window_data();
        std::uint32_t size = 0;
        cut.piece->GetBufferSize(&size);
        // The kernel's window is fixed while its operation is pending; the
        // bounds are checked all the same before the copy.
        if (bytes == 0 || bytes > cut.length - cut.sent || cut.operation->window_length() != cut.length ||
            (size < bytes && FAILED(cut.piece->AllocateBuffer(bytes))) || FAILED(cut.piece->SetWindow(0, bytes))) {
            end_cut(cut, win32_operation_aborted, cut.sent);
            _pump_again = true;
            return;
        }
        std::uint8_t* to = nullptr;
        cut.piece->GetBuffer(&to);
        std::memcpy(to, from + cut.sent, bytes);
        if (!cut.forgotten) {
            const auto found = _connections.find(cut.socket.get());
            if (found != _connections.end()) found->second.bucket.charge(bytes);
            _budget.charge(bytes);
        }
        cut.piece_length = bytes;
        cut.piece_in_flight = true;
        const HRESULT started = cut.socket->Send(cut.piece.get());
        if (SUCCEEDED(started)) return;
        cut.piece_in_flight = false;
        const std::uint32_t code = socket_error_code(started);
        end_cut(cut, code != 0 ? code : win32_operation_aborted, cut.sent);
        _pump_again = true;
    }

    // Ends `cut` with (error, bytes): the kernel's operation completes on a
    // later turn, and until then it counts as its socket's send in flight.
    void end_cut(cut_send& cut, std::uint32_t error, std::uint32_t bytes) {
        com_ref<CAsynIoOperation> operation = cut.operation;
        com_ref<IAsynIoOperation> piece = cut.piece;
        if (!cut.forgotten) {
            const auto found = _connections.find(cut.socket.get());
            if (found != _connections.end() && found->second.id == cut.connection_id) {
                connection& c = found->second;
                c.cut = nullptr;
                c.in_flight = operation;
                watch(*operation.get(), c);
            }
        }
        _cuts.erase(piece.get());
        piece->Close();
        operation->post_finish(error, bytes);
    }

    // Frees `c` for its next send when the send of `operation` ends.
    void watch(CAsynIoOperation& operation, const connection& c) {
        operation.watch_finish([weak = weak_from_this(), key = c.socket.get(), id = c.id] {
            if (auto core = weak.lock()) core->on_send_finished(key, id);
        });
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
    // The sends partly out, by their piece operation.
    std::map<IAsynIoOperation*, std::unique_ptr<cut_send>> _cuts;
    std::uint64_t _last_connection_id = 0;
    std::uint64_t _last_order = 0;
    com_ref<IAsynTimerEvents> _timer_sink;
    com_ref<IAsynIoOperationEvents> _piece_sink;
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
    HRESULT QueueSend(std::uint32_t, IUploadOperation* operation, IAsynTcpSocket* socket, std::uint32_t, std::uint8_t,
                      std::int32_t file_data, const std::uint8_t*, std::uint32_t, std::int32_t rate,
                      std::int32_t) override {
        return _core->queue_send(operation, socket, file_data, rate);
    }
    HRESULT OnOperationComplete(IAsynIoOperation*) override { return _core->is_shut_down() ? E_UNEXPECTED : S_OK; }
    // The scheduler's piece operations complete to its own sink, so the
    // kernel never sees them.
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
    const host_setting_key& key = host_key_of(host_setting_id::max_upload_rate);
    if (SUCCEEDED(settings.get_int(key.section, key.key, rate)) && rate >= key.minimum && rate <= key.maximum)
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
