// emule_source_list: the peers of one task, keyed by 16 bytes: the user
// hash when it is known (not all zero), else the 16-byte address key (the
// client id in the low 32 bits and the TCP port in the next 16 of a u64,
// written little-endian, then 8 zero bytes). The list owns its peers; its
// size is the task's source count. Kernel thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class emule_peer;

// The address key of a peer: client id in bits 0-31, TCP port in bits 32-47.
std::uint64_t make_address_key(std::uint32_t client_id, std::uint16_t port);
// Its 16-byte form: the 8 bytes of the key, little-endian, then 8 zero
// bytes.
std::string make_address_key16(std::uint32_t client_id, std::uint16_t port);

class emule_source_list {
public:
    emule_source_list() = default;
    // Deletes every peer still held.
    ~emule_source_list();
    emule_source_list(const emule_source_list&) = delete;
    emule_source_list& operator=(const emule_source_list&) = delete;

    // The peer stored under that 16-byte key (a user hash or an address
    // key), or null.
    emule_peer* find(const std::string& key) const;
    // True when the list holds `peer`, under whatever key.
    bool contains(const emule_peer* peer) const;
    // Stores `peer` under its user hash, or its address key while the hash
    // is zero. Nothing when it is stored there already, or held under
    // another key. Another peer stored under that key leaves the list and is
    // deleted on a later turn (emule_peer::delete_later): callers normally
    // drop such a peer through the task first, so this is a guard.
    void add(emule_peer* peer);
    // Moves `peer` to its user hash once it is known; true when moved.
    // False when the hash is zero, something is stored under it already, or
    // the list does not hold the peer.
    bool rekey(emule_peer* peer);
    // Takes `peer` out of the list without deleting it; true when it was
    // held.
    bool remove(emule_peer* peer);
    // Deletes every peer and empties the list.
    void clear();

    std::size_t size() const { return _peers.size(); }
    bool empty() const { return _peers.empty(); }
    // The peers in key order.
    void get_peers(std::vector<emule_peer*>& peers) const;

    // The key `peer` is stored under when added now.
    static std::string key_of(const emule_peer* peer);

private:
    using map_type = std::map<std::string, emule_peer*>;
    map_type::iterator find_entry(const emule_peer* peer);

    map_type _peers;
};
