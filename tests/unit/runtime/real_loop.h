// The host's real asynchronous I/O service for tests of the kernel's I/O
// wrappers: its loop runs on a thread of its own (the kernel thread) for the
// test's scope, and the kernel's asyn_io_service holder holds it. Kernel
// objects are made, used and destroyed on the loop through on_loop.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "host/services/asyn_io_service.h"
#include "plugin/asyn_io_service.h"

class real_loop {
public:
    real_loop() {
        asyn_io_service::replace(_io.service());
        std::promise<void> started;
        auto running = started.get_future();
        _io.post([&] { started.set_value(); });
        _thread = std::thread([this] { _io.run(); });
        running.wait();
    }
    ~real_loop() {
        _io.call([] { asyn_io_service::destroy(); });
        _io.stop();
        _thread.join();
    }
    real_loop(const real_loop&) = delete;
    real_loop& operator=(const real_loop&) = delete;

    // Runs `work` on the loop thread and returns when it has run.
    void on_loop(const std::function<void()>& work) { _io.call(work); }

    host_io_service& io() { return _io; }

private:
    host_io_service _io;
    std::thread _thread;
};

// Waits (bounded) for a future that the kernel side fulfils; true when it
// is ready.
template <typename T>
bool ready(std::future<T>& future) {
    return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}
