/*
 * Gathers bytes in arrival order into storage that allocate sizes up front and append never grows.
 */
#include "emule/compress_buffer.h"

#include <cstring>

void compress_buffer::allocate(std::size_t capacity) {
    std::vector<std::uint8_t>(capacity).swap(_bytes);
    _capacity = capacity;
    _fill = 0;
}

bool compress_buffer::append(const std::uint8_t* bytes, std::size_t length) {
    // _fill never exceeds _capacity, so the subtraction cannot wrap: capacity 10 with fill 8
    // refuses length 3.
    if (_capacity == 0 || length > _capacity - _fill) return false;
    if (length != 0) std::memcpy(_bytes.data() + _fill, bytes, length);
    _fill += length;
    return true;
}

void compress_buffer::clear() {
    // Swapping with an empty temporary releases the storage, which vector's own clear() would
    // keep.
    std::vector<std::uint8_t>().swap(_bytes);
    _capacity = 0;
    _fill = 0;
}
