// Reads one peer TCP packet the way the peer protocol does, field by field
// with the packet readers: the header, the size table of its opcode family,
// the inflating of packed packets, and the body layout of each opcode
// (tag lists, part status, source lists, strings, hashes). Shared by the
// packet fuzz target and the randomised packet test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "emule/emule_limits.h"
#include "emule/emule_list_codec.h"
#include "emule/emule_package.h"
#include "emule/emule_tag_list.h"

enum class peer_packet_result {
    bad_header,      // short header, unknown protocol, size out of range or not what follows
    unknown_opcode,  // not in the opcode family's table
    bad_size,        // body outside the opcode's size rule
    bad_packed,      // a packed body that does not inflate within its limit
    bad_body,        // a field failed to read
    good,
};

// Reads the body of a packet at the reading position of `packet` by the
// layout of (protocol, opcode); `version` is the source-exchange version.
inline bool read_peer_body(emule_package& packet, std::uint8_t protocol, std::uint8_t opcode,
                           std::uint32_t version = 4) {
    std::vector<bool> parts;
    std::vector<source_list_entry> sources;
    emule_tag_list tags;
    const bool edonkey = protocol == protocol_edonkey;
    switch (edonkey ? opcode : 0x100 | opcode) {
    case 0x01:  // hello
        packet.read_u8();
        [[fallthrough]];
    case 0x4C:  // hello answer
        packet.read_hash();
        packet.read_u32();
        packet.read_u16();
        tags.read(packet);
        packet.read_u32();
        packet.read_u16();
        break;
    case 0x46:  // sending part
        packet.read_hash();
        packet.read_u32();
        packet.read_u32();
        break;
    case 0x47:  // request parts
        packet.read_hash();
        for (int i = 0; i < 6; ++i) packet.read_u32();
        break;
    case 0x50:  // file status
        packet.read_hash();
        read_part_status(packet, parts);
        break;
    case 0x52: {  // hash-set answer
        packet.read_hash();
        const std::uint16_t count = packet.read_u16();
        if (count * hash_size > packet.remaining()) packet.set_failed();
        for (std::uint16_t i = 0; i < count && packet.good(); ++i) packet.read_hash();
        break;
    }
    case 0x58:  // file-name request
        packet.read_hash();
        if (packet.remaining() != 0) read_part_status(packet, parts);
        if (packet.remaining() >= 2) packet.read_u16();
        break;
    case 0x59:  // file-name answer
        packet.read_hash();
        packet.read_string16();
        break;
    case 0x5C:  // queue rank
        packet.read_u32();
        break;
    case 0x4F:
    case 0x51:
    case 0x54:
        packet.read_hash();
        break;
    case 0x101:  // emule info
    case 0x102:
        packet.read_u8();
        packet.read_u8();
        tags.read(packet);
        break;
    case 0x140:  // compressed part
        packet.read_hash();
        packet.read_u32();
        packet.read_u32();
        break;
    case 0x1A1:
        packet.read_hash();
        packet.read_u64();
        packet.read_u32();
        break;
    case 0x1A2:
        packet.read_hash();
        packet.read_u64();
        packet.read_u64();
        break;
    case 0x1A3:
        packet.read_hash();
        for (int i = 0; i < 6; ++i) packet.read_u64();
        break;
    case 0x160:
        packet.read_u16();
        break;
    case 0x181:
    case 0x1F9:
        packet.read_hash();
        break;
    case 0x182:  // answer sources
        packet.read_hash();
        read_source_list(packet, version, sources);
        break;
    case 0x185:    // public key
    case 0x186: {  // signature
        const std::uint8_t length = packet.read_u8();
        packet.read_bytes(length);
        if (opcode == 0x86 && packet.remaining() == 1) packet.read_u8();
        break;
    }
    case 0x187:
        packet.read_u8();
        packet.read_u32();
        break;
    case 0x199:  // callback
        packet.read_u128();
        packet.read_hash();
        packet.read_u32();
        packet.read_u16();
        break;
    case 0x19B:  // aich request and answer
    case 0x19C:
        packet.read_hash();
        packet.read_u16();
        packet.read_aich_hash();
        break;
    case 0x19D:
        packet.read_hash();
        packet.read_aich_hash();
        break;
    case 0x1F8:
        packet.read_hash();
        packet.read_u32();
        packet.read_u16();
        break;
    case 0x1F6:
    case 0x1F7:
    case 0x1FA:
    case 0x1FB:
        packet.read_u32();
        packet.read_u16();
        packet.read_hash();
        packet.read_u32();
        break;
    default:
        break;
    }
    return packet.good();
}

// Reads a whole TCP packet: 5-byte header, then exactly size bytes.
inline peer_packet_result read_peer_packet(const std::uint8_t* data, std::size_t length) {
    emule_package header(data, length);
    const std::uint8_t protocol = header.read_u8();
    const std::uint32_t size = header.read_u32();
    if (header.failed() || size == 0 || size > max_peer_packet_size || header.remaining() != size ||
        (protocol != protocol_edonkey && protocol != protocol_emule && protocol != protocol_packed)) {
        return peer_packet_result::bad_header;
    }
    const std::uint8_t* body = data + tcp_header_size;
    const std::uint8_t opcode = body[0];
    const packet_size_rule* rule = find_peer_packet_size(protocol, opcode);
    if (rule == nullptr) return peer_packet_result::unknown_opcode;

    emule_package packet(body, size);
    if (protocol == protocol_packed) {
        if (!packet.unpack(body, size, 1)) return peer_packet_result::bad_packed;
    }
    packet.skip(1);
    if (!is_peer_packet_size_valid(protocol, opcode, packet.remaining())) return peer_packet_result::bad_size;
    return read_peer_body(packet, protocol, opcode) ? peer_packet_result::good : peer_packet_result::bad_body;
}
