// emule_server_listener: the events of the server side, raised on the
// kernel thread by the server link and fanned out to every registered
// listener (the kernel object, the download logic, the upload manager and
// the debug output). The order is the slot order. Every event has an empty
// default body, so a listener overrides only what it handles.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/kademlia_uint128.h"

class emule_server_listener {
public:
    virtual ~emule_server_listener() = default;

    // slot 0: logged in to the server at `address` (dotted text), `port`.
    virtual void on_connected(const std::string& address, std::uint16_t port) {
        (void)address;
        (void)port;
    }
    // slot 1: the link to that server closed.
    virtual void on_disconnected(const std::string& address, std::uint16_t port) {
        (void)address;
        (void)port;
    }
    // slot 2: a connection to that server is being made.
    virtual void on_connecting(const std::string& address, std::uint16_t port) {
        (void)address;
        (void)port;
    }
    // slot 3: a user-visible message of the server or of the link.
    virtual void on_message(const std::string& text) { (void)text; }
    // slot 4: the server's user and file counts.
    virtual void on_status(std::uint32_t users, std::uint32_t files) {
        (void)users;
        (void)files;
    }
    // slot 5: a source of a file: client id (an IPv4 in network order when
    // above 0xFFFFFF, else a low id), TCP port, the server it is logged in
    // to, its crypt options and user hash (zero when absent).
    virtual void on_found_source(const kademlia_uint128& file_hash, std::uint32_t client_id, std::uint16_t port,
                                 std::uint32_t server_ip, std::uint16_t server_port, std::uint8_t crypt_options,
                                 const kademlia_uint128& user_hash) {
        (void)file_hash;
        (void)client_id;
        (void)port;
        (void)server_ip;
        (void)server_port;
        (void)crypt_options;
        (void)user_hash;
    }
    // slot 6: one search result.
    virtual void on_search_result(const kademlia_uint128& file_hash, const std::string& name, std::uint64_t size,
                                  std::uint32_t client_id, std::uint16_t port) {
        (void)file_hash;
        (void)name;
        (void)size;
        (void)client_id;
        (void)port;
    }
    // slot 7: a warning of the server.
    virtual void on_warning(const std::string& text) { (void)text; }
};
