// emule_p2p_file: the file of a peer's task as the peer protocol handler
// sees it: what it names in packets, what it announces of its parts and
// hashes, and where received part hashes go.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emule/emule_list_codec.h"
#include "runtime/aich_hash.h"
#include "runtime/kademlia_uint128.h"

class emule_p2p_tcp_handler;

class emule_p2p_file {
public:
    virtual ~emule_p2p_file() = default;

    // All zero for the task that holds incoming peers until they name a file.
    virtual const kademlia_uint128& get_file_hash() const = 0;
    // 0 while the size is not known.
    virtual std::uint64_t get_file_size() const = 0;
    virtual std::string get_file_name() const = 0;
    // One flag per part, set for a complete part; empty for a complete file.
    virtual void get_part_status(std::vector<bool>& parts) const = 0;

    // The part hashes: whether all are known, how many parts the file has,
    // and the hash of one part (false when it is not known).
    virtual bool is_hash_set_complete() const = 0;
    virtual std::uint32_t get_part_count() const = 0;
    virtual bool get_part_hash(std::uint32_t part, kademlia_uint128& hash) const = 0;
    // The part hashes a peer sent.
    virtual void set_part_hashes(const std::vector<kademlia_uint128>& hashes) = 0;

    // The number of sources the task knows.
    virtual std::uint32_t get_source_count() const = 0;

    // The protocol extensions read these; each default stands for a task
    // that has nothing to give.
    // The data manager reports the download complete.
    virtual bool is_complete() const { return false; }
    // The file's AICH root; false while the data manager has none.
    virtual bool get_aich_root(aich_hash& root) const {
        static_cast<void>(root);
        return false;
    }
    // The task's sources for a source-exchange answer: one entry for every
    // peer of its source list whose state is above 1 (client id, TCP port,
    // server IPv4 and port, user hash; crypt options 0).
    virtual void get_exchange_sources(std::vector<source_list_entry>& sources) const { sources.clear(); }
    // The protocol handler of the peer of the task's source list with that
    // user hash; null when there is none.
    virtual emule_p2p_tcp_handler* find_source_handler(const kademlia_uint128& user_hash) {
        static_cast<void>(user_hash);
        return nullptr;
    }
};
