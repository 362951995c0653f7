// Sinks that stand in for the kernel's in the tests of the host's
// asynchronous I/O service: each records what it is called with and may run
// a test's reaction, and counts its references so that a test can see the
// service let go of it.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

inline std::uint32_t ipv4(const char* dotted) {
    in_addr a{};
    ::inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

}  // namespace io_test
