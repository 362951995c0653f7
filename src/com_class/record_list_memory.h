// The record lists that the host API object hands to the host: a head and
// one items block, both from the kernel's allocator, freed only by the
// kernel (FreeRecordList, FreeRecordList2, FreeSharedFiles).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host_api/task_records.h"

// A new list of `count` zeroed items of `item_size` bytes, followed by
// `extra_bytes` zeroed bytes in the same block (the paths of a shared-file
// list). The items block is null when it would be empty. Null when the
// sizes overflow or memory runs out.
record_list* allocate_record_list(std::uint32_t count, std::size_t item_size, std::size_t extra_bytes = 0);

// Frees the items block, then the head. Null does nothing.
void free_record_list(record_list* list);
