// emule_kernel_parts: the kernel's long-lived parts above emule/ (the
// connection manager, the upload manager and logic, the task list, the
// tasks waiting for deletion and the peer registry) as the lifecycle object
// starts and stops them. The face is declared here, so that emule/ needs
// nothing above it; kernel start (com_class/kernel_control.h) hands the
// implementation in before the lifecycle object starts.
//
// Kernel thread only.
#pragma once

#include <cstdint>
#include <string>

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
    // The Kad node: started with the stored id (`kad_id`, 16 bytes, or
    // empty for a new random one) on `udp_port` or one of the 99 ports after
    // it, for the local peer's IPv4 (network byte order) and TCP port. On
    // success `own_id` is the node's 16-byte id and `bound_port` the port it
    // listens on. False when no port binds.
    virtual bool start_kad(const std::string& kad_id, std::uint16_t udp_port, std::uint32_t ip, std::uint16_t tcp_port,
                           std::string& own_id, std::uint16_t& bound_port) {
        (void)kad_id, (void)udp_port, (void)ip, (void)tcp_port, (void)own_id, (void)bound_port;
        return false;
    }
    // The Kad node stops (its contact files saved), then every Kad search.
    virtual void stop_kad() {}
    // Destroys, in this order, each that exists: the tasks waiting for
    // deletion, the task list, the connection manager, the peer registry,
    // the upload logic.
    virtual void destroy_singletons() = 0;
    // The Kad search manager, the Kad node and the Kad event publisher.
    virtual void destroy_kad() {}
};
