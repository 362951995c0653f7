// The list encodings that peer packets share: the part-status bitmap and
// the source-exchange list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/kademlia_uint128.h"

class emule_stream;

// Part status: a u16 part count, then one byte per group of eight parts,
// bit j (least significant first) of byte k set when part 8k + j is
// complete. Counts of 28256 or more fail; the reader checks that the bitmap
// bytes are there before it resizes `parts`.
bool read_part_status(emule_stream& stream, std::vector<bool>& parts);
void write_part_status(emule_stream& stream, const std::vector<bool>& parts);

// One source of a source-exchange answer. The client id is an IPv4 address
// in network order when above 0xFFFFFF, else a low id; the server IPv4 is
// in network order.
struct source_list_entry {
    std::uint32_t client_id = 0;
    std::uint16_t tcp_port = 0;
    std::uint32_t server_ip = 0;
    std::uint16_t server_port = 0;
    kademlia_uint128 user_hash;
    std::uint8_t crypt_options = 0;
};

// The source list in the given source-exchange version: a u16 count, then
// per entry client id, port, server IPv4 and server port; the user hash from
// version 2, the crypt-options byte from version 4. From version 3 a client
// id above 0xFFFFFF is written byte-swapped.
void write_source_list(emule_stream& stream, std::uint32_t version, const std::vector<source_list_entry>& sources);
// Reads a list written by any version: the entry size (29, 28 or 12 bytes)
// follows from the bytes left after the count, which must be exactly count
// entries; a count of 1024 or more fails. A client id above 0xFFFFFF is
// swapped back when the version is above 2 or the entries have 29 bytes.
bool read_source_list(emule_stream& stream, std::uint32_t version, std::vector<source_list_entry>& sources);
