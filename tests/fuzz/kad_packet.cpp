// Fuzz target for Kad UDP datagrams: the bytes go through the Kad node's
// receive path as one datagram from 127.0.0.3:5000, after requests to that
// address were sent (so that answers for the target in the datagram's
// first id fields are taken too). Besides not crashing, every reply fits
// the Kad buffer and is a Kad packet, and the routing table's count is the
// number of contacts its leaves hold.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kad/kademlia.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

class checking_sender : public kademlia_datagram_sender {
public:
    bool send_datagram(std::uint32_t, std::uint16_t, std::string_view bytes) override {
        check(bytes.size() >= 2 && bytes.size() <= kad_packet::max_datagram);
        check(static_cast<std::uint8_t>(bytes[0]) == kad_packet::protocol_kad);
        return true;
    }
};

std::size_t leaf_contacts(const k_bucket& node) {
    if (node.is_leaf()) return node.contacts().size();
    return leaf_contacts(*node.child(0)) + leaf_contacts(*node.child(1));
}

kademlia_uint128 id_at(const std::uint8_t* data, std::size_t size, std::size_t offset) {
    std::uint8_t bytes[16] = {};
    for (std::size_t i = 0; i < 16; ++i) {
        const std::size_t at = offset + (i / 4) * 4 + 3 - i % 4;  // four little-endian words
        if (at < size) bytes[i] = data[at];
    }
    return kademlia_uint128(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static checking_sender sender;
    kademlia* node = kademlia::instance();
    if (node->get_state() == kademlia::state_constructed) {
        kademlia_uint128 own;
        own.data()[0] = 0x42;
        node->start_with(own.to_string(), &sender, 4672);
    }
    const std::uint32_t ip = htonl(0x7F000003);
    const std::uint16_t port = 5000;
    const kademlia_node contact(kademlia_uint128(std::uint8_t{7}), 0x7F000003, port, 0, 8);
    node->add_contact(ip, port, 0, 8);
    node->add_contact(ip, port, 0, 1);
    const std::size_t body = size > 2 ? 2 : size;
    node->send_closest_request(contact, kad_packet::type_node_lookup, id_at(data, size, body));
    node->send_keyword_search(contact, id_at(data, size, body));
    node->send_keyword_search(contact, id_at(data, size, body + 16));
    node->expect_buddy(ip, port);
    node->handle_datagram(data, size, ip, port);
    check(leaf_contacts(node->routing_table().root()) == node->get_contact_count());
    check(node->pending_requests() <= kademlia::max_pending);
    return 0;
}
