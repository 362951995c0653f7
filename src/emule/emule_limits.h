// The limits of the eMule wire: the sizes of fixed fields, the bounds that
// every reader of peer bytes enforces (and every writer respects), and one
// size table per opcode family of the peer TCP protocol.
//
// A reader rejects a packet by its size before it allocates or parses
// anything: a body shorter than the fixed fields of its opcode, or longer
// than its opcode allows, is refused at once. Writers check what they build
// against the same numbers, so that nothing leaves this kernel that its own
// readers would refuse.
#pragma once

#include <cstddef>
#include <cstdint>

// Protocol bytes of TCP and UDP packets.
inline constexpr std::uint8_t protocol_edonkey = 0xE3;
inline constexpr std::uint8_t protocol_emule = 0xC5;
// An eMule extension packet whose body (after the opcode) is a zlib stream.
inline constexpr std::uint8_t protocol_packed = 0xD4;

// Field widths.
inline constexpr std::size_t hash_size = 16;  // file hash, user hash
inline constexpr std::size_t aich_size = 20;  // AICH hash (SHA-1)
inline constexpr std::size_t u128_size = 16;  // kademlia_uint128
// TCP header: protocol u8, size u32; the opcode follows and counts in the size.
inline constexpr std::size_t tcp_header_size = 5;
inline constexpr std::size_t tcp_header_with_opcode_size = tcp_header_size + 1;
// UDP header: protocol u8, opcode u8.
inline constexpr std::size_t udp_header_size = 2;

// Strings with a u16 length (string16, string tags, tag names): the length
// must stay below 1024. Every text the protocol carries this way (nicks,
// file names, server names and descriptions) is far shorter; the bound
// keeps one tag from holding more than a kilobyte.
inline constexpr std::size_t max_string16_length = 1023;
// A tag name given by length: 1 to 1023 bytes.
inline constexpr std::size_t max_tag_name_length = 1023;
// A blob tag (type 7): a u32 length of 1 to 1023.
inline constexpr std::size_t max_tag_blob_length = 1023;
// A tag list holds 1 to 255 tags: hello, eMule info, login, server.met and
// Kad records all use a handful; 255 is the most a u8 count can say, and
// with the string bounds above it keeps one list under about 520 KB.
inline constexpr std::size_t max_tag_count = 255;

// The part-status bitmap: fewer than 28256 parts, one more than the parts
// of the largest file the protocol addresses (256 GB in 9728000-byte parts
// needs 28255), so a bitmap never takes more than 3532 bytes.
inline constexpr std::size_t max_part_status_count = 28255;
inline constexpr std::size_t part_size = 9728000;

// Source-exchange lists: fewer than 1024 entries per answer.
inline constexpr std::size_t max_source_list_count = 1023;
// Entry sizes: client id u32, port u16, server IPv4 u32, server port u16;
// from version 2 the user hash; from version 4 the crypt-options byte.
inline constexpr std::size_t source_entry_size_v1 = 4 + 2 + 4 + 2;
inline constexpr std::size_t source_entry_size_v2 = source_entry_size_v1 + hash_size;
inline constexpr std::size_t source_entry_size_v4 = source_entry_size_v2 + 1;
static_assert(source_entry_size_v1 == 12 && source_entry_size_v2 == 28 && source_entry_size_v4 == 29);

// The TCP size field (opcode and body) of a peer packet is at most one part:
// the framing refuses anything larger before reading the body.
inline constexpr std::uint32_t max_peer_packet_size = 9728000;
inline constexpr std::uint32_t max_peer_body_size = max_peer_packet_size - 1;

// A hello (and its answer) is its fixed fields and one tag list. The hellos
// that clients send carry a dozen or two short tags (nick, version, ports,
// option words), well under 2 KB; 32 KB leaves room for every tag at its
// longest string several times over while keeping what a connection that
// has not said who it is can make this side hold far below one part.
inline constexpr std::uint32_t max_hello_body = 32 * 1024;

// Until the peer's hello (or hello answer) has been read, the framing takes
// no header whose size field (opcode and body) exceeds the largest hello:
// the first packet of a peer is its hello.
inline constexpr std::uint32_t max_unknown_peer_packet_size = max_hello_body + 1;
static_assert(max_unknown_peer_packet_size < max_peer_packet_size / 256);

// The receive buffer of a body larger than this grows with the bytes that
// arrive (doubling from this size) instead of taking what the header claims
// at once.
inline constexpr std::uint32_t receive_growth_step = 64 * 1024;

// Connection time-outs, on the kernel's clock. A connection (accepted or
// outgoing, counted from the connect) whose peer has not completed its
// hello within hello_timeout_ms is closed (90013): an honest client sends
// its hello right after the connect, in well under a second. The setting
// emule.hello_timeout may lower it (down to min_hello_timeout_ms), never
// raise it. A connection that moves no bytes for idle_timeout_ms after its
// hello is closed too (90013); that is longer than the 660 s that a queued
// source's pipe may wait, so it only ends connections that nothing else
// watches.
inline constexpr std::uint32_t hello_timeout_ms = 30000;
inline constexpr std::uint32_t min_hello_timeout_ms = 1000;
inline constexpr std::uint32_t idle_timeout_ms = 720000;
static_assert(hello_timeout_ms < idle_timeout_ms);

// Inflating a packed (0xD4) packet reserves max(16 x packed length, 184320)
// bytes for the output, but never more than this. The largest body that any
// reader of the peer protocol accepts is a hash-set answer (65535 hashes,
// about 1 MB); tag lists stay under 520 KB and source lists under 30 KB. So
// 2 MB leaves room for every legitimate packet while a peer cannot make the
// kernel reserve 16 times a 9.7 MB body (155 MB) per packet.
inline constexpr std::size_t min_unpack_reserve = 184320;
inline constexpr std::size_t unpack_ratio = 16;
inline constexpr std::size_t max_unpacked_size = 2 * 1024 * 1024;
static_assert(max_unpacked_size >= 18 + 65535 * hash_size);

// The size rule of one opcode: its body (the bytes after the opcode) must
// hold at least min_body bytes (its fixed fields) and at most max_body.
struct packet_size_rule {
    std::uint8_t opcode;
    std::uint32_t min_body;
    std::uint32_t max_body;
    const char* name;
};

// eDonkey peer packets (protocol 0xE3). Each minimum is the sum of the
// fixed fields of the body; variable parts (tag lists, part status, data,
// strings) are bounded by their own readers.
inline constexpr packet_size_rule edonkey_peer_packet_sizes[] = {
    // u8 hash size, user hash, client id, port, tag count u32, server IPv4, server port
    {0x01, 1 + hash_size + 4 + 2 + 4 + 4 + 2, max_hello_body, "hello"},
    // hash, u32 start, u32 end, data
    {0x46, hash_size + 4 + 4, max_peer_body_size, "sending part"},
    // hash, three u32 starts, three u32 ends
    {0x47, hash_size + 6 * 4, max_peer_body_size, "request parts"},
    // the hash asked for; not read
    {0x48, 0, max_peer_body_size, "file not found"},
    // user hash, client id, port, tag count u32, server IPv4, server port
    {0x4C, hash_size + 4 + 2 + 4 + 4 + 2, max_hello_body, "hello answer"},
    {0x4F, hash_size, max_peer_body_size, "set requested file"},
    // hash, u16 part count, bitmap
    {0x50, hash_size + 2, max_peer_body_size, "file status"},
    {0x51, hash_size, max_peer_body_size, "hash-set request"},
    // hash, u16 count, count hashes
    {0x52, hash_size + 2, max_peer_body_size, "hash-set answer"},
    {0x54, hash_size, max_peer_body_size, "start-upload request"},
    {0x55, 0, max_peer_body_size, "accept upload"},
    {0x56, 0, max_peer_body_size, "cancel transfer"},
    {0x57, 0, max_peer_body_size, "out of part requests"},
    // hash; part status and u16 source count when the peer sends them
    {0x58, hash_size, max_peer_body_size, "file-name request"},
    // hash, string16 name
    {0x59, hash_size + 2, max_peer_body_size, "file-name answer"},
    {0x5B, 0, max_peer_body_size, "ignored"},
    {0x5C, 4, max_peer_body_size, "queue rank"},
    {0x5D, 0, max_peer_body_size, "ignored"},
    {0x5E, 0, max_peer_body_size, "ignored"},
    {0x5F, 0, max_peer_body_size, "ignored"},
    {0x60, 0, max_peer_body_size, "ignored"},
    {0x61, 0, max_peer_body_size, "ignored"},
};

// Secure-identification key and signature packets carry at most 250 bytes
// after the opcode.
inline constexpr std::uint32_t max_secure_ident_body = 250;

// eMule extension peer packets (protocol 0xC5, and 0xD4 after inflating).
inline constexpr packet_size_rule emule_peer_packet_sizes[] = {
    // u8 version, u8 protocol version, tag count u32
    {0x01, 1 + 1 + 4, max_peer_body_size, "emule info"},
    {0x02, 1 + 1 + 4, max_peer_body_size, "emule info answer"},
    // hash, u32 block start, u32 compressed length, compressed bytes
    {0x40, hash_size + 4 + 4, max_peer_body_size, "compressed part"},
    // u16 rank
    {0x60, 2, max_peer_body_size, "queue ranking"},
    {0x81, hash_size, max_peer_body_size, "request sources"},
    // hash, u16 count, entries
    {0x82, hash_size + 2, max_peer_body_size, "answer sources"},
    // u8 length, key bytes
    {0x85, 1, max_secure_ident_body, "public key"},
    // u8 length, signature bytes, optional u8 ident type
    {0x86, 1, max_secure_ident_body, "signature"},
    // u8 state, u32 challenge
    {0x87, 1 + 4, max_peer_body_size, "secure-ident state"},
    // buddy id, hash, u32 IPv4, u16 port
    {0x99, u128_size + hash_size + 4 + 2, max_peer_body_size, "callback"},
    // hash, u16 part, AICH root
    {0x9B, hash_size + 2 + aich_size, max_peer_body_size, "aich request"},
    // hash, u16 part, AICH root, recovery data
    {0x9C, hash_size + 2 + aich_size, max_peer_body_size, "aich answer"},
    // hash, AICH root
    {0x9D, hash_size + aich_size, max_peer_body_size, "aich file hash answer"},
    // the body is not read
    {0x9E, 0, max_peer_body_size, "aich file hash request"},
    {0x9F, 0, max_peer_body_size, "ignored"},
    {0xA0, 0, max_peer_body_size, "ignored"},
    // hash, u64 block start, u32 compressed length, compressed bytes
    {0xA1, hash_size + 8 + 4, max_peer_body_size, "compressed part 64-bit"},
    // hash, u64 start, u64 end, data
    {0xA2, hash_size + 8 + 8, max_peer_body_size, "sending part 64-bit"},
    // hash, three u64 starts, three u64 ends
    {0xA3, hash_size + 6 * 8, max_peer_body_size, "request parts 64-bit"},
    // u32 IPv4, u16 port, 16-byte id, u32 value
    {0xF6, 4 + 2 + 16 + 4, max_peer_body_size, "nat connect request (low id)"},
    {0xF7, 4 + 2 + 16 + 4, max_peer_body_size, "nat connect reply request (low id)"},
    // hash, u32 IPv4, u16 port
    {0xF8, hash_size + 4 + 2, max_peer_body_size, "relayed callback"},
    // user hash of the client to be called
    {0xF9, hash_size, max_peer_body_size, "relay request"},
    {0xFA, 4 + 2 + 16 + 4, max_peer_body_size, "nat connect request"},
    {0xFB, 4 + 2 + 16 + 4, max_peer_body_size, "nat connect reply request"},
};

static_assert(edonkey_peer_packet_sizes[2].min_body == 40);
static_assert(edonkey_peer_packet_sizes[0].max_body + 1 == max_unknown_peer_packet_size);
static_assert(emule_peer_packet_sizes[18].opcode == 0xA3 && emule_peer_packet_sizes[18].min_body == 64);

// The size rule of a peer packet's opcode under its protocol (0xD4 uses the
// eMule table, for the inflated body); null for an opcode that the peer
// protocol does not know.
const packet_size_rule* find_peer_packet_size(std::uint8_t protocol, std::uint8_t opcode);

// True when a body of `body_length` bytes (after the opcode) fits the rule
// of (protocol, opcode); false for unknown opcodes.
bool is_peer_packet_size_valid(std::uint8_t protocol, std::uint8_t opcode, std::size_t body_length);
