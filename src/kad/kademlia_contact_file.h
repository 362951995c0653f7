// The Kad contact files beside the module: nodes.dat (contacts written from
// the routing tree at stop) and bootstrap.dat (the bootstrap pool). Every
// integer is little-endian; ids are four little-endian 32-bit words.
//
// nodes.dat as read, by its first 32-bit value (the marker) and version:
// - marker not 0: an old file; the marker is the count, each record is 25
//   bytes (id 16, IPv4 u32 host order, UDP u16, TCP u16, type u8); records
//   of type 4 or more are skipped, the others get Kad version 0;
// - marker 0, version 1: u32 count, 25-byte records (id, IPv4, UDP, TCP,
//   Kad version); this is the version written;
// - marker 0, version 2: u32 count, 34-byte records (id, IPv4, UDP, TCP,
//   Kad version, UDP key u32 + u32, verified u8);
// - marker 0, version 3 (the bootstrap edition): u32 edition, u32 count,
//   25-byte records as version 1;
// - any other version: no records.
// A count is bounded by the records the bytes hold (and by max_records)
// before anything is reserved: a file with a huge count reads what is
// there; a record cut short is not used.
//
// bootstrap.dat: u32 count, then 8-byte records (IPv4 u32 host order, UDP
// u16, Kad version u8, use count u8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/kademlia_uint128.h"

class kademlia_node;

struct kademlia_contact_record {
    kademlia_uint128 id;
    std::uint32_t ip = 0;  // host byte order
    std::uint16_t udp_port = 0;
    std::uint16_t tcp_port = 0;
    std::uint8_t version = 0;
};

struct kademlia_contact_file {
    // Records read from one nodes.dat at most: more than the bootstrap pool
    // holds gains nothing, and each record read costs a datagram at start.
    static constexpr std::size_t max_records = 10240;
    // The largest file read: max_records of the widest record and a header.
    static constexpr std::size_t max_file_size = 16 + max_records * 34;
    static constexpr std::size_t record_size_v1 = 25;
    static constexpr std::size_t record_size_v2 = 34;
    static constexpr std::uint32_t written_version = 1;

    // The version read (0 for an old file without a marker).
    std::uint32_t version = 0;
    std::vector<kademlia_contact_record> records;
};

// Parses nodes.dat bytes; false when the header cannot be read or the
// version is unknown (records stays empty then).
bool kademlia_parse_contact_file(const std::uint8_t* data, std::size_t size, kademlia_contact_file& out);
// The bytes of a version 1 file holding `contacts` in order.
std::string kademlia_format_contact_file(const std::vector<kademlia_node>& contacts);
// Reads up to max_file_size bytes of the file at `path`; false when it does
// not open or read.
bool kademlia_read_file(const std::string& path, std::size_t limit, std::vector<std::uint8_t>& bytes);

// kademlia_boot_strap: the pool of addresses the node samples every second
// until it is connected.
class kademlia_boot_strap {
public:
    struct record {
        std::uint32_t ip = 0;  // host byte order
        std::uint16_t udp_port = 0;
        std::uint8_t version = 0;
        std::uint8_t use_count = 0;
    };
    static constexpr std::size_t record_size = 8;
    static constexpr std::size_t max_records = 10240;
    // Calls to add that are taken at most.
    static constexpr std::uint32_t max_adds = 128;
    // Bootstrap requests sent per step at most.
    static constexpr std::size_t requests_per_step = 8;

    using send_function = std::function<void(std::uint32_t ip, std::uint16_t udp_port, std::uint8_t version)>;

    // Takes a contact seen while connected. From the 129th call on, and for
    // an address already held, false. Appends while fewer than 10241
    // records are held, else overwrites a random one.
    bool add(std::uint32_t ip, std::uint16_t udp_port, std::uint8_t version);
    // Replaces the pool by the file's records (at most max_records, and no
    // more than the file holds); a record whose address is already held
    // stays a zero record. False when the count cannot be read or a record
    // is cut short (the records read until then stay).
    bool load(const std::string& path);
    bool load_bytes(const std::uint8_t* data, std::size_t size);
    bool save(const std::string& path) const;
    std::string format() const;
    // min(8, size) bootstrap requests, each to a random record (zero
    // records send nothing), raising its use count.
    void step(const send_function& send);

    const std::vector<record>& records() const { return _records; }
    std::size_t size() const { return _records.size(); }

private:
    std::vector<record> _records;
    std::unordered_map<std::uint32_t, std::size_t> _index;
    std::uint32_t _adds = 0;
};
