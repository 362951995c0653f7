/*
 * Counts the open deliveries of each thread; with a plain flag, the end of a nested delivery would
 * unmark the outer one.
 */
#include "runtime/kernel_thread.h"

namespace {

thread_local unsigned t_delivery_depth = 0;

}  // namespace

kernel_delivery::kernel_delivery() { ++t_delivery_depth; }

kernel_delivery::~kernel_delivery() { --t_delivery_depth; }

bool is_kernel_thread() { return t_delivery_depth > 0; }
