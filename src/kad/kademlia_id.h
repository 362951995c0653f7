// Id arithmetic of the Kad routing tree over kademlia_uint128 (16 bytes,
// most significant first). Bit k of an id is bit (7 - k % 8) of byte k / 8,
// so bit 0 is the most significant bit.
#pragma once

#include <cstdint>

#include "runtime/kademlia_uint128.h"

// XOR distance: the byte-wise exclusive or of two ids.
kademlia_uint128 kademlia_get_distance(const kademlia_uint128& a, const kademlia_uint128& b);

// Bit `k` (0 the most significant, up to 127) of `id`: 0 or 1.
unsigned kademlia_get_bit(const kademlia_uint128& id, unsigned k);

// `id` with bit `k` inverted.
kademlia_uint128 kademlia_flip_bit(const kademlia_uint128& id, unsigned k);

// `id` shifted left by `bits`; bits shifted out at the top are lost.
kademlia_uint128 kademlia_shift_left(const kademlia_uint128& id, unsigned bits);

// a + b modulo 2^128.
kademlia_uint128 kademlia_add(const kademlia_uint128& a, const kademlia_uint128& b);
