/*
 * Looks up a peer packet's opcode in the size table of its protocol by linear search, and accepts
 * a body length that lies within the rule's bounds, both ends included.
 */
#include "emule/emule_limits.h"

namespace {

template <std::size_t count>
const packet_size_rule* find_rule(const packet_size_rule (&table)[count], std::uint8_t opcode) {
    for (const packet_size_rule& rule : table) {
        if (rule.opcode == opcode) return &rule;
    }
    return nullptr;
}

}  // namespace

const packet_size_rule* find_peer_packet_size(std::uint8_t protocol, std::uint8_t opcode) {
    switch (protocol) {
    case protocol_edonkey:
        return find_rule(edonkey_peer_packet_sizes, opcode);
    case protocol_emule:
    case protocol_packed:
        return find_rule(emule_peer_packet_sizes, opcode);
    default:
        return nullptr;
    }
}

bool is_peer_packet_size_valid(std::uint8_t protocol, std::uint8_t opcode, std::size_t body_length) {
    const packet_size_rule* rule = find_peer_packet_size(protocol, opcode);
    // Under 0xE3, opcode 0x47 has a minimum of 40: a body of 39 bytes is refused, one of 40
    // passes.
    return rule != nullptr && body_length >= rule->min_body && body_length <= rule->max_body;
}
