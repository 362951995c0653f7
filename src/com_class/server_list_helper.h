// server_list_helper: the target of the kernel jobs that waiting host calls
// post, with the one manual-reset event on which those calls wait, the
// job's result byte and the server-list snapshot handed to host threads.
//
// A waiting host call (call_and_wait) runs this sequence, one call at a
// time: reset the event, ensure_kernel_started, wait until the kernel has
// started, reset, post its job, wait until the job has run, read the job's
// output. Calls from several host threads are serialised around the whole
// sequence, so no call is released by another call's job or reads another
// call's result. A job that is dropped instead of run (the kernel stops, the
// service shuts down) still signals the event, and the call returns false
// instead of waiting for ever.
//
// One helper exists per run of the kernel: made on first use and released
// by stop_kernel. Each waiting call and each job keeps the helper alive, so
// its event closes only when no one waits on it any more. A waiting call
// made on the kernel thread (from inside a kernel delivery, such as a task
// event) would wait for itself: it returns false at once instead, and
// nothing is posted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emule/emule_server_entry.h"
#include "platform/host_api/travik.h"
#include "platform/win32/event.h"
#include "runtime/delegate_call.h"
#include "runtime/kernel_thread.h"
#include "runtime/mutex.h"

class server_list_helper {
public:
    server_list_helper() = default;
    ~server_list_helper() = default;

    server_list_helper(const server_list_helper&) = delete;
    server_list_helper& operator=(const server_list_helper&) = delete;

    // The helper of the present run of the kernel, made when missing.
    static std::shared_ptr<server_list_helper> instance();
    // The helper if one exists; makes none.
    static std::shared_ptr<server_list_helper> existing();
    // Takes the process-wide helper away (stop_kernel); a later instance()
    // makes a new one.
    static std::shared_ptr<server_list_helper> take_instance();

    // Kernel thread: starts the kernel. Posted by ensure_kernel_started as a
    // waiting job, which signals once this has returned, whatever the
    // start's outcome.
    void start_kernel_job();

    // Sets the event.
    void signal() { _event.set(); }
    manual_reset_event& event() { return _event; }

    // The result byte of the last job; written by the job on the kernel
    // thread, read by the waiting call after the event.
    std::uint8_t result() const { return _result; }
    void set_result(std::uint8_t result) { _result = result; }

    // The snapshot of the server list (guarded by global_lock).
    std::vector<emule_server_record>& snapshot() { return _snapshot; }

    // Kernel-thread jobs of the server-list operations; each first loads
    // the server list when the server side has not loaded it yet
    // (emule_servers_list::load_at_start).
    // Refills the snapshot, one record per listed server in key order.
    void take_snapshot();
    // Result 1 when the address was added (the list is saved), 0 when it is
    // listed already or is 0.
    void add_server(std::uint32_t ip, std::uint16_t port, std::string name);
    // Result 1 when the link's server was added under its dotted address as
    // its name, 0 when the link is bad or the server listed.
    void add_server_link(std::string link);
    // Posted without waiting (the jobs take no helper: they run on the
    // process-wide list even after the helper of their run is gone).
    static void post_remove_server(std::uint32_t ip);
    static void post_set_priority(std::uint32_t ip, std::uint32_t priority);
    // One server as the host sees it: texts cut to their fields, the
    // address text "A.B.C.D:PORT" cut to 19 characters.
    static void fill_record(std::uint32_t key, const emule_server_entry& entry, emule_server_record& record);

    // A job for `helper`: runs `member` on `target` with copies of `args`,
    // then signals; when dropped it marks the run as dropped and signals.
    // The job keeps the helper alive. The member itself must not set the
    // event: the waiting call would go on before the job has ended, and the
    // job's own signal would then release the call's next wait.
    template <typename Object, typename Target, typename... Params, typename... Args>
    static delegate_call_base* make_waiting_call(const std::shared_ptr<server_list_helper>& helper, Object* target,
                                                 void (Target::*member)(Params...), Args&&... args) {
        return new waiting_call(helper, make_delegate_call(target, member, std::forward<Args>(args)...));
    }
    // The same with the helper itself as the target.
    template <typename... Params, typename... Args>
    static delegate_call_base* make_waiting_call(const std::shared_ptr<server_list_helper>& helper,
                                                 void (server_list_helper::*member)(Params...), Args&&... args) {
        return make_waiting_call(helper, helper.get(), member, std::forward<Args>(args)...);
    }

    // The waiting host call: runs `member` on `target` with copies of `args`
    // on the kernel thread after making sure the kernel runs, then calls
    // `read(helper)` while the call still holds the helper. False, without
    // calling `read`, when called on the kernel thread, when the kernel
    // could not be reached or when the job was dropped.
    template <typename Read, typename Object, typename Target, typename... Params, typename... Args>
    static bool call_and_wait(Read&& read, Object* target, void (Target::*member)(Params...), Args&&... args) {
        if (is_kernel_thread()) return false;
        std::shared_ptr<server_list_helper> helper = instance();
        scoped_lock serial(helper->_waiting_calls);
        if (!helper->wait_for_start(helper)) return false;
        if (!helper->wait_for_job(make_waiting_call(helper, target, member, std::forward<Args>(args)...))) return false;
        read(*helper);
        return true;
    }
    // The same with a job of the helper itself.
    template <typename Read, typename... Params, typename... Args>
    static bool call_and_wait(Read&& read, void (server_list_helper::*member)(Params...), Args&&... args) {
        if (is_kernel_thread()) return false;
        std::shared_ptr<server_list_helper> helper = instance();
        scoped_lock serial(helper->_waiting_calls);
        if (!helper->wait_for_start(helper)) return false;
        if (!helper->wait_for_job(make_waiting_call(helper, member, std::forward<Args>(args)...))) return false;
        read(*helper);
        return true;
    }

private:
    class waiting_call : public delegate_call_base {
    public:
        waiting_call(std::shared_ptr<server_list_helper> helper, delegate_call_base* job)
            : _helper(std::move(helper)), _job_ptr(job) {}
        void run() override {
            _job_ptr->run();
            _helper->finish(true);
        }
        void cancel() override {
            _job_ptr->cancel();
            _helper->finish(false);
        }

    private:
        std::shared_ptr<server_list_helper> _helper;
        std::unique_ptr<delegate_call_base> _job_ptr;
    };

    // Reset, ensure_kernel_started, wait; false when the start job was
    // dropped or nothing will signal.
    bool wait_for_start(const std::shared_ptr<server_list_helper>& self);
    // Reset, post `job` (owned), wait; false when it was dropped or could
    // not be posted.
    bool wait_for_job(delegate_call_base* job);
    void finish(bool ran);

    // Serialises the waiting calls; held for a call's whole sequence.
    mutex _waiting_calls;
    manual_reset_event _event;
    // Written before the event is set, read after the wait.
    bool _dropped = false;
    std::uint8_t _result = 0;
    std::vector<emule_server_record> _snapshot;
};
