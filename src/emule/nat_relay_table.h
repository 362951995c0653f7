// nat_relay_table: the peers that can pass a callback request on to a
// low-id client. Source-exchange answers name low-id clients; a peer that
// names one, and can traverse NATs, is recorded as a relay for that client.
// To reach the client later, this kernel asks one of its relays to call it.
//
// One table serves the kernel. It is kept small: a relay is recorded once
// per client (the first record stays), a client keeps at most
// max_relays_per_client relays, and the table holds at most max_records
// records; records past either limit are refused. Every record of a relay
// goes when that relay's connection goes, so that the records of a peer
// that floods the table with names leave with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "kp_common/common/singleton.h"
#include "runtime/kademlia_uint128.h"

// One relay of a low-id client.
struct nat_relay_record {
    // The relay's user hash.
    kademlia_uint128 user_hash;
    // The relay's IPv4 address, network byte order.
    std::uint32_t ip = 0;
    // The relay's eMule UDP port (its Kad UDP port when it has none).
    std::uint16_t udp_port = 0;
};

class nat_relay_table : public singleton2<nat_relay_table> {
public:
    // A client is called through one relay at a time; a handful of
    // alternatives covers relays that have gone quiet.
    static constexpr std::size_t max_relays_per_client = 8;
    // About 40 bytes a record: the table stays under a megabyte.
    static constexpr std::size_t max_records = 20000;

    nat_relay_table() = default;
    ~nat_relay_table() = default;
    nat_relay_table(const nat_relay_table&) = delete;
    nat_relay_table& operator=(const nat_relay_table&) = delete;

    // The relays of the client with that user hash, in arrival order; null
    // when it has none.
    const std::vector<nat_relay_record>* find(const kademlia_uint128& client) const;

    // Records `relay` for `client`. False, and nothing recorded, when
    // either hash is all zero, the relay names itself, the relay is already
    // recorded for that client, or a limit is reached.
    bool add(const kademlia_uint128& client, const nat_relay_record& relay);

    // Drops every record of the relay with that user hash.
    void remove_relay(const kademlia_uint128& relay);

    // The number of records, and of clients that have at least one.
    std::size_t size() const { return _records; }
    std::size_t client_count() const { return _clients.size(); }
    void clear();

private:
    std::map<kademlia_uint128, std::vector<nat_relay_record>> _clients;
    std::size_t _records = 0;
};
