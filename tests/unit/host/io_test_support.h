// Sinks that stand in for the kernel's in the tests of the host's
// asynchronous I/O service: each records what it is called with and may run
// a test's reaction, and counts its references so that a test can see the
// service let go of it.
#pragma once

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/services/asyn_io_service.h"
#include "platform/host_api/asyn_io_operation.h"
#include "platform/host_api/asyn_io_service.h"
#include "platform/host_api/string_setter.h"

namespace io_test {

template <typename Interface>
class counted : public Interface {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IUnknown) {
            AddRef();
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++_refs; }
    // The test owns these objects; a count that falls to 0 is a fault the
    // tests look for, not a deletion.
    ULONG Release() override { return --_refs; }
    ULONG refs() const { return _refs.load(); }

private:
    std::atomic<ULONG> _refs{1};
};

struct timer_call {
    std::uint32_t id;
    std::uint64_t at_ms;
    std::thread::id thread;
};

class timer_sink final : public counted<IAsynTimerEvents> {
public:
    HRESULT OnTimer(std::uint32_t timer_id) override;
    std::vector<timer_call> calls;
    std::function<void(std::uint32_t)> reaction;
};

struct message_call {
    std::uintptr_t a, b, c;
    bool cancelled;
    std::thread::id thread;
};

class message_sink final : public counted<IAsynMessageEvents> {
public:
    HRESULT OnMessage(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) override;
    HRESULT OnCancel(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) override;

    std::vector<message_call> calls() const;
    std::size_t delivered() const;
    std::size_t cancelled() const;
    // Runs inside OnMessage, before the call is recorded.
    std::function<void(std::uintptr_t, std::uintptr_t, std::uintptr_t)> reaction;

private:
    mutable std::mutex _lock;
    std::vector<message_call> _calls;
};

struct completion {
    std::uint32_t error;
    std::uint32_t bytes;
    bool inside_start;  // delivered while the test was inside the starting call
};

class operation_sink final : public counted<IAsynIoOperationEvents> {
public:
    HRESULT OnOperationComplete(IAsynIoOperation* operation) override;

    // Brackets a call that starts a request; a completion delivered in
    // between is marked.
    template <typename F>
    HRESULT start(F&& f) {
        _inside = true;
        const HRESULT r = f();
        _inside = false;
        return r;
    }

    std::vector<completion> completions;
    std::function<void(IAsynIoOperation*)> reaction;

private:
    bool _inside = false;
};

class string_target final : public counted<IStringSetter> {
public:
    HRESULT assign(std::uint32_t length, const char* characters) override {
        text.assign(characters, length);
        return S_OK;
    }
    std::string text;
};

// Runs a service's loop on a thread of its own for a test's scope; the
// constructor returns once the loop runs.
class loop_thread {
public:
    explicit loop_thread(host_io_service& io) : _io(io) {
        std::promise<void> started;
        auto running = started.get_future();
        _io.post([&] { started.set_value(); });
        _thread = std::thread([this] { _io.run(); });
        running.wait();
    }
    ~loop_thread() {
        _io.stop();
        _thread.join();
    }
    loop_thread(const loop_thread&) = delete;
    loop_thread& operator=(const loop_thread&) = delete;
    std::thread::id id() const { return _thread.get_id(); }

private:
    host_io_service& _io;
    std::thread _thread;
};

// Holds one reference for a test and gives it back at the end of the scope;
// an operation is closed first.
template <typename T>
class held {
public:
    held() = default;
    held(const held&) = delete;
    held& operator=(const held&) = delete;
    ~held() { reset(); }
    void reset() {
        if (_p == nullptr) return;
        if constexpr (std::is_same_v<T, IAsynIoOperation>) _p->Close();
        _p->Release();
        _p = nullptr;
    }
    T** out() {
        reset();
        return &_p;
    }
    T* get() const { return _p; }
    T* operator->() const { return _p; }

private:
    T* _p = nullptr;
};

// A new operation with a buffer of `size` bytes.
inline void make_operation(IAsynIoService* service, IAsynIoOperationEvents* sink, std::uint32_t size,
                           held<IAsynIoOperation>& op) {
    service->CreateOperation(sink, op.out());
    if (size > 0) op->AllocateBuffer(size);
}

inline std::string window_text(IAsynIoOperation* op, std::uint32_t bytes) {
    std::uint8_t* buffer = nullptr;
    std::uint32_t offset = 0, length = 0;
    op->GetBuffer(&buffer);
    op->GetWindow(&offset, &length);
    return std::string(reinterpret_cast<const char*>(buffer) + offset, bytes);
}

inline void fill_window(IAsynIoOperation* op, const std::string& text) {
    std::uint8_t* buffer = nullptr;
    op->AllocateBuffer(static_cast<std::uint32_t>(text.size()));
    op->GetBuffer(&buffer);
    std::copy(text.begin(), text.end(), buffer);
}

// A one-time signal from the loop to the test thread.
class latch {
public:
    void fire() {
        if (!_fired.exchange(true)) _promise.set_value();
    }
    // True once fired; false after `seconds` without (a hung test fails
    // instead of blocking the run).
    bool wait(int seconds = 10) { return _future.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready; }

private:
    std::promise<void> _promise;
    std::future<void> _future = _promise.get_future();
    std::atomic<bool> _fired{false};
};

inline std::uint32_t ipv4(const char* dotted) {
    in_addr a{};
    ::inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

}  // namespace io_test
