/*
 * Runs server-list work on the kernel thread on behalf of host threads that wait for the outcome.
 * A waiting call first gets the start job through and then its own job; both waits share one event
 * and one dropped flag, so each wait clears them before it posts. Jobs leave their output in
 * _result or _snapshot for the caller to read after waking. Removals and priority changes go
 * another way: they are posted to a process-wide target and nobody waits for them.
 */
#include "com_class/server_list_helper.h"

#include <cstring>

#include "com_class/kernel_control.h"
#include "emule/ed2k_server_link.h"
#include "emule/emule_servers_list.h"
#include "runtime/record_text.h"
#include "runtime/string_utility.h"

namespace {
// Guarded by global_lock.
std::shared_ptr<server_list_helper> g_server_list_helper;

// The list as the host's operations see it: loaded on first use.
emule_servers_list& loaded_list() {
    emule_servers_list& list = emule_servers_list::instance();
    list.load_at_start();
    return list;
}

// The targets of the posted edits: they live as long as the process.
class server_list_edits {
public:
    static server_list_edits& instance() {
        static server_list_edits edits;
        return edits;
    }
    void remove_server(std::uint32_t ip) { loaded_list().remove_server(ip); }
    void set_priority(std::uint32_t ip, std::uint32_t priority) { loaded_list().set_priority(ip, priority); }
};
}  // namespace

// The check and the creation share one lock, so two threads arriving together get the same helper.
std::shared_ptr<server_list_helper> server_list_helper::instance() {
    scoped_lock guard(global_lock());
    if (!g_server_list_helper) g_server_list_helper = std::make_shared<server_list_helper>();
    return g_server_list_helper;
}

std::shared_ptr<server_list_helper> server_list_helper::existing() {
    scoped_lock guard(global_lock());
    return g_server_list_helper;
}

std::shared_ptr<server_list_helper> server_list_helper::take_instance() {
    scoped_lock guard(global_lock());
    // The move leaves the global pointer null, so existing() then reports none.
    return std::move(g_server_list_helper);
}

void server_list_helper::start_kernel_job() { start_kernel(); }

bool server_list_helper::wait_for_start(const std::shared_ptr<server_list_helper>& self) {
    _dropped = false;
    // The reset has to precede the post: a job that finished first would have its signal wiped,
    // and the wait would not end.
    _event.reset();
    if (!ensure_kernel_started(self)) return false;
    _event.wait();
    return !_dropped;
}

bool server_list_helper::wait_for_job(delegate_call_base* job) {
    _dropped = false;
    // The event is manual-reset and still set from the start wait; without this reset the wait
    // below would return before the job has run.
    _event.reset();
    if (!post_to_kernel(job)) return false;
    _event.wait();
    return !_dropped;
}

void server_list_helper::finish(bool ran) {
    // Written before the event is set, so the woken thread reads the verdict of this job.
    if (!ran) _dropped = true;
    _event.set();
}

void server_list_helper::fill_record(std::uint32_t key, const emule_server_entry& entry, emule_server_record& record) {
    std::memset(&record, 0, sizeof(record));
    record.ip = key;
    copy_record_text(record.name, sizeof(record.name), entry.name);
    copy_record_text(record.address, sizeof(record.address), ipv4_to_text(key) + ":" + std::to_string(entry.port));
    copy_record_text(record.description, sizeof(record.description), entry.description);
    record.last_ping_time = entry.last_ping_time;
    record.users = entry.users;
    record.max_users = entry.max_users;
    record.files = entry.files;
    record.soft_file_limit = entry.soft_file_limit;
    record.hard_file_limit = entry.hard_file_limit;
    // The comparison turns the masked bit into 0 or 1: flags 0x109 masked with 0x100 give 0x100,
    // stored as 1.
    record.tcp_flag_0x100 = (entry.tcp_flags & 0x100) != 0 ? 1 : 0;
    record.udp_flag_0x200 = (entry.udp_flags & 0x200) != 0 ? 1 : 0;
    record.priority = entry.priority;
}

void server_list_helper::take_snapshot() {
    const emule_servers_list& list = loaded_list();
    scoped_lock guard(global_lock());
    // Slots kept from an earlier snapshot need no clearing here, since fill_record zeroes each
    // record before filling it.
    _snapshot.resize(list.size());
    std::size_t i = 0;
    for (const auto& [key, entry] : list.entries()) {
        if (i == _snapshot.size()) break;
        fill_record(key, entry, _snapshot[i++]);
    }
}

void server_list_helper::add_server(std::uint32_t ip, std::uint16_t port, std::string name) {
    emule_servers_list& list = loaded_list();
    // The lookup goes by address alone, so a listed address gives 0 even with a different port,
    // and its entry is left untouched.
    _result = list.find_server(ip) == nullptr && list.add_server(ip, port, name) ? 1 : 0;
}

void server_list_helper::add_server_link(std::string link) { _result = loaded_list().add_server_link(link) ? 1 : 0; }

void server_list_helper::post_remove_server(std::uint32_t ip) {
    post_kernel_call(&server_list_edits::instance(), &server_list_edits::remove_server, ip);
}

void server_list_helper::post_set_priority(std::uint32_t ip, std::uint32_t priority) {
    post_kernel_call(&server_list_edits::instance(), &server_list_edits::set_priority, ip, priority);
}
