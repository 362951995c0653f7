// plain_peer: a peer record for tests whose values are plain fields that
// the handler under test reads and writes. A port of 0 leaves the port as
// it was, as in the kernel's peer. It is on no shared LAN, has no file and
// forgets the part status it is told; a test overrides what it looks at.
#pragma once

#include <cstdint>
#include <vector>

#include "emule/emule_p2p_peer.h"
#include "emule/emule_tag.h"
#include "emule/emule_tag_list.h"
#include "runtime/kademlia_uint128.h"

class plain_peer : public emule_p2p_peer {
public:
    std::uint32_t client_id = 0;
    kademlia_uint128 user_hash;
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    std::uint32_t server_ip = 0;
    std::uint16_t server_port = 0;
    emule_tag_list tags{emule_tag_list::count_u32};

    std::uint32_t get_client_id() const override { return client_id; }
    void set_client_id(std::uint32_t value) override { client_id = value; }
    const kademlia_uint128& get_user_hash() const override { return user_hash; }
    void set_user_hash(const kademlia_uint128& value) override { user_hash = value; }
    std::uint32_t get_ip() const override { return ip; }
    void set_ip(std::uint32_t value) override { ip = value; }
    std::uint16_t get_port() const override { return port; }
    void set_port(std::uint16_t value) override {
        if (value != 0) port = value;
    }
    void set_server_ip(std::uint32_t value) override { server_ip = value; }
    void set_server_port(std::uint16_t value) override { server_port = value; }
    const emule_tag_list& get_tags() const override { return tags; }
    void set_tag(const emule_tag& tag) override { tags.set(tag); }
    bool is_same_lan() const override { return false; }
    emule_p2p_file* get_file() override { return nullptr; }
    void set_peer_parts(const std::vector<bool>&) override {}
};
