/*
 * Sorts contacts into age classes, stamps each new one with the tick of its construction, and
 * routes incoming tags to the fields or the tag list.
 */
#include "kad/kademlia_node.h"

#include "platform/win32/clock.h"

kademlia_node::age_class kademlia_node::age_class_of(std::uint32_t age) {
    // Older contacts get more probes and longer rests: an age of 5000000 ms gives 3 probes and
    // 5400000 ms.
    if (age <= 3599999u) return {2, 3600000u};
    if (age < 7200000u) return {3, 5400000u};
    return {4, 7200000u};
}

kademlia_node::kademlia_node() : _created(GetTickCount()) {}

kademlia_node::kademlia_node(const kademlia_uint128& id) : _id(id), _created(GetTickCount()) {}

kademlia_node::kademlia_node(const kademlia_uint128& id, std::uint32_t ip, std::uint16_t udp_port,
                             std::uint16_t tcp_port, std::uint8_t version)
    : _id(id), _ip(ip), _udp_port(udp_port), _tcp_port(tcp_port), _version(version), _created(GetTickCount()) {}

void kademlia_node::set_tag(const emule_tag& tag) {
    if (tag.is_empty()) return;
    if (tag.name().size() == 1 && tag.is_integer()) {
        // The cast is needed where char is signed: the name byte 0x80 would be -128 there and
        // match no case.
        switch (static_cast<std::uint8_t>(tag.name()[0])) {
        case tag_ip:
            _ip = tag.get_u32();
            return;
        case tag_udp_port:
            _udp_port = tag.get_u16();
            return;
        case tag_tcp_port:
            _tcp_port = tag.get_u16();
            return;
        case tag_version:
            _version = tag.get_u8();
            return;
        default:
            break;
        }
    }
    // Also reached by a one-byte name from the switch whose value is not an integer.
    _tags.set(tag);
}
