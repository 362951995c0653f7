// emule_server_link_state: what the rest of the kernel reads of the server
// link without reaching into it: its connection state, the server it is
// attached to, and its message object. The server link installs itself
// here when it is made and withdraws when it goes; until then (and in a
// kernel without a server link) a null state answers: disconnected, no
// server, no message object.
//
// Kernel thread, except connection_state, which host threads read as a
// single 32-bit value (GetNetworkState), and messages, whose object is safe
// to call from any thread.
#pragma once

#include <cstdint>

class connect_info;

class emule_server_link_state {
public:
    // The connection states.
    static constexpr std::uint32_t disconnected = 0;
    static constexpr std::uint32_t connecting = 1;
    static constexpr std::uint32_t connected = 2;

    virtual ~emule_server_link_state() = default;

    // 0 disconnected, 1 connecting, 2 connected (logged in).
    virtual std::uint32_t connection_state() const = 0;
    // The key (listed address) of the server the link is attached to: the
    // one it connects or is connected to; 0 when none.
    virtual std::uint32_t attached_server() const = 0;
    // The client id the server assigned (0 before the login).
    virtual std::uint32_t client_id() const = 0;
    // The server link's message object; null when there is none.
    virtual connect_info* messages() = 0;
};

// The installed state, or the null state.
emule_server_link_state& server_link_state();
// Installs `state` (null: the null state again). The caller keeps it
// alive until it installs another or null.
void set_server_link_state(emule_server_link_state* state);
