// The inside of the stand-in host's asynchronous I/O service: the loop, the
// timers, the message sinks, the workers and the pieces of memory it lends,
// shared by the COM objects the service makes (operations, sockets,
// listeners, resolvers). Every such object keeps the core alive through a
// shared pointer, so the io_context outlives every asio object in them; the
// host's owner shuts the core down, after which every request is refused.
#pragma once

#include <asio/cancellation_signal.hpp>
#include <asio/error_code.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "host/services/asyn_io_service.h"
#include "platform/host_api/asyn_io_service.h"

namespace kp_host_io {

// An owning COM reference: AddRef on copy, Release on destruction.
template <typename T>
class com_ref {
public:
    com_ref() = default;
    // Takes a new reference to `p`.
    explicit com_ref(T* p) : _p(p) {
        if (_p != nullptr) _p->AddRef();
    }
    // Takes over a reference that the caller already holds.
    static com_ref adopt(T* p) {
        com_ref r;
        r._p = p;
        return r;
    }
    com_ref(const com_ref& other) : com_ref(other._p) {}
    com_ref(com_ref&& other) noexcept : _p(other._p) { other._p = nullptr; }
    com_ref& operator=(com_ref other) noexcept {
        std::swap(_p, other._p);
        return *this;
    }
    ~com_ref() {
        if (_p != nullptr) _p->Release();
    }

    T* get() const { return _p; }
    T* operator->() const { return _p; }
    explicit operator bool() const { return _p != nullptr; }
    // Gives the reference away.
    T* detach() {
        T* p = _p;
        _p = nullptr;
        return p;
    }

private:
    T* _p = nullptr;
};

// The Winsock (or Win32) code for an asio error: 995 aborted, 10061 refused,
// 10060 timed out, 10054 reset, 10048 address in use, ... Unknown errors give
// 31 (general failure).
std::uint32_t winsock_error(const asio::error_code& error);

// True for an address in 127.0.0.0/8 (network byte order).
bool is_loopback(std::uint32_t ipv4);

// The Winsock codes the service reports itself.
inline constexpr std::uint32_t wsa_destination_required = 10039;
inline constexpr std::uint32_t wsa_message_size = 10040;
inline constexpr std::uint32_t wsa_address_not_available = 10049;
inline constexpr std::uint32_t wsa_network_unreachable = 10051;
inline constexpr std::uint32_t wsa_host_not_found = 11001;
inline constexpr std::uint32_t win32_operation_aborted = 995;

// The longest host name the service resolves (DNS allows 253 characters).
inline constexpr std::uint32_t max_host_name_length = 255;

// One thread that runs jobs in order; the jobs of name resolution and file
// creation, which may block, run here and post their results to the loop.
class worker_thread {
public:
    worker_thread() = default;
    ~worker_thread();
    worker_thread(const worker_thread&) = delete;
    worker_thread& operator=(const worker_thread&) = delete;

    // Queues `job`; the thread starts with the first job. Jobs queued after
    // stop() are dropped.
    void post(std::function<void()> job);
    // Runs the jobs still queued, then ends the thread and joins it.
    void stop();

private:
    void loop();

    std::mutex _lock;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _jobs;
    bool _stopping = false;
    std::thread _thread;
};

// Something that the core closes when it shuts down (sockets, listeners).
class shutdown_target {
public:
    virtual void close_for_shutdown() = 0;

protected:
    ~shutdown_target() = default;
};

class service_core : public std::enable_shared_from_this<service_core> {
public:
    explicit service_core(network_policy policy);
    ~service_core();
    service_core(const service_core&) = delete;
    service_core& operator=(const service_core&) = delete;

    asio::io_context& context() { return _context; }
    network_policy policy() const { return _policy; }
    bool allows(std::uint32_t ipv4) const;
    bool is_shut_down() const { return _shut_down.load(std::memory_order_acquire); }
    std::uint32_t local_address() const { return _local_address.load(); }
    void set_local_address(std::uint32_t ipv4) { _local_address.store(ipv4); }

    // The loop (see host_io_service).
    void run();
    void stop();
    std::size_t poll();
    void post(std::function<void()> work);
    void call(const std::function<void()>& work);
    bool on_loop_thread() const;
    void advance_ms(std::uint64_t ms);

    // Timers.
    HRESULT set_timer(IAsynTimerEvents* sink, std::uint32_t id, std::uint32_t period_ms, bool repeat);
    HRESULT kill_timer(IAsynTimerEvents* sink, std::uint32_t id);
    HRESULT kill_timers(IAsynTimerEvents* sink);
    std::size_t timer_count() const;

    // Message sinks.
    HRESULT register_sink(IAsynMessageEvents* sink);
    HRESULT unregister_sink(IAsynMessageEvents* sink);
    HRESULT post_message(IAsynMessageEvents* sink, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c);
    HRESULT send_message(IAsynMessageEvents* sink, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c);
    std::size_t queued_messages() const;
    void wait_until_queued(std::size_t count);

    // Blocking jobs.
    void post_to_resolver_thread(std::function<void()> job) { _resolver_thread.post(std::move(job)); }
    void post_to_file_thread(std::function<void()> job) { _file_thread.post(std::move(job)); }

    // Devices that shutdown closes.
    void add_target(shutdown_target* target);
    void remove_target(shutdown_target* target);

    // Memory lending: pieces of piece_size bytes, at most max_lent_pieces
    // lent at once (128 MiB), so that no kernel can take the host's memory
    // piece by piece.
    static constexpr std::uint32_t piece_size = 65536;
    static constexpr std::size_t max_lent_pieces = 2048;
    HRESULT lend_piece(void** piece);
    HRESULT take_back_piece(void* piece);
    std::size_t lent_pieces() const;
    std::size_t peak_lent_pieces() const;

    // Cancels everything and refuses every later request (see
    // ~host_io_service).
    void shutdown();

private:
    struct timer_key {
        IAsynTimerEvents* sink;
        std::uint32_t id;
        auto operator<=>(const timer_key&) const = default;
    };
    struct timer_entry {
        std::uint64_t due;
        std::uint64_t sequence;
        std::uint32_t period;
        bool repeat;
    };
    // (due, sequence, key): the order in which timers fire.
    using timer_slot = std::tuple<std::uint64_t, std::uint64_t, timer_key>;

    struct send_wait {
        std::mutex lock;
        std::condition_variable done_changed;
        bool done = false;
        HRESULT result = E_ABORT;
        void finish(HRESULT r);
    };
    struct queued_message {
        IAsynMessageEvents* sink;
        std::uintptr_t a, b, c;
        std::shared_ptr<send_wait> wait;  // null for a post
    };

    struct advance_state;

    void deliver_next_message();
    void deliver_due_timers(std::uint64_t now);
    std::uint64_t earliest_due_locked() const;  // UINT64_MAX when none
    void rearm_wake();
    void on_wake(const asio::error_code& error);
    void advance_step(const std::shared_ptr<advance_state>& state);
    void drop_timers_of(IAsynTimerEvents* sink, std::vector<IAsynTimerEvents*>& released);
    // Off the loop thread: waits until no OnTimer of `sink` is running.
    void wait_for_timer_delivery_locked(std::unique_lock<std::mutex>& guard, IAsynTimerEvents* sink);

    // Marks the calling thread as the loop thread for a scope (nested calls
    // count); when another thread is the loop thread, waits for it to leave
    // or answers false.
    bool enter_loop(bool wait);
    void leave_loop();

    const network_policy _policy;
    asio::io_context _context;
    asio::executor_work_guard<asio::io_context::executor_type> _work;
    std::atomic<bool> _shut_down{false};
    std::atomic<std::uint32_t> _local_address;

    std::mutex _run_lock;
    bool _stop_requested = false;
    std::mutex _loop_lock;
    std::condition_variable _loop_free;
    std::atomic<std::thread::id> _loop_thread{};
    int _loop_depth = 0;

    mutable std::mutex _timer_lock;
    std::map<timer_key, timer_entry> _timers;
    std::set<timer_slot> _timer_queue;
    std::uint64_t _timer_sequence = 0;
    std::vector<IAsynTimerEvents*> _timer_delivering;  // sinks inside OnTimer now
    std::condition_variable _timer_delivery_done;
    asio::steady_timer _wake;
    std::uint64_t _wake_due = UINT64_MAX;  // loop thread only

    void enqueue_locked(queued_message message);

    mutable std::mutex _message_lock;
    std::condition_variable _delivery_done;
    std::condition_variable _queue_grew;
    int _queue_watchers = 0;
    std::set<IAsynMessageEvents*> _sinks;
    std::deque<queued_message> _messages;
    std::vector<IAsynMessageEvents*> _delivering;  // sinks inside OnMessage now

    worker_thread _resolver_thread;
    worker_thread _file_thread;

    std::mutex _target_lock;
    std::set<shutdown_target*> _targets;

    mutable std::mutex _piece_lock;
    std::unordered_set<void*> _pieces;
    std::size_t _peak_pieces = 0;
};

}  // namespace kp_host_io
