// emule: the kernel's lifecycle object, one per process. Its start brings
// the kernel's long-lived parts up in a fixed order (each switchable part
// only while its setting is on) and its stop takes them down again. Both run
// under the kernel's start and stop (runtime/kernel_control.h).
//
// The steps stand in their order; those whose parts do not exist yet do
// nothing.
#pragma once

#include "kp_common/common/singleton.h"

class emule : public singleton2<emule> {
public:
    // Runs the start sequence unless started; always true.
    bool start();
    // Runs the stop sequence; always true.
    bool stop();

    bool is_started() const { return _started; }

private:
    friend class singleton2<emule>;
    emule() = default;
    ~emule() = default;

    // Start steps, in order.
    void seed_random();
    void create_local_peer();
    void build_identity();
    void start_connection_manager();
    void take_local_tcp_port();
    void start_server_side();
    void start_kad();
    void start_nat_traversal();
    void start_secure_ident();
    void load_credits();
    void create_reimport_manager();
    void create_stat_object();
    void start_upload_manager();
    bool has_shared_files() const;
    void start_nat_registration();
    void create_searcher();

    // Stop steps, in order.
    void stop_searches();
    void stop_upload_manager();
    void delete_stat_object();
    void delete_antidlp_and_reimport();
    void stop_connection_manager();
    void stop_server_side();
    void stop_kad();
    void stop_nat_traversal();
    void save_credits();
    void delete_singletons();
    void delete_local_peer();

    bool _started = false;
};
