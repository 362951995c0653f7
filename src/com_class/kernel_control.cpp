/*
 * Starts and stops the kernel for the whole process and supplies the parts that the lifecycle
 * object drives while doing so. Host calls enter through ensure_kernel_started, which posts a
 * start job to the global sink or signals at once. The functions share one run state, read and
 * changed under the global lock. stop_kernel releases that lock between its phases, and the
 * `stopping` flag keeps starts out in the meantime.
 */
#include "com_class/kernel_control.h"

#include <arpa/inet.h>

#include "com_class/deferred_task_deleter.h"
#include "com_class/emule_interface_helper.h"
#include "com_class/server_list_helper.h"
#include "emule/emule.h"
#include "emule/emule_kernel_parts.h"
#include "emule/emule_server_link.h"
#include "kad/emule_searcher.h"
#include "kad/kademlia.h"
#include "kad/kademlia_listener.h"
#include "kad/kademlia_search.h"
#include "task/emule_connection_manager.h"
#include "task/emule_peer_registry.h"
#include "task/emule_task_list.h"
#include "task/emule_udp_environment.h"
#include "task/emule_upload_logic.h"
#include "task/emule_upload_manager.h"

namespace {

// One object plays two roles: the parts that the lifecycle object calls, and the connector through
// which a server's callback request reaches the connection manager. Starting methods use
// instance(), while stopping ones use existing() with a null test, so that a part that was never
// started is skipped.
class task_floor_parts : public emule_kernel_parts, public server_callback_connector {
public:
    void start_connection_manager() override { emule_connection_manager::instance()->start(); }
    // A list with shared files asks for the first server connection, so
    // that the files are offered.
    void start_upload_manager() override {
        emule_upload_manager* manager = emule_upload_manager::instance();
        manager->init();
        // The list is read only after init(). When this runs inside start_kernel, the global lock
        // is already held by this thread and post_server_connect_once takes it again, so the lock
        // has to allow re-entry.
        if (!manager->get_shared_files().empty()) post_server_connect_once();
    }
    // A server asked us to call a low-id client's peer back.
    void connect_callback_peer(std::uint32_t ip, std::uint16_t port, std::uint8_t crypt_options,
                               const std::string& user_hash, std::uint32_t server_ip,
                               std::uint16_t server_port) override {
        emule_connection_manager* manager = emule_connection_manager::existing();
        // Without a connection manager the request is dropped silently.
        if (manager == nullptr) return;
        outgoing_peer_request request;
        request.client_id = ip;
        request.port = port;
        request.obfuscation_flags = crypt_options;
        request.user_hash = user_hash;
        request.server_ip = server_ip;
        request.server_port = server_port;
        manager->connect_peer(request);
    }
    void stop_upload_manager() override {
        // uninit() needs the manager alive, so it comes before destroy().
        if (emule_upload_manager* manager = emule_upload_manager::existing()) manager->uninit();
        emule_upload_manager::destroy();
    }
    bool has_shared_files() override {
        const emule_upload_manager* manager = emule_upload_manager::existing();
        return manager != nullptr && !manager->get_shared_files().empty();
    }
    void stop_connection_manager() override {
        // This only stops the manager; the object stays until destroy_singletons.
        if (emule_connection_manager* manager = emule_connection_manager::existing()) manager->stop();
    }
    bool start_kad(const std::string& kad_id, std::uint16_t udp_port, std::uint32_t ip, std::uint16_t tcp_port,
                   std::string& own_id, std::uint16_t& bound_port) override {
        kademlia* node = kademlia::instance();
        node->set_local_identity(ntohl(ip), tcp_port);
        node->set_datagram_face(&_udp_environment);
        node->set_search_face(kademlia_search_manager::instance());
        // On failure own_id and bound_port are left untouched. On success the port is read back
        // from the node rather than copied from udp_port.
        if (!node->start(kad_id, udp_port)) return false;
        own_id = node->get_own_id().to_string();
        bound_port = node->get_udp_port();
        return true;
    }
    // The keyword searcher stops first, then the node, then its searches.
    void stop_kad() override {
        if (emule_searcher* searcher = emule_searcher::existing()) searcher->stop_all();
        kademlia* node = kademlia::existing();
        if (node == nullptr) return;
        node->stop();
        if (kademlia_search_face* searches = node->search_face()) searches->stop_all();
    }
    void destroy_kad() override {
        // The datagram face is a member of this object, so the node is made to let go of it before
        // teardown. The search manager, which the node also points to, is destroyed after the
        // node.
        if (kademlia* node = kademlia::existing()) node->set_datagram_face(nullptr);
        emule_searcher::destroy();
        kademlia::destroy();
        kademlia_search_manager::destroy();
        kademlia_event_publisher::destroy();
    }
    void destroy_singletons() override {
        deferred_task_deleter::destroy();
        emule_task_list::destroy();
        emule_connection_manager::destroy();
        emule_peer_registry::destroy();
        emule_upload_logic::destroy();
    }

private:
    emule_udp_environment_imp _udp_environment;
};

}  // namespace

emule_kernel_parts& kernel_task_parts() {
    // The object is static because the lifecycle object and the server code are given pointers to
    // it.
    static task_floor_parts parts;
    return parts;
}

bool start_kernel() {
    kernel_run_state& state = kernel_state();
    scoped_lock guard(global_lock());
    // `stopping` is tested before `started`, because `started` stays true until stop_kernel has
    // finished; the other order would report a kernel that is going down as running.
    if (state.stopping) return false;
    if (state.started) return true;
    // The sink must exist before the start, since parts may post through it while starting. It
    // stays in place when the start fails.
    if (state.sink == nullptr) state.sink = new thread_delegate_call();
    emule::set_kernel_parts(&kernel_task_parts());
    // The two base classes are unrelated, so the reference is first cast down to the concrete
    // class, from which it converts to the connector.
    emule_server::set_callback_connector(static_cast<task_floor_parts*>(&kernel_task_parts()));
    const bool started = emule::instance()->start();
    state.started = started;
    return started;
}

void stop_kernel() {
    kernel_run_state& state = kernel_state();
    bool was_started = false;
    {
        scoped_lock guard(global_lock());
        if (state.stopping) return;
        // After a failed start the sink can exist although `started` is false; the stop then skips
        // the lifecycle object and only removes the sink and the helper.
        if (!state.started && state.sink == nullptr) return;
        state.stopping = true;
        was_started = state.started;
    }

    // The lifecycle object stops while the global sink still exists: the
    // parts it stops may still post through it (those calls are cancelled
    // below).
    if (was_started) {
        emule::instance()->stop();
        emule::destroy();
    }

    thread_delegate_call* sink = nullptr;
    {
        scoped_lock guard(global_lock());
        sink = state.sink;
        state.sink = nullptr;
    }
    // Outside the lock: a delivery in progress on the kernel thread may need
    // the lock to finish, and deleting the sink waits for it.
    delete sink;

    std::shared_ptr<server_list_helper> helper;
    {
        scoped_lock guard(global_lock());
        helper = server_list_helper::take_instance();
        // Both flags change under one lock, as the last step on the run state, so no new sink can
        // be made while the old one is being deleted.
        state.started = false;
        state.stopping = false;
    }
    // The helper's event closes when the last waiting call lets go of it.
    helper.reset();
}

bool ensure_kernel_started(const std::shared_ptr<server_list_helper>& helper) {
    if (!helper) return false;
    kernel_run_state& state = kernel_state();
    scoped_lock guard(global_lock());
    if (state.stopping) return false;
    if (state.sink == nullptr) state.sink = new thread_delegate_call();
    if (!state.started) {
        // Host calls that arrive before the first job has run post one job each; start_kernel
        // answers true without a second start once the kernel runs.
        return state.sink->post(server_list_helper::make_waiting_call(helper, &server_list_helper::start_kernel_job));
    }
    helper->signal();
    return true;
}

bool ensure_kernel_started() {
    // A helper of its own: its signal must not release a waiting call that
    // waits on the shared helper's event for something else.
    return ensure_kernel_started(std::make_shared<server_list_helper>());
}

void post_server_connect_once() {
    kernel_run_state& state = kernel_state();
    scoped_lock guard(global_lock());
    // Test, post and flag share one lock, so two threads cannot both post. The flag is set only
    // after a successful post, which leaves a later call free to try again.
    if (state.first_connect_posted || state.sink == nullptr) return;
    if (state.sink->post_call(&emule_interface_helper::instance(), &emule_interface_helper::connect_server,
                              std::int32_t{0}))
        state.first_connect_posted = true;
}

void forget_first_connect_posted_for_test() {
    kernel_run_state& state = kernel_state();
    scoped_lock guard(global_lock());
    state.first_connect_posted = false;
}

void mark_first_connect_posted() {
    kernel_run_state& state = kernel_state();
    scoped_lock guard(global_lock());
    state.first_connect_posted = true;
}
