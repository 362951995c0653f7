/*
 * Implements bit and byte arithmetic on 128-bit ids held as 16 bytes, most significant first. Each
 * function works on copies and returns a new value, leaving its arguments unchanged.
 */
#include "kad/kademlia_id.h"

kademlia_uint128 kademlia_get_distance(const kademlia_uint128& a, const kademlia_uint128& b) {
    kademlia_uint128 out;
    for (std::size_t i = 0; i < kademlia_uint128::size; ++i) out.data()[i] = a.data()[i] ^ b.data()[i];
    return out;
}

// Bit 10, for example, is in byte 1 and is shifted down by 5. An index of 128 or more gives 0
// instead of reading past the id.
unsigned kademlia_get_bit(const kademlia_uint128& id, unsigned k) {
    if (k >= 128) return 0;
    return (id.data()[k / 8] >> (7 - k % 8)) & 1u;
}

kademlia_uint128 kademlia_flip_bit(const kademlia_uint128& id, unsigned k) {
    kademlia_uint128 out = id;
    if (k < 128) out.data()[k / 8] ^= static_cast<std::uint8_t>(1u << (7 - k % 8));
    return out;
}

kademlia_uint128 kademlia_shift_left(const kademlia_uint128& id, unsigned bits) {
    kademlia_uint128 out;
    if (bits >= 128) return out;
    const unsigned bytes = bits / 8;
    const unsigned rest = bits % 8;
    for (unsigned i = 0; i + bytes < kademlia_uint128::size; ++i) {
        unsigned value = static_cast<unsigned>(id.data()[i + bytes]) << rest;
        // Fills the low bits from the next byte: a shift by 12 makes output byte 0 from the low
        // half of byte 1 and the high half of byte 2.
        if (rest != 0 && i + bytes + 1 < kademlia_uint128::size) value |= id.data()[i + bytes + 1] >> (8 - rest);
        out.data()[i] = static_cast<std::uint8_t>(value);
    }
    return out;
}

kademlia_uint128 kademlia_add(const kademlia_uint128& a, const kademlia_uint128& b) {
    kademlia_uint128 out;
    unsigned carry = 0;
    // Runs from the last byte to the first so that carries move upwards: 0xFF + 0x01 leaves 0x00
    // and carries 1. A carry out of byte 0 is dropped.
    for (std::size_t i = kademlia_uint128::size; i-- > 0;) {
        const unsigned sum = static_cast<unsigned>(a.data()[i]) + b.data()[i] + carry;
        out.data()[i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    return out;
}
