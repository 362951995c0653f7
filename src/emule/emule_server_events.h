// The server side's shared pieces below the server link and its handlers:
// the global list of server-event listeners, the callback connector that
// the kernel start installs, a file of an offer, the local identity that
// the login and the UDP side announce, and the rule for addresses a
// server names. Kernel thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "emule/emule_server_listener.h"
#include "kp_common/common/singleton.h"
#include "runtime/kademlia_uint128.h"

// The global list of server-event listeners. Adding appends; removing
// nulls the entry, and null entries are dropped once no fan-out runs, so
// the list does not grow with listeners that come and go.
class server_listener_list : public singleton2<server_listener_list> {
public:
    void add(emule_server_listener* listener);
    // True when it was listed.
    bool remove(emule_server_listener* listener);
    std::size_t size() const { return _listeners.size(); }

    // fan_out on the process-wide list.
    template <typename Event>
    static void raise(Event&& event) {
        instance()->fan_out(std::forward<Event>(event));
    }

    // Delivers one event to every listener, in list order.
    template <typename Event>
    void fan_out(Event&& event) {
        ++_depth;
        for (std::size_t i = 0; i < _listeners.size(); ++i)
            if (emule_server_listener* listener = _listeners[i]) event(*listener);
        if (--_depth == 0 && _holes != 0) compact();
    }

private:
    friend class singleton2<server_listener_list>;
    server_listener_list() = default;
    void compact();

    std::vector<emule_server_listener*> _listeners;
    std::size_t _depth = 0;
    std::size_t _holes = 0;
};

// What the server link needs of the parts above emule/: the connect of a
// peer that the server asked to call back. Installed by the kernel start.
class server_callback_connector {
public:
    virtual ~server_callback_connector() = default;
    // Connects to the peer at `ip` (network order), TCP `port`, with its
    // crypt options and user hash (16 bytes or empty), logged on to the
    // server at (server_ip, server_port).
    virtual void connect_callback_peer(std::uint32_t ip, std::uint16_t port, std::uint8_t crypt_options,
                                       const std::string& user_hash, std::uint32_t server_ip,
                                       std::uint16_t server_port) = 0;
};

// One file of an offer to the server.
struct server_offer_file {
    kademlia_uint128 hash;
    std::string name;
    std::uint64_t size = 0;
    // The whole file is on disk.
    bool complete = false;
};

// The local client as the server side announces it.
struct server_local_identity {
    kademlia_uint128 user_hash;
    // The public TCP port.
    std::uint16_t port = 0;
    std::string nick;
    // Hello tag 0xFE: bit 7 supported, 8 requested, 9 required.
    bool supports_obfuscation = false;
    bool requests_obfuscation = false;
    bool requires_obfuscation = false;
};
// The identity source (the lifecycle object installs one at the start of
// the server side; null: an empty identity).
using server_identity_source = server_local_identity (*)();
void set_server_identity_source(server_identity_source source);
server_local_identity server_identity();

// The connector of called-back peers (installed by the kernel start; null:
// callbacks are not followed).
void set_server_callback_connector(server_callback_connector* connector);
server_callback_connector* server_callback_connector_of_kernel();

// The checks of an address that a server names (a peer to call back, a
// server of a server list): not 0, broadcast or multicast, port not 0, and
// loopback, private and link-local ranges only when the setting
// server_named_lan_addresses allows them. `ip` in network order.
bool is_acceptable_server_named_address(std::uint32_t ip, std::uint16_t port);
