/*
 * Keeps one process-wide atomic count; the release in unlock pairs with the acquire in count.
 */
#include "platform/com/module_lock.h"

#include <atomic>

namespace module_lock {
namespace {
std::atomic<std::int32_t> g_count{0};
}

void lock() { g_count.fetch_add(1, std::memory_order_relaxed); }
void unlock() { g_count.fetch_sub(1, std::memory_order_acq_rel); }
std::int32_t count() { return g_count.load(std::memory_order_acquire); }

}  // namespace module_lock
