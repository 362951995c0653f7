// emule_interface_helper: the stateless target of kernel jobs posted by the
// host API object and by the kernel's start.
#pragma once

#include <atomic>
#include <cstdint>

class emule_interface_helper {
public:
    // The one instance, targeted by posted calls.
    static emule_interface_helper& instance();

    // Kernel thread: connects to an eD2k server. Key 0 asks the server link
    // for an automatic connection; another key names a listed server by its
    // IPv4 address (a key that is not listed does nothing). Starts the
    // kernel first when it does not run, and does nothing more while the
    // setting ed2k_enable is off.
    void connect_server(std::int32_t key);

    // The number of connect_server jobs run in this process.
    static std::uint32_t connect_server_runs() { return _connect_server_runs.load(); }

private:
    static inline std::atomic<std::uint32_t> _connect_server_runs{0};
};
