/*
 * Builds and frees a list as two allocations, a head and one zeroed block that holds the items and
 * any extra bytes.
 */
#include "com_class/record_list_memory.h"

#include <cstring>
#include <limits>

#include "platform/memory/hv.h"

record_list* allocate_record_list(std::uint32_t count, std::size_t item_size, std::size_t extra_bytes) {
    constexpr std::size_t max_size = std::numeric_limits<std::size_t>::max();
    // Dividing avoids the overflow that multiplying first would hide; the zero test guards the
    // division.
    if (item_size != 0 && count > max_size / item_size) return nullptr;
    const std::size_t items_size = static_cast<std::size_t>(count) * item_size;
    if (extra_bytes > max_size - items_size) return nullptr;
    // Three items of 40 bytes with 100 extra bytes make one block of 220, the extra part starting
    // at offset 120.
    const std::size_t block_size = items_size + extra_bytes;

    auto* list = static_cast<record_list*>(hv_gt(sizeof(record_list)));
    if (list == nullptr) return nullptr;
    list->count = count;
    list->items = nullptr;
    if (block_size != 0) {
        list->items = hv_gt(block_size);
        if (list->items == nullptr) {
            // The head is freed so that a failed call leaves nothing allocated.
            hv_gv(list);
            return nullptr;
        }
        std::memset(list->items, 0, block_size);
    }
    return list;
}

void free_record_list(record_list* list) {
    if (list == nullptr) return;
    if (list->items != nullptr) hv_gv(list->items);
    hv_gv(list);
}
