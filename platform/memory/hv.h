// The memory-pool functions the kernel allocates through: allocate, free and
// the usable size of a block. Here they forward to the C allocator; the
// module does not replace the global operator new/delete, because a shared
// object that interposes them would mix allocators with its host.
#pragma once

#include <cstddef>

void* hv_gt(std::size_t size);
void hv_gv(void* block);
std::size_t hv_ms(void* block);
