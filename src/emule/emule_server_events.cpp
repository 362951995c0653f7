/*
 * Holds the process-wide pointers to the identity source and the callback connector, maintains the
 * listener list, and judges addresses that a server names. Removal nulls entries first and
 * compacts later, so a listener may leave while an event is being delivered.
 */
#include "emule/emule_server_events.h"

#include <algorithm>

#include "runtime/setting_accessors.h"

namespace {

server_callback_connector* g_connector = nullptr;
server_identity_source g_identity = nullptr;

}  // namespace

void set_server_identity_source(server_identity_source source) { g_identity = source; }

server_local_identity server_identity() { return g_identity != nullptr ? g_identity() : server_local_identity(); }

void set_server_callback_connector(server_callback_connector* connector) { g_connector = connector; }

server_callback_connector* server_callback_connector_of_kernel() { return g_connector; }

// ---------------------------------------------------------------------------
// server_listener_list

void server_listener_list::add(emule_server_listener* listener) {
    // A listener added during a fan-out still gets the running event, since that loop reads the
    // size at each step. One added twice is called twice.
    if (listener != nullptr) _listeners.push_back(listener);
}

bool server_listener_list::remove(emule_server_listener* listener) {
    bool found = false;
    for (emule_server_listener*& entry : _listeners) {
        // The null test keeps remove(nullptr) from counting old holes again.
        if (entry == listener && entry != nullptr) {
            entry = nullptr;
            ++_holes;
            found = true;
        }
    }
    // Erasing during a fan-out would shift the indices and skip a listener; the outermost fan_out
    // compacts instead.
    if (found && _depth == 0) compact();
    return found;
}

void server_listener_list::compact() {
    std::erase(_listeners, nullptr);
    _holes = 0;
}

// ---------------------------------------------------------------------------
// Addresses named by a server

bool is_acceptable_server_named_address(std::uint32_t ip, std::uint16_t port) {
    if (ip == 0 || port == 0 || ip == 0xFFFFFFFFu) return false;
    const auto* b = reinterpret_cast<const std::uint8_t*>(&ip);
    if (b[0] >= 224) return false;  // multicast and reserved
    if (b[0] == 0) return false;
    // The mask accepts 172.16 to 172.31: 20 & 0xF0 is 16, but 32 & 0xF0 is 32.
    const bool lan = b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
                     (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
    return !lan || is_server_named_lan_addresses();
}
