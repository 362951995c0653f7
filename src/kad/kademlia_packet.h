// The Kad UDP packets: [protocol byte][opcode byte][body], integers
// little-endian, ids as four little-endian 32-bit words. 0xE5 packets carry
// a zlib-packed body and are handled as 0xE4 once inflated.
//
// A contact record is id (16), IPv4 (u32, host byte order), UDP port (u16),
// TCP port (u16) and one byte (the Kad version; a type in 0x28 answers).
// Tags are lists with an 8-bit count; a count of 0 is an empty list (peers
// send it in hello answers and search results). Every tag written uses the
// long form (type, u16 name length 1, name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emule/emule_tag_list.h"
#include "kad/kademlia_node.h"
#include "runtime/kademlia_uint128.h"

class emule_stream;

namespace kad_packet {

constexpr std::uint8_t protocol_kad = 0xE4;
constexpr std::uint8_t protocol_kad_packed = 0xE5;
constexpr std::uint8_t protocol_peer_udp = 0xC5;
constexpr std::uint8_t protocol_nat = 0xF1;

// The receive buffer: no Kad datagram is longer.
constexpr std::size_t max_datagram = 8192;
constexpr std::size_t header_size = 2;
constexpr std::size_t id_size = 16;
constexpr std::size_t contact_record_size = 25;
static_assert(contact_record_size == id_size + 4 + 2 + 2 + 1);
// The fewest bytes of one search result: answer id and a tag count.
constexpr std::size_t min_result_size = id_size + 1;
// Contacts asked for by a closest request: type & 0x1F, 1 to 20.
constexpr std::uint8_t closest_type_mask = 0x1F;
constexpr std::uint8_t max_closest = 20;

enum opcode : std::uint8_t {
    bootstrap_request = 0x00,
    bootstrap_request_2 = 0x01,
    bootstrap_answer = 0x08,
    bootstrap_answer_2 = 0x09,
    hello_request = 0x10,
    hello_request_2 = 0x11,
    hello_answer = 0x18,
    hello_answer_2 = 0x19,
    closest_request = 0x20,
    closest_request_2 = 0x21,
    closest_answer = 0x28,
    closest_answer_2 = 0x29,
    search_request = 0x30,
    keyword_search_2 = 0x33,
    source_search_2 = 0x34,
    search_answer = 0x38,
    search_answer_2 = 0x3B,
    publish_request = 0x40,
    publish_source_2 = 0x44,
    publish_answer_2 = 0x4B,
    callback_request = 0x52,
    find_buddy_answer = 0x5A,
};

// Closest-request types by search kind.
constexpr std::uint8_t type_node_lookup = 0x0B;
constexpr std::uint8_t type_keyword = 0x02;
constexpr std::uint8_t type_source = 0x04;

// The local node as its packets describe it.
struct own_identity {
    kademlia_uint128 id;
    std::uint32_t ip = 0;  // host byte order
    std::uint16_t udp_port = 0;
    std::uint16_t tcp_port = 0;
};

// Readers: false (the stream failed) when a field is missing. Counts are
// bounded by the bytes left before anything is reserved.
bool read_contact(emule_stream& in, kademlia_node& out);
bool read_contacts(emule_stream& in, std::size_t count, std::vector<kademlia_node>& out);
// An 8-bit count and that many tags; 0 is an empty list.
bool read_tags(emule_stream& in, emule_tag_list& out);

void write_contact(emule_stream& out, const kademlia_node& contact);
void write_own_contact(emule_stream& out, const own_identity& own);
// Tags with an 8-bit count, each in the long form.
void write_tags(emule_stream& out, const emule_tag_list& tags);

// Whole datagrams. `version` is the receiving contact's Kad version.
std::string make_bootstrap_request(const own_identity& own, std::uint8_t version);
std::string make_hello_request(const own_identity& own, std::uint8_t version);
// 0x18 (own contact record) or 0x19 (the own Kad-2 hello body).
std::string make_hello_answer(const own_identity& own, std::uint8_t answer_opcode);
std::string make_closest_request(std::uint8_t version, std::uint8_t type, const kademlia_uint128& target,
                                 const kademlia_uint128& receiver);
// 0x28 or 0x29: target, u8 count, contact records.
std::string make_closest_answer(std::uint8_t answer_opcode, const kademlia_uint128& target,
                                const std::vector<kademlia_node>& contacts);
std::string make_source_search(std::uint8_t version, const kademlia_uint128& file_hash, std::uint64_t file_size);
std::string make_keyword_search(std::uint8_t version, const kademlia_uint128& keyword);
std::string make_publish_source(std::uint8_t version, const kademlia_uint128& file_hash,
                                const kademlia_uint128& user_hash, const emule_tag_list& tags);
std::string make_callback_request(const kademlia_uint128& buddy, const kademlia_uint128& file_hash,
                                  std::uint16_t tcp_port);

}  // namespace kad_packet
