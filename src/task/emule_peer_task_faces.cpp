// The task floor's side of the faces of emule/emule_peer_faces.h: a peer's
// pipes, its task and the peer registry.
#include "emule/emule_peer_faces.h"

#include "emule/emule_p2p_environment.h"
#include "emule/emule_p2p_file.h"
#include "emule/emule_peer.h"
#include "task/dispatcher_bridge.h"
#include "task/download_speed_limit.h"
#include "task/emule_download_pipe.h"
#include "task/emule_event_publisher.h"
#include "task/emule_peer_registry.h"
#include "task/emule_task.h"
#include "task/emule_upload_pipe.h"

namespace {

// Holds no data and tests a pipe for null only in take_window; the other methods dereference the
// pipe they are given, so the caller must pass a live one.
class task_pipe_face : public emule_peer_pipe_face {
public:
    // Takes the pipe down and gives up the caller's reference. The peer is forgotten before
    // Release because another holder's reference may keep the pipe alive after this call, and by
    // then it must no longer refer to the peer. The caller must not use the pointer afterwards.
    void destroy_download_pipe(emule_download_pipe* pipe) override {
        if (pipe->is_opened()) pipe->close();
        pipe->forget_peer();
        pipe->Release();
    }
    void remove_from_choke_service(emule_upload_pipe* pipe) override { pipe->remove_from_choke_service(); }
    void release_upload_pipe(emule_upload_pipe* pipe) override { pipe->Release(); }
    void set_peer_parts(emule_download_pipe* pipe, const std::vector<bool>& parts) override {
        pipe->set_peer_parts(parts);
    }
    IDataPipe* query_data_pipe(emule_download_pipe* pipe) override { return pipe->query_data_pipe(); }
    // Moves both directions of a peer to a new window offset; either pipe may be null. The upload
    // side drops its queued requests before the offset changes, so none accepted under the old
    // window is served against the new one.
    void take_window(emule_upload_pipe* upload, emule_download_pipe* download, std::uint64_t offset) override {
        if (upload != nullptr) {
            upload->clear_requests();
            upload->set_window_offset(offset);
        }
        if (download != nullptr) download->set_window_offset(offset);
    }
    bool is_idle(emule_upload_pipe* pipe) override { return pipe->is_idle(); }
};

// Answers a peer's questions about its task by asking the task's virtual methods. The task must
// not be null, except in file_of, where the cast passes null through.
class task_task_face : public emule_peer_task_face {
public:
    // emule_task does not derive from emule_p2p_file, so this is a cross-cast that succeeds only
    // when the task's concrete class implements both. Callers must expect null for a task that is
    // no file.
    emule_p2p_file* file_of(emule_task* task) override { return dynamic_cast<emule_p2p_file*>(task); }
    emule_p2p_listener* event_listener_of(emule_task* task) override { return task->get_event_publisher(); }
    std::uint64_t window_offset_of(emule_task* task) override { return task->get_window_offset(); }
    // Picks the limiter in two steps: a priority peer gets the priority limit when the task has
    // one, else the ordinary limit. With priority set and no priority limit, the ordinary limiter
    // comes back; with neither, null. A priority limit whose own limiter is null does not fall
    // back.
    ISpeedLimiter* speed_limiter_of(emule_task* task, bool priority) override {
        download_speed_limit* limit = nullptr;
        if (priority) limit = task->get_priority_speed_limit();
        if (limit == nullptr) limit = task->get_speed_limit();
        return limit != nullptr ? limit->get_limiter() : nullptr;
    }
    void on_pipe_created(emule_task* task, IDataPipe* pipe) override { task->on_pipe_created(pipe); }
    void on_pipe_closed(emule_task* task, IDataPipe* pipe) override { task->on_pipe_closed(pipe); }
    // Takes a pipe and its resource away from the task's dispatcher, each only if it exists.
    // Upload-only tasks have no bridge, so for them this does nothing.
    void withdraw_from_dispatcher(emule_task* task, emule_download_pipe* pipe, IResource* resource) override {
        dispatcher_bridge* bridge = task->get_dispatcher_bridge();
        if (bridge == nullptr) return;
        if (pipe != nullptr) bridge->remove_pipe(pipe);
        // A resource that was never made was never handed out.
        if (resource != nullptr) bridge->remove_resource(resource);
    }
};

// Forwards every call to the peer registry of the moment, so that a
// handler which outlives the registry (the local peer is deleted after the
// kernel's singletons) never calls a destroyed one.
class registry_environment : public emule_p2p_environment {
public:
    // Uses existing() and not instance(), so that a late call from a handler cannot bring a new
    // registry into being. The other methods of this class follow the same rule.
    const emule_p2p_peer* get_local_peer() override {
        emule_peer_registry* registry = emule_peer_registry::existing();
        return registry != nullptr ? registry->get_local_peer() : nullptr;
    }
    // The outputs are zeroed first, so a caller that ignores the result reads 0 and 0 when there
    // is no registry.
    bool get_logged_on_server(std::uint32_t& ip, std::uint16_t& port) override {
        ip = 0;
        port = 0;
        emule_peer_registry* registry = emule_peer_registry::existing();
        return registry != nullptr && registry->get_logged_on_server(ip, port);
    }
    void on_handler_gone(emule_p2p_tcp_handler* handler) override {
        if (emule_peer_registry* registry = emule_peer_registry::existing()) registry->on_handler_gone(handler);
    }
    // Without a registry this falls back to the table's own singleton instead of null, unlike
    // get_local_peer.
    nat_relay_table* get_relay_table() override {
        emule_peer_registry* registry = emule_peer_registry::existing();
        return registry != nullptr ? registry->get_relay_table() : nat_relay_table::instance();
    }
    void connect_callback_peer(std::uint32_t ip, std::uint16_t port) override {
        if (emule_peer_registry* registry = emule_peer_registry::existing()) registry->connect_callback_peer(ip, port);
    }
    bool is_buddy(const emule_p2p_peer* peer) override {
        emule_peer_registry* registry = emule_peer_registry::existing();
        return registry != nullptr && registry->is_buddy(peer);
    }
    void on_nat_packet(std::uint8_t type, const std::uint8_t* body, std::size_t length, std::uint32_t ip,
                       std::uint16_t port) override {
        if (emule_peer_registry* registry = emule_peer_registry::existing())
            registry->on_nat_packet(type, body, length, ip, port);
    }
    bool has_nat_connection(const kademlia_uint128& id, std::uint32_t ip, std::uint16_t port) override {
        emule_peer_registry* registry = emule_peer_registry::existing();
        return registry != nullptr && registry->has_nat_connection(id, ip, port);
    }
    void send_udp(std::uint32_t ip, std::uint16_t port, const std::string& bytes) override {
        if (emule_peer_registry* registry = emule_peer_registry::existing()) registry->send_udp(ip, port, bytes);
    }
};

class task_registry_face : public emule_peer_registry_face {
public:
    // Makes the registry when there is none.
    void add_waiting_peer(emule_peer* peer, std::uint8_t mode) override {
        emule_peer_registry::instance()->add_peer(peer, mode);
    }
    // Removal must not create a registry: where none exists, no peer is registered.
    void remove_peer(emule_peer* peer) override {
        if (emule_peer_registry* registry = emule_peer_registry::existing()) registry->remove_peer(peer);
    }
    emule_p2p_environment* handler_environment() override {
        // A function-local static, built on the first call and kept until program exit, so the
        // pointer stays valid for handlers while registries come and go. It is shared by every
        // handler and must hold no state of one peer.
        static registry_environment environment;
        return &environment;
    }
};

}  // namespace

// The three accessors below each return one shared object, built on first use, so the order in
// which source files initialise their statics does not matter.
emule_peer_pipe_face& peer_pipe_face() {
    static task_pipe_face face;
    return face;
}

emule_peer_task_face& peer_task_face() {
    static task_task_face face;
    return face;
}

emule_peer_registry_face& peer_registry_face() {
    static task_registry_face face;
    return face;
}
