/*
 * Grows the routing tree: kademlia_bucket_split sets where a leaf may split, and split replaces it
 * with two children.
 */
#include "kad/k_bucket.h"

#include "kad/kademlia_id.h"

bool kademlia_bucket_split(std::uint32_t depth, const kademlia_uint128& zone) {
    if (depth >= k_bucket::id_bits - 1) return false;
    if (depth < 4) return true;
    // At depth 4 this allows zones 0 to 4 of 16, at depth 5 zones 0 to 4 of 32.
    return zone < kademlia_uint128(std::uint8_t{5});
}

bool k_bucket::split(const kademlia_uint128& own_id) {
    if (!can_split()) return false;
    const kademlia_uint128 shifted = kademlia_shift_left(_zone, 1);
    _children[0] = std::make_unique<k_bucket>(this, _depth + 1, shifted);
    _children[1] =
        std::make_unique<k_bucket>(this, _depth + 1, kademlia_add(shifted, kademlia_uint128(std::uint8_t{1})));
    for (kademlia_node& contact : _contacts) {
        const unsigned bit = kademlia_get_bit(kademlia_get_distance(own_id, contact.get_id()), _depth);
        _children[bit]->_contacts.push_back(std::move(contact));
    }
    std::vector<kademlia_node>().swap(_contacts);
    return true;
}
