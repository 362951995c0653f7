// Fuzz target for Kad answers that reach running searches: a keyword search
// and a source search run toward the ids at the datagram's first id fields
// (the target of a closest answer, and that of a search answer after its
// sender id), their requests went to 127.0.0.3:5000, and the bytes arrive
// from there as one datagram. Besides not crashing, every search keeps its
// waiting contacts within max_to_ask, and every request sent fits the Kad
// buffer.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kad/kademlia.h"
#include "kad/kademlia_search.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

class checking_sender : public kademlia_datagram_sender {
public:
    bool send_datagram(std::uint32_t, std::uint16_t, std::string_view bytes) override {
        check(bytes.size() >= 2 && bytes.size() <= kad_packet::max_datagram);
        return true;
    }
};

kademlia_uint128 id_at(const std::uint8_t* data, std::size_t size, std::size_t offset) {
    std::uint8_t bytes[16] = {};
    for (std::size_t i = 0; i < 16; ++i) {
        const std::size_t at = offset + (i / 4) * 4 + 3 - i % 4;  // four little-endian words
        if (at < size) bytes[i] = data[at];
    }
    return kademlia_uint128(bytes);
}

void check_bounds(kademlia_search_manager& manager, const kademlia_uint128& target) {
    if (auto* search = static_cast<search_imp*>(manager.find(target))) {
        check(search->to_ask_count() <= kademlia_search::max_to_ask);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static checking_sender sender;
    kademlia* node = kademlia::instance();
    kademlia_search_manager* manager = kademlia_search_manager::instance();
    if (node->get_state() == kademlia::state_constructed) {
        kademlia_uint128 own;
        own.data()[0] = 0x42;
        node->set_search_face(manager);
        node->start_with(own.to_string(), &sender, 4672);
        for (std::uint8_t i = 0; i < 9; ++i) {
            kademlia_uint128 id;
            id.data()[0] = static_cast<std::uint8_t>(0x10 * (i + 1));
            node->routing_table().add(kademlia_node(id, 0x7F000003, static_cast<std::uint16_t>(5000 + i), 0, 8), true,
                                      0);
        }
    }
    const std::uint32_t ip = htonl(0x7F000003);
    const std::uint16_t port = 5000;
    const kademlia_node contact(kademlia_uint128(std::uint8_t{7}), 0x7F000003, port, 0, 8);
    const kademlia_uint128 first = id_at(data, size, 2);
    const kademlia_uint128 second = id_at(data, size, 18);
    manager->find_keyword(first, "some words");
    manager->announce_peer(second, 1000, 0, true);
    node->send_keyword_search(contact, second);
    node->send_source_search(contact, second, 1000);
    node->handle_datagram(data, size, ip, port);
    check_bounds(*manager, first);
    check_bounds(*manager, second);
    manager->stop_all();
    return 0;
}
