// The kernel's build number: the fourth field of the module's file version.
#pragma once

#include <cstdint>

inline constexpr std::uint16_t kernel_build_number = 62;
