// Random values that peers can see (handshake key parts, markers, padding,
// challenges), from an operating-system-seeded generator. Nothing here
// touches the C library's rand().
#pragma once

#include <cstddef>
#include <cstdint>

void emule_random_bytes(void* out, std::size_t length);
std::uint8_t emule_random_u8();
std::uint32_t emule_random_u32();
