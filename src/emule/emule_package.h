// emule_package: one packet on an emule_stream, optionally owning the
// buffer it reads (the inflated body of a packed packet).
//
// TCP packets start with the protocol byte, a u32 size (the number of bytes
// after the size field: opcode and body) and the opcode. UDP packets and
// handshake bytes have no size field and are written into an empty packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "emule/emule_stream.h"

class emule_package : public emule_stream {
public:
    // A writable packet with no header.
    emule_package();
    // A writable packet that starts with the TCP header: protocol, size (0
    // until update_size), opcode.
    emule_package(std::uint8_t opcode, std::uint8_t protocol, std::uint32_t size = 0);
    // A packet that reads the received bytes where they lie.
    emule_package(const void* bytes, std::size_t length);

    // For a written TCP packet longer than four bytes, writes (length - 5)
    // into the size field; returns the packet's bytes, which the caller may
    // change in place (encryption). A packet over received bytes is left
    // alone and gives no bytes.
    std::span<std::uint8_t> update_size();

    // Inflates a packed packet: `bytes` holds `header_length` bytes to keep
    // (the opcode) followed by a zlib stream. On success the packet owns a
    // new buffer of the kept bytes followed by the inflated body and reads
    // it from its first byte. False, leaving the packet as it was, when the
    // stream does not inflate or its output would exceed
    // min(max(16 x packed length, 184320), max_unpacked_size) bytes.
    bool unpack(const void* bytes, std::size_t length, std::size_t header_length);

    // The inflated body's room for a packed body of `packed_length` bytes.
    static std::size_t unpack_limit(std::size_t packed_length);

private:
    std::vector<std::uint8_t> _owned;
};
