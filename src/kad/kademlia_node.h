// kademlia_node: one Kad contact as the routing tree keeps it. Contacts are
// values, copied whole into and out of the tree.
//
// The address, ports and Kad version are the contact's tags 0x80 (IPv4, host
// byte order), 0x81 (UDP port), 0x82 (TCP port) and 0x83 (Kad version); they
// are held as fields, and every other tag (those a hello answer brings) in
// the tag list. A getter gives 0 for a tag never set.
#pragma once

#include <cstdint>

#include "emule/emule_tag_list.h"
#include "runtime/kademlia_uint128.h"

class kademlia_node {
public:
    static constexpr std::uint8_t tag_ip = 0x80;
    static constexpr std::uint8_t tag_udp_port = 0x81;
    static constexpr std::uint8_t tag_tcp_port = 0x82;
    static constexpr std::uint8_t tag_version = 0x83;

    // States: not answered yet (also after a probe is sent), answered.
    static constexpr std::int32_t state_unanswered = 0;
    static constexpr std::int32_t state_answered = 1;

    // How long a contact that answered stays before its next probe, and how
    // many probes it may miss, by its age (now - created, ms).
    struct age_class {
        std::int32_t probes;
        std::uint32_t expiry;
    };
    static age_class age_class_of(std::uint32_t age);

    // Id zero, no tags; created now (GetTickCount).
    kademlia_node();
    explicit kademlia_node(const kademlia_uint128& id);
    kademlia_node(const kademlia_uint128& id, std::uint32_t ip, std::uint16_t udp_port, std::uint16_t tcp_port,
                  std::uint8_t version);

    const kademlia_uint128& get_id() const { return _id; }
    void set_id(const kademlia_uint128& id) { _id = id; }

    std::uint32_t get_ip() const { return _ip; }
    std::uint16_t get_udp_port() const { return _udp_port; }
    std::uint16_t get_tcp_port() const { return _tcp_port; }
    std::uint8_t get_version() const { return _version; }
    void set_ip(std::uint32_t ip) { _ip = ip; }
    void set_udp_port(std::uint16_t port) { _udp_port = port; }
    void set_tcp_port(std::uint16_t port) { _tcp_port = port; }
    void set_version(std::uint8_t version) { _version = version; }

    // Stores a tag; one of the four names above sets its field.
    void set_tag(const emule_tag& tag);
    const emule_tag_list& get_tags() const { return _tags; }

    std::int32_t get_state() const { return _state; }
    void set_state(std::int32_t state) { _state = state; }
    std::uint32_t get_next_probe() const { return _next_probe; }
    void set_next_probe(std::uint32_t tick) { _next_probe = tick; }
    std::int32_t get_probes_left() const { return _probes_left; }
    void set_probes_left(std::int32_t probes) { _probes_left = probes; }
    std::uint32_t get_created() const { return _created; }
    void set_created(std::uint32_t tick) { _created = tick; }
    std::uint32_t get_search_uses() const { return _search_uses; }
    void add_search_use() { ++_search_uses; }
    void release_search_use() {
        if (_search_uses > 0) --_search_uses;
    }

private:
    kademlia_uint128 _id;
    std::uint32_t _ip = 0;
    std::uint16_t _udp_port = 0;
    std::uint16_t _tcp_port = 0;
    std::uint8_t _version = 0;
    emule_tag_list _tags;
    std::int32_t _state = state_unanswered;
    std::uint32_t _next_probe = 0;
    std::int32_t _probes_left = 1;
    std::uint32_t _created = 0;
    std::uint32_t _search_uses = 0;
};
