/*
 * Thin wrappers over malloc in which a zero-size request still asks for one byte.
 */
#include "platform/memory/hv.h"

#include <malloc.h>

#include <cstdlib>

void* hv_gt(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void hv_gv(void* block) { std::free(block); }

std::size_t hv_ms(void* block) { return block == nullptr ? 0 : malloc_usable_size(block); }
