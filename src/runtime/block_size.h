// The fixed block sizes that files are cut along.
#pragma once

#include <cstdint>

// An eD2k part: the unit of MD4 verification and of the peers' part maps.
inline constexpr std::uint64_t emule_part_size = 9728000;

// An AICH block: the leaf unit of the AICH hash tree. A full part holds 52
// whole blocks and a shorter 53rd one.
inline constexpr std::uint64_t aich_block_size = 184320;

static_assert(emule_part_size / aich_block_size == 52);
static_assert(emule_part_size % aich_block_size == 143360);
