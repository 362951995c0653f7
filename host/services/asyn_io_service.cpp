/*
 * Runs an asio io_context as an event loop with one owner thread at a time, and offers timers,
 * messages, operations, sockets and lent memory on it through a COM interface. All shared state is
 * in service_core; CAsynIoService and host_io_service forward to it and hold it by shared_ptr, so
 * it lives as long as either does. OnTimer and OnMessage run on the thread that owns the loop, and
 * other threads reach it by posting. Timers, messages, pieces and devices have separate locks, and
 * no lock is held during a sink's callback. shutdown() runs once and ends all of it.
 */
#include "host/services/asyn_io_service.h"

#include <arpa/inet.h>
#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <future>

#include "host/services/asyn_io_operation_imp.h"
#include "host/services/asyn_io_service_core.h"
#include "host/services/dns_resolver_imp.h"
#include "host/services/file_creation.h"
#include "host/services/host_com_object.h"
#include "host/services/host_log.h"
#include "host/services/speed_limiter_imp.h"
#include "host/services/tcp_listener_imp.h"
#include "host/services/tcp_socket_imp.h"
#include "host/services/udp_socket_imp.h"
#include "platform/win32/clock.h"

namespace kp_host_io {

// ---------------------------------------------------------------------------
// Helpers

std::uint32_t winsock_error(const asio::error_code& error) {
    if (!error) return 0;
    if (error == asio::error::operation_aborted) return win32_operation_aborted;
    // Resolver errors have a category of their own, so they must be matched before the category
    // test below turns them into 31.
    if (error == asio::error::host_not_found || error == asio::error::host_not_found_try_again) {
        return wsa_host_not_found;
    }
    // The switch compares errno values, which mean something in the system category only. asio's
    // eof, for example, has another category and ends here as 31, whatever its number is.
    if (error.category() != asio::system_category()) return 31;
    switch (error.value()) {
    case ECONNREFUSED:
        return 10061;
    case ETIMEDOUT:
        return 10060;
    case ECONNRESET:
    case EPIPE:
        return 10054;
    case ECONNABORTED:
        return 10053;
    case ENETUNREACH:
        return wsa_network_unreachable;
    case EHOSTUNREACH:
        return 10065;
    case ENETDOWN:
        return 10050;
    case EADDRINUSE:
        return 10048;
    case EADDRNOTAVAIL:
        return wsa_address_not_available;
    case ENOTCONN:
        return 10057;
    case EMSGSIZE:
        return 10040;
    case ENOBUFS:
    case ENOMEM:
        return 10055;
    case EACCES:
    case EPERM:
        return 10013;
    case EBADF:
    case ENOTSOCK:
        return 10038;
    case EINVAL:
        return 10022;
    case EAFNOSUPPORT:
        return 10047;
    case EISCONN:
        return 10056;
    case EALREADY:
        return 10037;
    case EWOULDBLOCK:
        return 10035;
    case ESHUTDOWN:
        return 10058;
    case ECANCELED:
        return win32_operation_aborted;
    default:
        return 31;
    }
}

bool is_loopback(std::uint32_t ipv4) { return (ntohl(ipv4) >> 24) == 127; }

worker_thread::~worker_thread() { stop(); }

// The thread is created with the first job, so an unused worker costs none. A job posted after
// stop() is dropped without notice.
void worker_thread::post(std::function<void()> job) {
    std::lock_guard guard(_lock);
    if (_stopping) return;
    _jobs.push_back(std::move(job));
    if (!_thread.joinable()) _thread = std::thread([this] { loop(); });
    _wake.notify_one();
}

// Jobs queued before the stop still run, because loop() leaves only when the queue is empty. Must
// not be called from a job, as a thread cannot join itself. A second call finds nothing to join
// and returns.
void worker_thread::stop() {
    {
        std::lock_guard guard(_lock);
        _stopping = true;
        _wake.notify_one();
    }
    // Joined with the lock released: loop() needs it to take the remaining jobs, and would never
    // end otherwise.
    if (_thread.joinable()) _thread.join();
}

void worker_thread::loop() {
    std::unique_lock guard(_lock);
    for (;;) {
        _wake.wait(guard, [this] { return _stopping || !_jobs.empty(); });
        if (_jobs.empty()) return;  // stopping, nothing left
        auto job = std::move(_jobs.front());
        _jobs.pop_front();
        // The job runs unlocked, so it may post further jobs and other threads are not held up by
        // a long one.
        guard.unlock();
        job();
        guard.lock();
    }
}

// ---------------------------------------------------------------------------
// The loop

service_core::service_core(network_policy policy)
    : _policy(policy),
      _context(),
      _work(asio::make_work_guard(_context)),
      _local_address(policy == network_policy::loopback_only ? htonl(0x7F000001u) : 0),
      _wake(_context) {}

service_core::~service_core() {
    shutdown();
    // Pieces still lent stay usable while anyone holds the service; they go
    // with its last reference, and a line says how many were never given
    // back (the kernel gives back every piece before it releases us).
    if (!_pieces.empty())
        host_log::write("asynchronous I/O service: " + std::to_string(_pieces.size()) +
                        " lent piece(s) were never taken back");
    for (void* piece : _pieces) std::free(piece);
}

// Under any policy but allow_network, just loopback addresses pass.
bool service_core::allows(std::uint32_t ipv4) const {
    return _policy == network_policy::allow_network || is_loopback(ipv4);
}

// Makes the calling thread the owner of the loop. The owner may enter again, which only raises the
// depth. When another thread has the loop, `wait` decides between blocking until it is free and
// returning false. Each true result needs one leave_loop() on the same thread.
bool service_core::enter_loop(bool wait) {
    const auto self = std::this_thread::get_id();
    std::unique_lock guard(_loop_lock);
    if (_loop_thread.load() == self) {
        ++_loop_depth;
        return true;
    }
    if (wait) {
        _loop_free.wait(guard, [&] { return _loop_thread.load() == std::thread::id{}; });
    } else if (_loop_thread.load() != std::thread::id{}) {
        return false;
    }
    _loop_thread.store(self);
    _loop_depth = 1;
    return true;
}

void service_core::leave_loop() {
    std::lock_guard guard(_loop_lock);
    // Only the outermost leave gives the loop up: a poll() inside a handler goes from depth 2 back
    // to 1 and the thread stays the owner.
    if (--_loop_depth == 0) {
        _loop_thread.store(std::thread::id{});
        _loop_free.notify_all();
    }
}

// Reads the atomic owner id without _loop_lock, so it can be called while other locks are held, as
// unregister_sink() does.
bool service_core::on_loop_thread() const { return _loop_thread.load() == std::this_thread::get_id(); }

void service_core::run() {
    // A thread inside poll() or advance_ms() finishes first.
    if (is_shut_down() || !enter_loop(true)) return;
    for (;;) {
        {
            // The test of the flag and the restart form one step under _run_lock. If stop() could
            // come between them, restart() would undo its _context.stop() and run() would go on
            // waiting.
            std::lock_guard guard(_run_lock);
            if (_stop_requested) {
                // The request is used up here. A stop() made before run() is therefore not lost:
                // the next run() returns without running a handler.
                _stop_requested = false;
                break;
            }
            _context.restart();
        }
        // When this returns without a stop request, the outer loop restarts the context and
        // carries on.
        _context.run();
    }
    leave_loop();
}

void service_core::stop() {
    std::lock_guard guard(_run_lock);
    _stop_requested = true;
    _context.stop();
}

// Runs the handlers that are ready, without waiting, and returns how many ran; 0 also when another
// thread owns the loop.
std::size_t service_core::poll() {
    if (!enter_loop(false)) return 0;
    std::size_t count = 0;
    if (_loop_depth == 1) {  // a handler that polls runs nothing more
        // An earlier stop() leaves the context stopped, and a stopped context runs nothing.
        // _stop_requested is left alone, so a later run() still sees that stop.
        if (_context.stopped()) _context.restart();
        count = _context.poll();
    }
    leave_loop();
    return count;
}

// Work given after shutdown, or an empty function, is dropped without notice.
void service_core::post(std::function<void()> work) {
    if (is_shut_down() || !work) return;
    asio::post(_context, std::move(work));
}

// Runs `work` on the loop thread and returns when it is done. On the loop thread it is called
// directly, since waiting there for a posted handler would block the only thread that can run it.
void service_core::call(const std::function<void()>& work) {
    if (on_loop_thread()) {
        work();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    // Capturing by reference is sound because this function does not return before set_value() has
    // been called.
    asio::post(_context, [&] {
        work();
        done.set_value();
    });
    if (_loop_thread.load() == std::thread::id{}) {
        // Nobody runs the loop: run it here until the work is done.
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            // When poll() ran nothing and the loop has an owner, another thread has taken it over;
            // that thread runs the posted work and the wait below sees it finish.
            if (poll() == 0 && _loop_thread.load() != std::thread::id{}) break;
        }
    }
    future.wait();
}

// ---------------------------------------------------------------------------
// Timers

std::uint64_t service_core::earliest_due_locked() const {
    return _timer_queue.empty() ? UINT64_MAX : std::get<0>(*_timer_queue.begin());
}

// Sets or replaces the timer (sink, id). _timers finds a timer by key and _timer_queue orders them
// by due time; both change together under _timer_lock, and the due time and sequence in the entry
// must match its slot, as they are used to find and erase it.
HRESULT service_core::set_timer(IAsynTimerEvents* sink, std::uint32_t id, std::uint32_t period_ms, bool repeat) {
    if (sink == nullptr) return E_INVALIDARG;
    if (is_shut_down()) return E_UNEXPECTED;
    // A period of 0 becomes 1. With 0 a repeating timer would stay due at the same instant, and
    // deliver_due_timers() would not end on a manual clock.
    const std::uint32_t period = std::max<std::uint32_t>(period_ms, 1);
    const std::uint64_t due = kp_clock::now_ms() + period;
    {
        std::lock_guard guard(_timer_lock);
        const timer_key key{sink, id};
        auto found = _timers.find(key);
        if (found != _timers.end()) {
            // A replaced timer keeps the reference taken when it was first set, so there is no
            // second AddRef.
            _timer_queue.erase(timer_slot{found->second.due, found->second.sequence, key});
        } else {
            sink->AddRef();  // held while the timer lives
            found = _timers.emplace(key, timer_entry{}).first;
        }
        // The sequence settles equal due times: of two timers due at 1100, the one queued first
        // has the lower number and fires first.
        found->second = timer_entry{due, ++_timer_sequence, period, repeat};
        _timer_queue.insert(timer_slot{due, found->second.sequence, key});
    }
    if (on_loop_thread()) {
        rearm_wake();
    } else {
        // rearm_wake() uses _wake and _wake_due without a lock, so other threads hand it to the
        // loop. The captured pointer keeps the core alive until then.
        asio::post(_context, [self = shared_from_this()] { self->rearm_wake(); });
    }
    return S_OK;
}

// S_OK when the timer was in the table, S_FALSE when not. The wake is not rearmed: if it was set
// for this timer, it fires, finds nothing due and arms itself for the next one.
HRESULT service_core::kill_timer(IAsynTimerEvents* sink, std::uint32_t id) {
    bool found_one = false;
    {
        std::unique_lock guard(_timer_lock);
        const timer_key key{sink, id};
        auto found = _timers.find(key);
        if (found != _timers.end()) {
            _timer_queue.erase(timer_slot{found->second.due, found->second.sequence, key});
            _timers.erase(found);
            found_one = true;
        }
        // Also when the timer is gone already: a one-shot being delivered
        // right now has left the table, and its sink's owner may be
        // destroyed as soon as this returns.
        wait_for_timer_delivery_locked(guard, sink);
    }
    if (!found_one) return S_FALSE;
    // Released outside the lock, because the last Release may run the sink's destructor, and that
    // may call back into the timers.
    sink->Release();
    return S_OK;
}

void service_core::wait_for_timer_delivery_locked(std::unique_lock<std::mutex>& guard, IAsynTimerEvents* sink) {
    // On the loop thread the caller may be inside OnTimer itself, and waiting for that delivery to
    // end would never finish.
    if (on_loop_thread()) return;
    _timer_delivery_done.wait(guard, [&] {
        return std::find(_timer_delivering.begin(), _timer_delivering.end(), sink) == _timer_delivering.end();
    });
}

// The caller holds _timer_lock, and a null `sink` drops all timers. `released` gets one entry per
// timer, so a sink with three timers is listed three times, once for each reference to give back.
void service_core::drop_timers_of(IAsynTimerEvents* sink, std::vector<IAsynTimerEvents*>& released) {
    for (auto it = _timers.begin(); it != _timers.end();) {
        if (sink == nullptr || it->first.sink == sink) {
            _timer_queue.erase(timer_slot{it->second.due, it->second.sequence, it->first});
            released.push_back(it->first.sink);
            it = _timers.erase(it);
        } else {
            ++it;
        }
    }
}

HRESULT service_core::kill_timers(IAsynTimerEvents* sink) {
    if (sink == nullptr) return E_INVALIDARG;
    std::vector<IAsynTimerEvents*> released;
    {
        std::unique_lock guard(_timer_lock);
        drop_timers_of(sink, released);
        wait_for_timer_delivery_locked(guard, sink);
    }
    for (auto* s : released) s->Release();
    return released.empty() ? S_FALSE : S_OK;
}

std::size_t service_core::timer_count() const {
    std::lock_guard guard(_timer_lock);
    return _timers.size();
}

// Delivers each timer due at or before `now`, earliest first. The lock is taken anew for every
// timer and is free during OnTimer, so a sink may set or kill timers from its callback and the
// next round sees the change.
void service_core::deliver_due_timers(std::uint64_t now) {
    for (;;) {
        IAsynTimerEvents* sink = nullptr;
        std::uint32_t id = 0;
        {
            std::lock_guard guard(_timer_lock);
            if (_timer_queue.empty() || std::get<0>(*_timer_queue.begin()) > now) return;
            const timer_key key = std::get<2>(*_timer_queue.begin());
            _timer_queue.erase(_timer_queue.begin());
            auto found = _timers.find(key);
            sink = key.sink;
            id = key.id;
            if (found->second.repeat) {
                std::uint64_t next = found->second.due + found->second.period;
                // After a long stall in real time the timer goes on from now
                // instead of firing once for every missed period.
                if (kp_clock::scale() != 0 && next <= now) next = now + found->second.period;
                found->second.due = next;
                found->second.sequence = ++_timer_sequence;
                _timer_queue.insert(timer_slot{next, found->second.sequence, key});
                // OnTimer may kill this timer, which gives back the table's reference; this one
                // keeps the sink alive until the call returns.
                sink->AddRef();  // for the call below
            } else {
                _timers.erase(found);  // its reference now belongs to the call
            }
            _timer_delivering.push_back(sink);
        }
        sink->OnTimer(id);
        // Released while still marked as delivering: a kill on a host thread
        // returns only after the service is done with the sink.
        sink->Release();
        {
            std::lock_guard guard(_timer_lock);
            // Erases one entry only: the sink is listed twice when its OnTimer calls advance_ms()
            // and is delivered to again inside.
            _timer_delivering.erase(std::find(_timer_delivering.begin(), _timer_delivering.end(), sink));
            _timer_delivery_done.notify_all();
        }
    }
}

// Arms the asio timer for the earliest due time. _wake_due holds the time it is armed for,
// UINT64_MAX meaning not armed. A clock scale of 0 arms nothing and leaves delivery to
// advance_ms().
void service_core::rearm_wake() {
    if (is_shut_down()) return;
    std::uint64_t due;
    {
        std::lock_guard guard(_timer_lock);
        due = earliest_due_locked();
    }
    const double scale = kp_clock::scale();
    if (due == UINT64_MAX || scale == 0) {
        if (_wake_due != UINT64_MAX) {
            _wake.cancel();
            _wake_due = UINT64_MAX;
        }
        return;
    }
    if (due == _wake_due) return;
    const std::uint64_t now = kp_clock::now_ms();
    const double wait_ms = due > now ? static_cast<double>(due - now) / scale : 0.0;
    _wake_due = due;
    // Clock time is turned into real time: 100 ms at a scale of 2 is a wait of 50 ms, here 50001
    // microseconds. The added one makes up for the fraction the cast cuts off. Setting a new
    // expiry also aborts the previous wait.
    _wake.expires_after(std::chrono::microseconds(static_cast<std::int64_t>(wait_ms * 1000.0) + 1));
    _wake.async_wait([self = shared_from_this()](const asio::error_code& error) { self->on_wake(error); });
}

void service_core::on_wake(const asio::error_code& error) {
    // An aborted wait was cancelled or replaced by rearm_wake(). It must not touch _wake_due,
    // which may already describe the newer wait.
    if (error == asio::error::operation_aborted || is_shut_down()) return;
    _wake_due = UINT64_MAX;
    deliver_due_timers(kp_clock::now_ms());
    rearm_wake();
}

struct service_core::advance_state {
    std::uint64_t target;
    std::promise<void> done;
};

// One turn of advance_ms() on the loop. It reposts itself behind the handlers the timers have
// queued, so those run before the clock moves to the next due time.
void service_core::advance_step(const std::shared_ptr<advance_state>& state) {
    // Each step delivers the timers of one instant, then lets the loop run
    // what they queued before the next instant.
    std::uint64_t due;
    {
        std::lock_guard guard(_timer_lock);
        due = earliest_due_locked();
    }
    const std::uint64_t now = kp_clock::now_ms();
    if (due > state->target || is_shut_down()) {
        // No timer is left up to the target, so the clock covers the rest of the way before the
        // waiting caller is let go.
        if (state->target > now) kp_clock::advance_ms(state->target - now);
        state->done.set_value();
        return;
    }
    if (due > now) kp_clock::advance_ms(due - now);
    deliver_due_timers(kp_clock::now_ms());
    asio::post(_context, [self = shared_from_this(), state] { self->advance_step(state); });
}

// Switches to the manual clock and moves it on by `ms`, stopping at every due time on the way.
// From 1000 with ms 250 and a repeating timer of period 100 due at 1100, it fires at 1100 and
// 1200, and the clock ends at 1250.
void service_core::advance_ms(std::uint64_t ms) {
    kp_clock::use_manual();
    auto state = std::make_shared<advance_state>();
    state->target = kp_clock::now_ms() + ms;
    auto future = state->done.get_future();
    if (on_loop_thread()) {
        // Inside a handler: deliver in order at once, without running what
        // the deliveries queue in between.
        for (;;) {
            std::uint64_t due;
            {
                std::lock_guard guard(_timer_lock);
                due = earliest_due_locked();
            }
            const std::uint64_t now = kp_clock::now_ms();
            if (due > state->target || is_shut_down()) break;
            if (due > now) kp_clock::advance_ms(due - now);
            deliver_due_timers(kp_clock::now_ms());
        }
        const std::uint64_t now = kp_clock::now_ms();
        if (state->target > now) kp_clock::advance_ms(state->target - now);
        rearm_wake();
        return;
    }
    asio::post(_context, [self = shared_from_this(), state] { self->advance_step(state); });
    // While nobody owns the loop, this thread runs the steps itself. Once another thread takes the
    // loop, the steps run there and the wait below is enough.
    while (_loop_thread.load() == std::thread::id{} &&
           future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        poll();
    }
    future.wait();
}

// ---------------------------------------------------------------------------
// Message sinks

void service_core::send_wait::finish(HRESULT r) {
    std::lock_guard guard(lock);
    result = r;
    done = true;
    done_changed.notify_all();
}

HRESULT service_core::register_sink(IAsynMessageEvents* sink) {
    if (sink == nullptr) return E_INVALIDARG;
    std::lock_guard guard(_message_lock);
    // Tested under _message_lock: shutdown() sets its flag before it takes this lock to collect
    // the sinks, so a sink is either refused here or collected and released there.
    if (is_shut_down()) return E_UNEXPECTED;
    if (!_sinks.insert(sink).second) return S_FALSE;
    sink->AddRef();
    return S_OK;
}

// Order matters here: the sink leaves the table first so that nothing new is queued for it, then
// its queued messages are taken out, then a running delivery is awaited. S_FALSE means it was not
// registered.
HRESULT service_core::unregister_sink(IAsynMessageEvents* sink) {
    std::vector<queued_message> dropped;
    {
        std::unique_lock guard(_message_lock);
        if (_sinks.erase(sink) == 0) return S_FALSE;
        for (auto it = _messages.begin(); it != _messages.end();) {
            if (it->sink == sink) {
                dropped.push_back(std::move(*it));
                it = _messages.erase(it);
            } else {
                ++it;
            }
        }
        // A delivery in progress on the loop thread ends before this returns,
        // unless it is the caller itself.
        if (!on_loop_thread()) {
            _delivery_done.wait(
                guard, [&] { return std::find(_delivering.begin(), _delivering.end(), sink) == _delivering.end(); });
        }
    }
    // OnCancel runs on the calling thread, unlocked, and before the Release below, which may end
    // the sink. Senders blocked on these messages get E_ABORT.
    for (auto& message : dropped) {
        sink->OnCancel(message.a, message.b, message.c);
        if (message.wait) message.wait->finish(E_ABORT);
    }
    sink->Release();
    return S_OK;
}

HRESULT service_core::post_message(IAsynMessageEvents* sink, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) {
    {
        std::lock_guard guard(_message_lock);
        // A queued message holds no reference to its sink. It relies on the one taken at
        // registration, which is why the test and the queuing share one lock.
        if (is_shut_down() || _sinks.count(sink) == 0) return E_FAIL;
        enqueue_locked(queued_message{sink, a, b, c, nullptr});
    }
    // One loop turn per message: each turn delivers the oldest one queued.
    asio::post(_context, [self = shared_from_this()] { self->deliver_next_message(); });
    return S_OK;
}

// Returns after the sink has handled the message. On the loop thread OnMessage is called at once,
// ahead of messages already queued; on other threads the message takes its place in the queue and
// the caller blocks.
HRESULT service_core::send_message(IAsynMessageEvents* sink, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) {
    if (on_loop_thread()) {
        {
            std::lock_guard guard(_message_lock);
            if (is_shut_down() || _sinks.count(sink) == 0) return E_FAIL;
            _delivering.push_back(sink);
            sink->AddRef();
        }
        sink->OnMessage(a, b, c);
        sink->Release();
        {
            std::lock_guard guard(_message_lock);
            // One entry only, since a sink that sends to itself from OnMessage is listed once per
            // nested call.
            _delivering.erase(std::find(_delivering.begin(), _delivering.end(), sink));
            _delivery_done.notify_all();
        }
        return S_OK;
    }
    auto wait = std::make_shared<send_wait>();
    {
        std::lock_guard guard(_message_lock);
        if (is_shut_down() || _sinks.count(sink) == 0) return E_FAIL;
        enqueue_locked(queued_message{sink, a, b, c, wait});
    }
    asio::post(_context, [self = shared_from_this()] { self->deliver_next_message(); });
    std::unique_lock guard(wait->lock);
    // Ends with S_OK after delivery, or with E_ABORT when the sink is unregistered or the service
    // shuts down first. Until then it needs some thread to run the loop.
    wait->done_changed.wait(guard, [&] { return wait->done; });
    return wait->result;
}

// The caller holds _message_lock. The notification is made only when a thread is in
// wait_until_queued().
void service_core::enqueue_locked(queued_message message) {
    _messages.push_back(std::move(message));
    if (_queue_watchers > 0) _queue_grew.notify_all();
}

std::size_t service_core::queued_messages() const {
    std::lock_guard guard(_message_lock);
    return _messages.size();
}

// Counts the messages waiting at the same moment, not those ever queued; a message leaves the
// count before its delivery starts.
void service_core::wait_until_queued(std::size_t count) {
    std::unique_lock guard(_message_lock);
    ++_queue_watchers;
    _queue_grew.wait(guard, [&] { return _messages.size() >= count; });
    --_queue_watchers;
}

void service_core::deliver_next_message() {
    queued_message message;
    {
        std::lock_guard guard(_message_lock);
        // The queue can be empty although a turn was posted: unregister_sink() removes messages
        // but not their turns.
        if (_messages.empty() || is_shut_down()) return;
        message = std::move(_messages.front());
        _messages.pop_front();
        _delivering.push_back(message.sink);
        // OnMessage may unregister its own sink, which gives back the registration's reference;
        // this one covers the rest of the call.
        message.sink->AddRef();
    }
    message.sink->OnMessage(message.a, message.b, message.c);
    // Released while still marked as delivering: an unregister on a host
    // thread returns only after the service is done with the sink.
    message.sink->Release();
    {
        std::lock_guard guard(_message_lock);
        _delivering.erase(std::find(_delivering.begin(), _delivering.end(), message.sink));
        _delivery_done.notify_all();
    }
    if (message.wait) message.wait->finish(S_OK);
}

// ---------------------------------------------------------------------------
// Devices, memory, shutdown

void service_core::add_target(shutdown_target* target) {
    std::lock_guard guard(_target_lock);
    _targets.insert(target);
}

void service_core::remove_target(shutdown_target* target) {
    std::lock_guard guard(_target_lock);
    _targets.erase(target);
}

// The memory is not initialised. E_OUTOFMEMORY means either that malloc failed or that
// max_lent_pieces are already out, and *piece is then null.
HRESULT service_core::lend_piece(void** piece) {
    if (piece == nullptr) return E_POINTER;
    *piece = nullptr;
    std::lock_guard guard(_piece_lock);
    if (_pieces.size() >= max_lent_pieces) return E_OUTOFMEMORY;
    *piece = std::malloc(piece_size);
    if (*piece == nullptr) return E_OUTOFMEMORY;
    _pieces.insert(*piece);
    _peak_pieces = std::max(_peak_pieces, _pieces.size());
    return S_OK;
}

HRESULT service_core::take_back_piece(void* piece) {
    if (piece == nullptr) return S_OK;
    {
        std::lock_guard guard(_piece_lock);
        // A pointer that was not lent (or was given back already) is refused
        // instead of being freed.
        if (_pieces.erase(piece) == 0) return E_INVALIDARG;
    }
    // Freed only after leaving the set. The other way round, malloc could give the same address to
    // a concurrent lend_piece(), whose new entry would then be erased here.
    std::free(piece);
    return S_OK;
}

std::size_t service_core::lent_pieces() const {
    std::lock_guard guard(_piece_lock);
    return _pieces.size();
}

std::size_t service_core::peak_lent_pieces() const {
    std::lock_guard guard(_piece_lock);
    return _peak_pieces;
}

void service_core::shutdown() {
    // The first caller does the work; later calls, such as the one from the destructor after
    // host_io_service has shut down, return at once.
    if (_shut_down.exchange(true)) return;
    stop();
    // Nothing more is delivered: queued messages go to OnCancel, waiting
    // senders get E_ABORT, timers and their sink references are dropped.
    std::vector<queued_message> dropped;
    std::set<IAsynMessageEvents*> sinks;
    {
        std::lock_guard guard(_message_lock);
        dropped.assign(std::make_move_iterator(_messages.begin()), std::make_move_iterator(_messages.end()));
        _messages.clear();
        sinks.swap(_sinks);
    }
    // Messages are cancelled before the sinks are released, as the registration's reference is
    // what keeps their sinks alive.
    for (auto& message : dropped) {
        message.sink->OnCancel(message.a, message.b, message.c);
        if (message.wait) message.wait->finish(E_ABORT);
    }
    for (auto* sink : sinks) sink->Release();
    std::vector<IAsynTimerEvents*> released;
    {
        std::lock_guard guard(_timer_lock);
        drop_timers_of(nullptr, released);
    }
    for (auto* sink : released) sink->Release();

    // The workers finish their queued jobs before stop() returns. Results they post to the loop
    // are thus already there for the last poll below.
    _resolver_thread.stop();
    _file_thread.stop();
    std::vector<shutdown_target*> targets;
    {
        std::lock_guard guard(_target_lock);
        // The loop works on a copy, so a target can call remove_target() from close_for_shutdown()
        // without blocking on _target_lock.
        targets.assign(_targets.begin(), _targets.end());
    }
    for (auto* target : targets) target->close_for_shutdown();

    // Run what is left (aborted requests, posted results) so that every
    // handler lets go of what it holds; none of them calls a sink any more.
    _wake.cancel();
    _work.reset();
    const bool entered = enter_loop(false);
    // The stop() above left the context stopped, and without a restart poll() would run none of
    // the remaining handlers.
    _context.restart();
    _context.poll();
    _context.stop();
    if (entered) leave_loop();
}

// ---------------------------------------------------------------------------
// The COM face

class CAsynIoService final : public host_com_object<IAsynIoService_reserved_stubs> {
public:
    // The shared core lets the service object outlive host_io_service while others still hold
    // references to it.
    explicit CAsynIoService(std::shared_ptr<service_core> core) : _core(std::move(core)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IAsynIoService || iid == IID_IUnknown) {
            AddRef();
            *out = static_cast<IAsynIoService*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT SetTimer(IAsynTimerEvents* sink, std::uint32_t timer_id, std::uint32_t period_ms,
                     std::int32_t repeat) override {
        // Any nonzero `repeat` makes the timer periodic.
        return _core->set_timer(sink, timer_id, period_ms, repeat != 0);
    }
    HRESULT KillTimer(IAsynTimerEvents* sink, std::uint32_t timer_id) override {
        return _core->kill_timer(sink, timer_id);
    }
    HRESULT KillTimers(IAsynTimerEvents* sink) override { return _core->kill_timers(sink); }

    HRESULT RegisterMessageSink(IAsynMessageEvents* sink) override { return _core->register_sink(sink); }
    HRESULT UnregisterMessageSink(IAsynMessageEvents* sink) override { return _core->unregister_sink(sink); }
    HRESULT PostMessage(IAsynMessageEvents* sink, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) override {
        return _core->post_message(sink, a, b, c);
    }
    HRESULT SendMessage(IAsynMessageEvents* sink, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) override {
        return _core->send_message(sink, a, b, c);
    }

    // Returns 0 while running and 1 after shutdown. Both count as success codes, so a caller has
    // to compare the value; FAILED() does not tell them apart.
    HRESULT GetState() override { return _core->is_shut_down() ? 1 : 0; }

    HRESULT CreateOperation(IAsynIoOperationEvents* sink, IAsynIoOperation** out) override {
        return CAsynIoOperation::create(_core, sink, out);
    }
    // Does no I/O: the request is started and ended at once with the error and byte count the
    // operation holds, so its sink hears of it in the same way as of a real request.
    HRESULT CompleteOperation(IAsynIoOperation* operation) override {
        CAsynIoOperation* own = CAsynIoOperation::from(operation);
        if (own == nullptr) return E_INVALIDARG;
        const HRESULT started = own->begin();
        if (FAILED(started)) return started;
        std::uint32_t error = 0;
        std::uint32_t bytes = 0;
        own->GetResult(&error, &bytes);
        own->post_finish(error, bytes);
        return S_OK;
    }

    HRESULT CreateTcpListener(IAsynTcpListener** out) override { return CAsynTcpListener::create(_core, out); }

    HRESULT CreateTcpSocket(IAsynTcpSocket** out) override { return CAsynTcpSocket::create(_core, out); }
    HRESULT CreateUdpSocket(IAsynUdpSocket** out) override { return CAsynUdpSocket::create(_core, out); }

    HRESULT CreateFile(IAsynIoOperation* operation, std::uint64_t size, std::uint32_t path_length,
                       const char* path) override {
        CAsynIoOperation* own = CAsynIoOperation::from(operation);
        if (own == nullptr) return E_INVALIDARG;
        // All arguments are checked before begin(), because a request once begun must be ended
        // with a completion.
        if (path == nullptr || path_length == 0 || path_length > max_path_length) return E_INVALIDARG;
        std::string name(path, path_length);
        // A zero byte inside the counted path would cut the name short for system calls, which
        // read up to the first one.
        if (name.find('\0') != std::string::npos) return E_INVALIDARG;
        if (size > static_cast<std::uint64_t>(INT64_MAX)) return E_INVALIDARG;
        const HRESULT started = own->begin();
        if (FAILED(started)) return started;
        // Preallocation may take long: it runs on the file thread, and the
        // result comes back to the loop.
        _core->post_to_file_thread([op = com_ref<CAsynIoOperation>(own), name = std::move(name), size]() mutable {
            const std::uint32_t error = create_preallocated_file(name, size);
            CAsynIoOperation::finish_on_loop(std::move(op), error, 0);
        });
        return S_OK;
    }

    HRESULT CreateResolver(IAsynDnsResolver** out) override { return CAsynDnsResolver::create(_core, out); }

    HRESULT CreateSpeedLimiter(ISpeedLimiter** out) override {
        // create_speed_limiter() is not given the core, so the shutdown test has to be made here.
        if (_core->is_shut_down()) return E_UNEXPECTED;
        return create_speed_limiter(out);
    }
    HRESULT CreateThrottledTcpSocket(IAsynTcpSocket* socket, ISpeedLimiter* limiter, IAsynTcpSocket** out) override {
        if (_core->is_shut_down()) return E_UNEXPECTED;
        return create_throttled_tcp_socket(socket, limiter, out);
    }

    HRESULT GetPieceSize(std::uint32_t* size) override {
        if (size == nullptr) return E_POINTER;
        *size = service_core::piece_size;
        return S_OK;
    }
    HRESULT LendPiece(void** piece) override { return _core->lend_piece(piece); }
    HRESULT TakeBackPiece(void* piece) override { return _core->take_back_piece(piece); }

private:
    // Private, so that the object ends through its reference count and not by a delete from
    // outside.
    ~CAsynIoService() = default;

    std::shared_ptr<service_core> _core;
};

}  // namespace kp_host_io

// ---------------------------------------------------------------------------
// host_io_service

using kp_host_io::service_core;

// The service is built with a copy of _core, so _core has to be initialised first. The Release in
// the destructor pairs with this `new`.
host_io_service::host_io_service(network_policy policy)
    : _core(std::make_shared<service_core>(policy)), _service(new kp_host_io::CAsynIoService(_core)) {}

host_io_service::~host_io_service() {
    // Shut down before releasing: others may still hold the service, and their calls then meet a
    // core that refuses new timers, sinks and messages.
    _core->shutdown();
    _service->Release();
}

// No reference is added. A caller that keeps the pointer beyond the life of this object must take
// its own.
IAsynIoService* host_io_service::service() { return _service; }

void host_io_service::run() { _core->run(); }
void host_io_service::stop() { _core->stop(); }
std::size_t host_io_service::poll() { return _core->poll(); }
void host_io_service::post(std::function<void()> work) { _core->post(std::move(work)); }
void host_io_service::call(const std::function<void()>& work) { _core->call(work); }
bool host_io_service::on_loop_thread() const { return _core->on_loop_thread(); }
void host_io_service::advance_ms(std::uint64_t ms) { _core->advance_ms(ms); }
network_policy host_io_service::policy() const { return _core->policy(); }
bool host_io_service::allows(std::uint32_t ipv4) const { return _core->allows(ipv4); }
void host_io_service::set_local_address(std::uint32_t ipv4) { _core->set_local_address(ipv4); }
std::uint32_t host_io_service::local_address() const { return _core->local_address(); }
asio::io_context& host_io_service::context() { return _core->context(); }
std::size_t host_io_service::lent_pieces() const { return _core->lent_pieces(); }
std::size_t host_io_service::peak_lent_pieces() const { return _core->peak_lent_pieces(); }
std::size_t host_io_service::queued_messages() const { return _core->queued_messages(); }
void host_io_service::wait_until_queued(std::size_t count) const { _core->wait_until_queued(count); }

HRESULT host_io_service::wrap_tcp_socket(asio::ip::tcp::socket socket, std::string replay, IAsynTcpSocket** out) {
    return kp_host_io::CAsynTcpSocket::wrap(_core, std::move(socket), std::move(replay), out);
}
