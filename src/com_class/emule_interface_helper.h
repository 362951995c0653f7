// emule_interface_helper: the stateless target of kernel jobs posted by the
// host API object and by the kernel's start; and send_kernel_call, the way
// the host API object's sent operations reach the kernel thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "runtime/delegate_call.h"
#include "runtime/kernel_thread.h"
#include "runtime/thread_delegate_call.h"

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

    // Kernel thread: the job of DeleteDownloadFiles. Hands the data file's
    // path to the host's resource reporter (when the host has one) and takes
    // the file (its 16 hash bytes) off the shared-file list. Returns 0.
    std::int32_t delete_download(std::string temp_path, std::string file_hash);

    // The number of connect_server jobs run in this process.
    static std::uint32_t connect_server_runs() { return _connect_server_runs.load(); }

private:
    static inline std::atomic<std::uint32_t> _connect_server_runs{0};
};

namespace send_kernel_detail {

// Runs the job unless it is delivered on the thread that sent it: the
// service runs a message sent on the kernel thread inside the send, and a
// job run there would run inside the caller's own kernel delivery.
class guarded_call : public delegate_call_with_return_base {
public:
    guarded_call(delegate_call_with_return_base* job, bool& ran)
        : _job_ptr(job), _ran(ran), _caller(std::this_thread::get_id()) {}
    std::int32_t run() override {
        if (std::this_thread::get_id() == _caller) return -1;
        _ran = true;
        return _job_ptr->run();
    }
    void cancel() override { _job_ptr->cancel(); }

private:
    std::unique_ptr<delegate_call_with_return_base> _job_ptr;
    bool& _ran;
    std::thread::id _caller;
};

}  // namespace send_kernel_detail

// The sent host call: runs `member` on `target` with copies of `args` on the
// kernel thread, through a message sink made for this one call, and waits
// for it. The job's result; none, with the job not run, when called on the
// kernel thread, when the service takes no message or when it dropped it.
template <typename Object, typename Target, typename Result, typename... Params, typename... Args>
std::optional<std::int32_t> send_kernel_call(Object* target, Result (Target::*member)(Params...), Args&&... args) {
    if (is_kernel_thread()) return std::nullopt;
    bool ran = false;
    thread_delegate_call_with_return sink;
    const std::int32_t result = sink.send(new send_kernel_detail::guarded_call(
        make_delegate_call_with_return(target, member, std::forward<Args>(args)...), ran));
    if (!ran) return std::nullopt;
    return result;
}
