// k_bucket: one node of the Kad routing tree over the XOR distance from the
// own id. Every inner node has two children (child 0 holds the distances
// whose bit at this node's depth is 0); only leaves hold contacts, at most
// `capacity` of them. A leaf splits near the own id only
// (kademlia_bucket_split); the tree never merges leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kad/kademlia_node.h"
#include "runtime/kademlia_uint128.h"

// Whether a leaf at `depth` with zone index `zone` may split: never at depth
// 127 or deeper; always at depths 0 to 3; deeper only while the zone index
// is below 5.
bool kademlia_bucket_split(std::uint32_t depth, const kademlia_uint128& zone);

class k_bucket {
public:
    static constexpr std::uint32_t id_bits = 128;
    static constexpr std::size_t capacity = 20;

    // The root: depth 0, zone index 0.
    k_bucket() = default;
    k_bucket(k_bucket* parent, std::uint32_t depth, const kademlia_uint128& zone)
        : _parent_ptr(parent), _depth(depth), _zone(zone) {}

    k_bucket(const k_bucket&) = delete;
    k_bucket& operator=(const k_bucket&) = delete;

    bool is_leaf() const { return _children[0] == nullptr; }
    k_bucket* parent() const { return _parent_ptr; }
    k_bucket* child(unsigned bit) const { return _children[bit & 1u].get(); }
    std::uint32_t depth() const { return _depth; }
    const kademlia_uint128& zone() const { return _zone; }
    std::vector<kademlia_node>& contacts() { return _contacts; }
    const std::vector<kademlia_node>& contacts() const { return _contacts; }

    bool can_split() const { return is_leaf() && kademlia_bucket_split(_depth, _zone); }

    // Makes two child leaves (depth + 1, zone indexes zone << 1 and
    // (zone << 1) + 1) and moves every contact into the child given by its
    // distance bit at this depth. False, changing nothing, when this leaf
    // cannot split.
    bool split(const kademlia_uint128& own_id);

private:
    k_bucket* _parent_ptr = nullptr;
    std::unique_ptr<k_bucket> _children[2];
    std::uint32_t _depth = 0;
    kademlia_uint128 _zone;
    std::vector<kademlia_node> _contacts;
};
