// emule_peer: the kernel's record of one eMule client. The local client is
// one too: the local identity is an emule_peer whose tags are the hello
// tags this client announces.
//
// The record holds the client's identity: client id, user hash, address and
// TCP port, the eD2k server it is logged on to, where it came from, and its
// hello tags keyed by tag name. The protocol handler, the pipes and the
// host resource face of a remote peer join it with the peer protocol.
#pragma once

#include <cstdint>
#include <string>

#include "emule/emule_tag.h"
#include "emule/emule_tag_list.h"
#include "runtime/kademlia_uint128.h"

class emule_task;

class emule_peer {
public:
    // Tag names of the hello.
    static constexpr std::uint8_t tag_nick = 0x01;
    static constexpr std::uint8_t tag_transfer_peer_id = 0xD2;
    static constexpr std::uint8_t tag_nat_traversal = 0xEE;
    static constexpr std::uint8_t tag_udp_ports = 0xF9;
    static constexpr std::uint8_t tag_misc_options_1 = 0xFA;
    static constexpr std::uint8_t tag_emule_version = 0xFB;
    static constexpr std::uint8_t tag_misc_options_2 = 0xFE;
    static constexpr std::uint8_t tag_mod_version = 0x55;

    // A client id below this is a low id; a high id is the IPv4 address.
    static constexpr std::uint32_t low_id_limit = 0x1000000;

    // A peer known by client id and TCP port: its IPv4 address is the client
    // id. `task` is the task it belongs to (not owned; may be null);
    // `source_type` says where it came from.
    emule_peer(std::uint32_t client_id, std::uint16_t port, emule_task* task, std::uint32_t source_type);
    emule_peer(const emule_peer&) = delete;
    emule_peer& operator=(const emule_peer&) = delete;

    std::uint32_t get_client_id() const { return _client_id; }
    void set_client_id(std::uint32_t client_id) { _client_id = client_id; }
    bool is_low_id() const { return _client_id < low_id_limit; }

    // All zero until it is known.
    const kademlia_uint128& get_user_hash() const { return _user_hash; }
    void set_user_hash(const kademlia_uint128& user_hash) { _user_hash = user_hash; }

    // Network byte order.
    std::uint32_t get_ip() const { return _ip; }
    void set_ip(std::uint32_t ip) { _ip = ip; }

    std::uint16_t get_port() const { return _port; }
    // A port of 0 leaves the port as it is.
    void set_port(std::uint16_t port) {
        if (port != 0) _port = port;
    }

    std::uint32_t get_server_ip() const { return _server_ip; }
    void set_server_ip(std::uint32_t ip) { _server_ip = ip; }
    std::uint16_t get_server_port() const { return _server_port; }
    void set_server_port(std::uint16_t port) { _server_port = port; }

    std::uint32_t get_source_type() const { return _source_type; }
    emule_task* get_task() const { return _task_ptr; }

    // The nick is the string tag 0x01; "" without one.
    std::string get_nick() const;
    // Stores the nick as a long-form string tag 0x01, replacing the old one.
    void set_nick(const std::string& nick);

    // The hello tags, one per name.
    const emule_tag_list& get_tags() const { return _tags; }
    // Stores `tag`, replacing one of the same name; an empty tag is not
    // stored.
    void set_tag(const emule_tag& tag) { _tags.set(tag); }

private:
    std::uint32_t _client_id;
    kademlia_uint128 _user_hash;
    std::uint32_t _ip;
    std::uint16_t _port;
    std::uint32_t _server_ip = 0;
    std::uint16_t _server_port = 0;
    std::uint32_t _source_type;
    emule_tag_list _tags{emule_tag_list::count_u32};
    emule_task* _task_ptr;
};
