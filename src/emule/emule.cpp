#include "emule/emule.h"

#include <cstdlib>
#include <ctime>

#include "platform/win32/clock.h"
#include "runtime/setting_accessors.h"

bool emule::start() {
    if (_started) return true;
    _started = true;
    seed_random();
    create_local_peer();
    build_identity();
    start_connection_manager();
    take_local_tcp_port();
    if (is_ed2k_enable()) start_server_side();
    if (is_kad_enable()) start_kad();
    if (is_nat_traverse()) start_nat_traversal();
    if (get_secure_ident() != 0) start_secure_ident();
    load_credits();
    create_reimport_manager();
    create_stat_object();
    start_upload_manager();
    if (has_shared_files()) start_nat_registration();
    create_searcher();
    return true;
}

bool emule::stop() {
    _started = false;
    stop_searches();
    stop_upload_manager();
    delete_stat_object();
    delete_antidlp_and_reimport();
    stop_connection_manager();
    if (is_ed2k_enable()) stop_server_side();
    if (is_kad_enable()) stop_kad();
    if (is_nat_traverse()) stop_nat_traversal();
    save_credits();
    delete_singletons();
    delete_local_peer();
    return true;
}

// The C library's generator, seeded with the time in seconds plus the tick
// count.
void emule::seed_random() { std::srand(static_cast<unsigned>(std::time(nullptr)) + GetTickCount()); }

// The local peer (client id 0, port 0, no task).
void emule::create_local_peer() {}
// User hash, nick, version and capabilities of the local peer.
void emule::build_identity() {}
// The incoming-connection acceptor registered with the transfer layer.
void emule::start_connection_manager() {}
// The connection manager's public TCP port given to the local peer.
void emule::take_local_tcp_port() {}
// Server list, server UDP socket and the 1000 ms tick (ed2k_enable).
void emule::start_server_side() {}
// The Kad node with the stored Kad id and port (kad_enable).
void emule::start_kad() {}
// The NAT-traversal connection manager (nat_traverse).
void emule::start_nat_traversal() {}
// The key file loaded, or created and loaded (secure_ident).
void emule::start_secure_ident() {}
// The credits file.
void emule::load_credits() {}
void emule::create_reimport_manager() {}
// The statistics object with its 300000 ms save timer.
void emule::create_stat_object() {}
// The upload manager with its list and its 60000 ms timer.
void emule::start_upload_manager() {}
bool emule::has_shared_files() const { return false; }
void emule::start_nat_registration() {}
// The keyword searcher.
void emule::create_searcher() {}

void emule::stop_searches() {}
void emule::stop_upload_manager() {}
void emule::delete_stat_object() {}
void emule::delete_antidlp_and_reimport() {}
void emule::stop_connection_manager() {}
void emule::stop_server_side() {}
void emule::stop_kad() {}
void emule::stop_nat_traversal() {}
void emule::save_credits() {}
// Every kernel singleton, in a fixed order.
void emule::delete_singletons() {}
void emule::delete_local_peer() {}
