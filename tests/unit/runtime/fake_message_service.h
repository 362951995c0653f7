// A stand-in for the host's asynchronous I/O service that carries messages
// only, for tests of the kernel's message handlers, posted calls and kernel
// start and stop. The test decides when queued messages are delivered and
// on which thread (the thread that calls deliver is the kernel thread), so
// that a message can be held in the queue while a test drops it.
//
// Rules kept from the host's service: a message for a sink that is not
// registered is refused (E_FAIL, nothing called); unregistering hands every
// queued message of the sink to its OnCancel before it returns; a sender
// waiting on another thread gets E_ABORT when its message is dropped; a send
// on the kernel thread runs inline.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/host_api/asyn_io_service.h"

class fake_message_service : public IAsynIoService_reserved_stubs {
public:
    // Test side.

    // Delivers queued messages on the calling thread until the queue is
    // empty; returns the number delivered.
    std::size_t deliver() {
        _kernel_thread.store(std::this_thread::get_id());
        std::size_t count = 0;
        while (auto message = pop()) {
            message->sink->OnMessage(message->a, message->b, message->c);
            if (message->wait) message->wait->finish(S_OK);
            message->sink->Release();
            ++count;
        }
        return count;
    }

    // Delivers on the calling thread, waiting for messages, until `done`
    // answers true (checked after each wake; wake() wakes it).
    void deliver_until(const std::function<bool()>& done) {
        for (;;) {
            deliver();
            std::unique_lock<std::mutex> guard(_lock);
            if (done()) return;
            _changed.wait(guard, [&] { return !_queue.empty() || done(); });
            if (_queue.empty() && done()) return;
        }
    }
    void wake() {
        std::lock_guard<std::mutex> guard(_lock);
        _changed.notify_all();
    }

    // Blocks until at least `count` messages are queued (or 10 s passed);
    // true when they are.
    bool wait_for_queued(std::size_t count) {
        std::unique_lock<std::mutex> guard(_lock);
        return _changed.wait_for(guard, std::chrono::seconds(10), [&] { return _queue.size() >= count; });
    }

    std::size_t queued() const {
        std::lock_guard<std::mutex> guard(_lock);
        return _queue.size();
    }
    std::size_t registered() const {
        std::lock_guard<std::mutex> guard(_lock);
        return _sinks.size();
    }

    // Drops every queued message (the service shutting down).
    void drop_all() {
        std::deque<message> dropped;
        {
            std::lock_guard<std::mutex> guard(_lock);
            dropped.swap(_queue);
        }
        for (message& m : dropped) cancel(m);
    }

    // Answers GetState with this value.
    std::atomic<HRESULT> state{0};

    // IUnknown: the test owns the object.
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IAsynIoService) {
            *out = static_cast<IAsynIoService*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++_references; }
    ULONG Release() override { return --_references; }
    ULONG references() const { return _references.load(); }

    HRESULT RegisterMessageSink(IAsynMessageEvents* sink) override {
        std::lock_guard<std::mutex> guard(_lock);
        if (std::find(_sinks.begin(), _sinks.end(), sink) != _sinks.end()) return S_FALSE;
        sink->AddRef();
        _sinks.push_back(sink);
        return S_OK;
    }
    HRESULT UnregisterMessageSink(IAsynMessageEvents* sink) override {
        std::deque<message> dropped;
        {
            std::lock_guard<std::mutex> guard(_lock);
            const auto found = std::find(_sinks.begin(), _sinks.end(), sink);
            if (found == _sinks.end()) return S_FALSE;
            _sinks.erase(found);
            for (auto it = _queue.begin(); it != _queue.end();) {
                if (it->sink == sink) {
                    dropped.push_back(*it);
                    it = _queue.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (message& m : dropped) cancel(m);
        sink->Release();
        return S_OK;
    }
    HRESULT PostMessage(IAsynMessageEvents* sink, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) override {
        std::lock_guard<std::mutex> guard(_lock);
        if (std::find(_sinks.begin(), _sinks.end(), sink) == _sinks.end()) return E_FAIL;
        sink->AddRef();
        _queue.push_back(message{sink, a, b, c, nullptr});
        _changed.notify_all();
        return S_OK;
    }
    HRESULT SendMessage(IAsynMessageEvents* sink, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) override {
        if (std::this_thread::get_id() == _kernel_thread.load()) {
            {
                std::lock_guard<std::mutex> guard(_lock);
                if (std::find(_sinks.begin(), _sinks.end(), sink) == _sinks.end()) return E_FAIL;
            }
            sink->OnMessage(a, b, c);
            return S_OK;
        }
        send_wait wait;
        {
            std::lock_guard<std::mutex> guard(_lock);
            if (std::find(_sinks.begin(), _sinks.end(), sink) == _sinks.end()) return E_FAIL;
            sink->AddRef();
            _queue.push_back(message{sink, a, b, c, &wait});
            _changed.notify_all();
        }
        return wait.wait();
    }
    HRESULT GetState() override { return state.load(); }

    // Not carried by this stand-in.
    HRESULT SetTimer(IAsynTimerEvents*, std::uint32_t, std::uint32_t, std::int32_t) override { return E_NOTIMPL; }
    HRESULT KillTimer(IAsynTimerEvents*, std::uint32_t) override { return E_NOTIMPL; }
    HRESULT KillTimers(IAsynTimerEvents*) override {
        ++kill_timers_calls;
        return S_OK;
    }
    HRESULT CreateOperation(IAsynIoOperationEvents*, IAsynIoOperation**) override { return E_NOTIMPL; }
    HRESULT CompleteOperation(IAsynIoOperation*) override { return E_NOTIMPL; }
    HRESULT CreateTcpListener(IAsynTcpListener**) override { return E_NOTIMPL; }
    HRESULT CreateTcpSocket(IAsynTcpSocket**) override { return E_NOTIMPL; }
    HRESULT CreateUdpSocket(IAsynUdpSocket**) override { return E_NOTIMPL; }
    HRESULT CreateFile(IAsynIoOperation*, std::uint64_t, std::uint32_t, const char*) override { return E_NOTIMPL; }
    HRESULT CreateResolver(IAsynDnsResolver**) override { return E_NOTIMPL; }
    HRESULT CreateSpeedLimiter(ISpeedLimiter**) override { return E_NOTIMPL; }
    HRESULT CreateThrottledTcpSocket(IAsynTcpSocket*, ISpeedLimiter*, IAsynTcpSocket**) override { return E_NOTIMPL; }
    HRESULT GetPieceSize(std::uint32_t*) override { return E_NOTIMPL; }
    HRESULT LendPiece(void**) override { return E_NOTIMPL; }
    HRESULT TakeBackPiece(void*) override { return E_NOTIMPL; }

    std::atomic<int> kill_timers_calls{0};

private:
    struct send_wait {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        HRESULT result = S_OK;
        void finish(HRESULT r) {
            std::lock_guard<std::mutex> guard(lock);
            result = r;
            finished = true;
            done.notify_all();
        }
        HRESULT wait() {
            std::unique_lock<std::mutex> guard(lock);
            done.wait(guard, [&] { return finished; });
            return result;
        }
    };
    struct message {
        IAsynMessageEvents* sink;
        std::uintptr_t a, b, c;
        send_wait* wait;
    };

    std::optional<message> pop() {
        std::lock_guard<std::mutex> guard(_lock);
        if (_queue.empty()) return std::nullopt;
        message m = _queue.front();
        _queue.pop_front();
        _changed.notify_all();
        return m;
    }
    void cancel(message& m) {
        m.sink->OnCancel(m.a, m.b, m.c);
        if (m.wait) m.wait->finish(E_ABORT);
        m.sink->Release();
    }

    mutable std::mutex _lock;
    std::condition_variable _changed;
    std::deque<message> _queue;
    std::vector<IAsynMessageEvents*> _sinks;
    std::atomic<ULONG> _references{0};
    std::atomic<std::thread::id> _kernel_thread{std::this_thread::get_id()};
};
