/*
 * Maps each client hash to a short vector of relays and keeps a running total of records beside
 * the map. Adding and removing adjust both together, so the total equals the sum of the vector
 * sizes. A client whose last relay goes is erased, so find never returns an empty vector.
 */
#include "emule/nat_relay_table.h"

#include <algorithm>

const std::vector<nat_relay_record>* nat_relay_table::find(const kademlia_uint128& client) const {
    const auto found = _clients.find(client);
    return found == _clients.end() ? nullptr : &found->second;
}

bool nat_relay_table::add(const kademlia_uint128& client, const nat_relay_record& relay) {
    if (client.is_zero() || relay.user_hash.is_zero() || client == relay.user_hash) return false;
    if (_records >= max_records) return false;
    const auto found = _clients.find(client);
    if (found != _clients.end()) {
        std::vector<nat_relay_record>& relays = found->second;
        if (relays.size() >= max_relays_per_client) return false;
        const bool known = std::any_of(relays.begin(), relays.end(), [&](const nat_relay_record& record) {
            return record.user_hash == relay.user_hash;
        });
        if (known) return false;
        relays.push_back(relay);
    } else {
        _clients.emplace(client, std::vector<nat_relay_record>{relay});
    }
    // Counted after the insertion, so a failed allocation that throws leaves the total right.
    ++_records;
    return true;
}

void nat_relay_table::remove_relay(const kademlia_uint128& relay) {
    if (relay.is_zero()) return;
    for (auto it = _clients.begin(); it != _clients.end();) {
        std::vector<nat_relay_record>& relays = it->second;
        const std::size_t before = relays.size();
        std::erase_if(relays, [&](const nat_relay_record& record) { return record.user_hash == relay; });
        // If a vector shrinks from 3 records to 2, the total drops by 1.
        _records -= before - relays.size();
        // Erasing invalidates the iterator, so the loop continues from the one erase returns.
        it = relays.empty() ? _clients.erase(it) : std::next(it);
    }
}

void nat_relay_table::clear() {
    _clients.clear();
    _records = 0;
}
