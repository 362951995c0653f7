// emule_p2p_peer: the record of one remote eMule client as its peer
// protocol handler reads and writes it: the fields of its hello, its hello
// tags (and the capabilities they announce), whether it is on the local
// network, the file of its task and its download side. The local identity
// is read through the same face: its hello fields and tags are what this
// client announces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emule/emule_tag_list.h"
#include "runtime/kademlia_uint128.h"

class emule_p2p_file;

class emule_p2p_peer {
public:
    // Tag names of the hello.
    static constexpr std::uint8_t tag_nick = 0x01;
    static constexpr std::uint8_t tag_version = 0x11;
    static constexpr std::uint8_t tag_mod_version = 0x55;
    static constexpr std::uint8_t tag_transfer_peer_id = 0xD2;
    static constexpr std::uint8_t tag_nat_traversal = 0xEE;
    static constexpr std::uint8_t tag_udp_ports = 0xF9;
    static constexpr std::uint8_t tag_misc_options_1 = 0xFA;
    static constexpr std::uint8_t tag_emule_version = 0xFB;
    static constexpr std::uint8_t tag_buddy_ip = 0xFC;
    static constexpr std::uint8_t tag_buddy_port = 0xFD;
    static constexpr std::uint8_t tag_misc_options_2 = 0xFE;

    // A client id below this is a low id; a high id is the IPv4 address.
    static constexpr std::uint32_t low_id_limit = 0x1000000;

    virtual ~emule_p2p_peer() = default;

    virtual std::uint32_t get_client_id() const = 0;
    virtual void set_client_id(std::uint32_t client_id) = 0;
    // All zero until the client's hello is read.
    virtual const kademlia_uint128& get_user_hash() const = 0;
    virtual void set_user_hash(const kademlia_uint128& user_hash) = 0;
    // Network byte order.
    virtual std::uint32_t get_ip() const = 0;
    virtual void set_ip(std::uint32_t ip) = 0;
    virtual std::uint16_t get_port() const = 0;
    // A port of 0 leaves the port as it is.
    virtual void set_port(std::uint16_t port) = 0;
    // The eD2k server the client is logged on to.
    virtual void set_server_ip(std::uint32_t ip) = 0;
    virtual void set_server_port(std::uint16_t port) = 0;

    // The hello tags, one per name; set_tag replaces a tag of the same name.
    virtual const emule_tag_list& get_tags() const = 0;
    virtual void set_tag(const emule_tag& tag) = 0;

    // The client's address and the local one lie in the same private block.
    virtual bool is_same_lan() const = 0;
    // The file of the task the peer is attached to; null without a task.
    virtual emule_p2p_file* get_file() = 0;
    // The part status the client announced for that file, for its download
    // side; nothing happens while it has none.
    virtual void set_peer_parts(const std::vector<bool>& parts) = 0;

    // Read from the hello tags; a missing tag or one of another type gives
    // the default.
    std::uint32_t get_tag_u32(std::uint8_t name) const;
    // 0xD2: the transfer-layer peer id of a client of the host's own
    // family; empty when absent.
    std::string get_transfer_peer_id() const;
    // 0xFA bits 20-23 and 8-11.
    std::uint32_t get_compression_version() const;
    std::uint32_t get_extended_request_version() const;
    // 0xFE bit 4.
    bool supports_large_files() const;
    // The user hash carries the marks of an eMule client (byte 5 is 14 and
    // byte 14 is 0x6F).
    bool has_emule_user_hash() const;
    bool is_low_id() const { return get_client_id() < low_id_limit; }
};
