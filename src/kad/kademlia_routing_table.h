// kademlia_routing_table: the Kad node's contacts in a routing tree of
// k_bucket leaves (at most 20 contacts each) over the XOR distance from the
// own id. It answers which known contacts lie closest to a target, probes
// its contacts in turn once a minute and drops those that stop answering,
// and starts random lookups toward empty regions.
//
// Ticks are GetTickCount values; every comparison of ticks is made modulo
// 2^32, so the tree keeps working across the tick count's wrap.
//
// Kernel thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kad/k_bucket.h"
#include "kad/kademlia_contact_file.h"
#include "kad/kademlia_node.h"
#include "runtime/kademlia_uint128.h"

// What the routing table's upkeep asks of the Kad node.
class kademlia_routing_table_sink {
public:
    virtual ~kademlia_routing_table_sink() = default;
    // A hello request to the contact (the probe).
    virtual void send_hello(const kademlia_node& contact) = 0;
    // A node lookup toward `target` (not the own-id kind).
    virtual void find_node(const kademlia_uint128& target) = 0;
};

class kademlia_routing_table {
public:
    static constexpr std::uint32_t upkeep_period = 60000;
    static constexpr std::uint32_t probe_period = 60000;
    static constexpr std::uint32_t probe_wait = 120000;
    static constexpr std::uint32_t random_lookup_period = 10000000;
    // Empty leaves a random lookup picks from.
    static constexpr std::size_t random_lookup_leaves = 256;

    explicit kademlia_routing_table(const kademlia_uint128& own_id = kademlia_uint128());

    kademlia_routing_table(const kademlia_routing_table&) = delete;
    kademlia_routing_table& operator=(const kademlia_routing_table&) = delete;

    // The own contact: its id is the own Kad id. The id may change only
    // while the tree is empty (at start).
    const kademlia_node& own_contact() const { return _own; }
    kademlia_node& own_contact() { return _own; }
    const kademlia_uint128& own_id() const { return _own.get_id(); }
    bool set_own_id(const kademlia_uint128& id);

    // The leaf for `id`: from the root down by the bits of
    // distance(own id, id).
    k_bucket* find_leaf(const kademlia_uint128& id);
    const k_bucket& root() const { return _root; }

    // Adds a contact or refreshes a known one (see the source). False when
    // a new contact finds no room (its leaf is full and cannot split).
    // `now` is the tick of the answer.
    bool add(const kademlia_node& contact, bool answered, std::uint32_t now);
    // The contact with that id, or null.
    kademlia_node* find(const kademlia_uint128& id);
    std::size_t count() const { return _count; }

    // Up to `n` contacts toward `target`: the target's own region first,
    // sorted by distance only within a leaf.
    std::size_t closest(const kademlia_uint128& target, kademlia_node* out, std::size_t n) const;
    std::vector<kademlia_node> closest(const kademlia_uint128& target, std::size_t n) const;

    // A running search holds (or lets go of) the contact with that id; a
    // held contact is never removed. False when the id is unknown.
    bool add_search_use(const kademlia_uint128& id);
    bool release_search_use(const kademlia_uint128& id);

    // Called by the Kad timer when more than upkeep_period has passed since
    // its last call: a probe pass when more than probe_period has passed
    // since the last one, a random lookup when more than
    // random_lookup_period has passed since the last one.
    void upkeep(std::uint32_t now, kademlia_routing_table_sink& sink);
    void probe_pass(std::uint32_t now, kademlia_routing_table_sink& sink);
    void random_lookup(kademlia_routing_table_sink& sink);

    // Reads the contact file (kademlia_contact_file.h) at `path` and hands
    // every accepted record to `add` (the node's add_contact); the ids in
    // the file are not used. The number of records handed on becomes the
    // contacts read at start. False when the file does not open or has an
    // unknown header.
    bool load(const std::string& path, const std::function<void(const kademlia_contact_record&)>& add);
    // Writes the up to 256 contacts closest to the own id, in that order, as
    // a version 1 file; nothing (false) when they are fewer than half the
    // contacts read at start, or none while some were read.
    bool save(const std::string& path) const;
    static constexpr std::size_t saved_contacts = 256;

    // The number of contacts the contact file held at start.
    std::size_t get_contacts_read() const { return _contacts_read; }
    void set_contacts_read(std::size_t count) { _contacts_read = count; }

private:
    void probe_leaf(k_bucket& leaf, std::uint32_t now, kademlia_routing_table_sink& sink);

    k_bucket _root;
    kademlia_node _own;
    std::size_t _contacts_read = 0;
    std::uint32_t _last_lookup = 0;
    std::uint32_t _last_probe = 0;
    std::size_t _count = 0;
};
