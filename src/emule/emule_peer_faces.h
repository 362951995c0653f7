// The faces through which an emule_peer reaches the floors that hold it: its
// download and upload pipes, the task it belongs to (with the task's
// dispatcher bridge, event publisher and speed limits), the peer registry
// and the resource object the host sees. They are declared here, so that
// emule/ needs nothing above it; the task floor implements the pipe, task
// and registry faces (task/emule_peer_task_faces.cpp) and the COM floor the
// resource face (com_class/resource_object.cpp). Each face is one
// process-wide object, found through its accessor.
//
// Kernel thread only.
#pragma once

#include <cstdint>
#include <vector>

class emule_download_pipe;
class emule_p2p_environment;
class emule_p2p_file;
class emule_p2p_listener;
class emule_peer;
class emule_task;
class emule_upload_pipe;
struct IDataPipe;
struct IResource;
struct ISpeedLimiter;

// A peer's two pipes (made by make_upload_pipe and make_download_pipe of
// emule_peer.h). The peer holds one reference on each.
class emule_peer_pipe_face {
public:
    virtual ~emule_peer_pipe_face() = default;
    // Closes the pipe when open, cuts it off from its peer and drops the
    // peer's reference (a reference the host still holds keeps it alive).
    virtual void destroy_download_pipe(emule_download_pipe* pipe) = 0;
    // The upload pipe leaves the choke service; then, separately, the
    // peer's reference goes.
    virtual void remove_from_choke_service(emule_upload_pipe* pipe) = 0;
    virtual void release_upload_pipe(emule_upload_pipe* pipe) = 0;
    // The parts the peer has.
    virtual void set_peer_parts(emule_download_pipe* pipe, const std::vector<bool>& parts) = 0;
    // The download pipe's host face (not referenced for the caller).
    virtual IDataPipe* query_data_pipe(emule_download_pipe* pipe) = 0;
    // A new task's window: the upload pipe forgets its requests; both
    // pipes (either may be null) take the window offset.
    virtual void take_window(emule_upload_pipe* upload, emule_download_pipe* download, std::uint64_t offset) = 0;
    virtual bool is_idle(emule_upload_pipe* pipe) = 0;
};
emule_peer_pipe_face& peer_pipe_face();

// The task a peer belongs to.
class emule_peer_task_face {
public:
    virtual ~emule_peer_task_face() = default;
    // The task's file as the protocol handler sees it; null when the task
    // has none.
    virtual emule_p2p_file* file_of(emule_task* task) = 0;
    // The listener of the peer's protocol events: the task's publisher.
    virtual emule_p2p_listener* event_listener_of(emule_task* task) = 0;
    virtual std::uint64_t window_offset_of(emule_task* task) = 0;
    // The limiter of the peer's download speed: the priority limit when
    // `priority` and the task has one, else the task's limit; null: none.
    virtual ISpeedLimiter* speed_limiter_of(emule_task* task, bool priority) = 0;
    virtual void on_pipe_created(emule_task* task, IDataPipe* pipe) = 0;
    virtual void on_pipe_closed(emule_task* task, IDataPipe* pipe) = 0;
    // Takes the peer's pipe and resource (either may be null) back from the
    // task's dispatcher bridge, when the task has one.
    virtual void withdraw_from_dispatcher(emule_task* task, emule_download_pipe* pipe, IResource* resource) = 0;
};
emule_peer_task_face& peer_task_face();

// The peer registry of the moment (nothing while there is none).
class emule_peer_registry_face {
public:
    virtual ~emule_peer_registry_face() = default;
    // `peer` waits for a callback by `mode`.
    virtual void add_waiting_peer(emule_peer* peer, std::uint8_t mode) = 0;
    virtual void remove_peer(emule_peer* peer) = 0;
    // The environment of protocol handlers while none is set: every call
    // goes to the registry of the moment.
    virtual emule_p2p_environment* handler_environment() = 0;
};
emule_peer_registry_face& peer_registry_face();

// The host's resource object of a peer.
class emule_peer_resource_face {
public:
    virtual ~emule_peer_resource_face() = default;
    // A new resource object over `peer`, referenced once.
    virtual IResource* make_resource(emule_peer* peer) = 0;
    // Cuts the object off from its peer; it answers as a gone peer from now
    // on.
    virtual void detach(IResource* resource) = 0;
};
emule_peer_resource_face& peer_resource_face();
