// emule_kernel_parts: the kernel's long-lived parts above emule/ (the
// connection manager, the upload manager and logic, the task list, the
// tasks waiting for deletion and the peer registry) as the lifecycle object
// starts and stops them. The face is declared here, so that emule/ needs
// nothing above it; kernel start (com_class/kernel_control.h) hands the
// implementation in before the lifecycle object starts.
//
// Kernel thread only.
#pragma once

class emule_kernel_parts {
public:
    virtual ~emule_kernel_parts() = default;

    // Registers the incoming-connection acceptor with the transfer layer
    // and makes the placeholder task of incoming peers.
    virtual void start_connection_manager() = 0;
    // The upload manager: made, its list loaded, its 60000 ms timer started.
    virtual void start_upload_manager() = 0;
    // Its upload tasks and announcements end, then it is destroyed.
    virtual void stop_upload_manager() = 0;
    // The upload manager exists and shares at least one file.
    virtual bool has_shared_files() = 0;
    // The peers that wait in the placeholder task go, the acceptor leaves
    // the transfer layer.
    virtual void stop_connection_manager() = 0;
    // Destroys, in this order, each that exists: the tasks waiting for
    // deletion, the task list, the connection manager, the peer registry,
    // the upload logic.
    virtual void destroy_singletons() = 0;
};
