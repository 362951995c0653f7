/*
 * Stores, compares and returns the hash as raw bytes, with no text encoding in either direction.
 */
#include "runtime/aich_hash.h"

#include <cstring>

// Clears all 21 bytes; the assigning methods write only the first 20, which keeps the last one 0.
aich_hash::aich_hash() { std::memset(_data, 0, sizeof _data); }

bool aich_hash::assign(const void* bytes, std::size_t length) {
    if (bytes == nullptr || length < size) return false;
    std::memcpy(_data, bytes, size);
    return true;
}

void aich_hash::assign_string(std::string_view bytes) {
    std::memset(_data, 0, size);
    if (bytes.size() >= size) std::memcpy(_data, bytes.data(), size);
}

bool aich_hash::operator==(const aich_hash& other) const { return std::memcmp(_data, other._data, size) == 0; }

bool aich_hash::is_zero() const {
    for (std::size_t i = 0; i < size; ++i) {
        if (_data[i] != 0) return false;
    }
    return true;
}

std::string aich_hash::to_string() const { return std::string(reinterpret_cast<const char*>(_data), size); }
