/*
 * Holds a 16-byte id in a 17-byte array whose last byte stays 0. The writers here touch the first
 * 16 bytes, apart from the constructors, which also set that extra byte.
 */
#include "runtime/kademlia_uint128.h"

#include <cstring>

kademlia_uint128::kademlia_uint128() { std::memset(_data, 0, sizeof _data); }

kademlia_uint128::kademlia_uint128(std::uint8_t value) : kademlia_uint128() { _data[size - 1] = value; }

kademlia_uint128::kademlia_uint128(const std::uint8_t* bytes) {
    std::memcpy(_data, bytes, size);
    // This constructor does not go through the zeroing one, so it must write the terminator
    // itself.
    _data[size] = 0;
}

bool kademlia_uint128::assign(const void* bytes, std::size_t length) {
    if (bytes == nullptr || length < size) return false;
    // Longer input is cut to its first 16 bytes.
    std::memcpy(_data, bytes, size);
    return true;
}

void kademlia_uint128::assign_string(std::string_view bytes) {
    std::memset(_data, 0, size);
    if (bytes.size() >= size) std::memcpy(_data, bytes.data(), size);
}

bool kademlia_uint128::operator==(const kademlia_uint128& other) const {
    return std::memcmp(_data, other._data, size) == 0;
}

bool kademlia_uint128::operator<(const kademlia_uint128& other) const {
    // memcmp compares unsigned bytes, so with the most significant byte first this is also numeric
    // order.
    return std::memcmp(_data, other._data, size) < 0;
}

// The explicit length keeps zero bytes inside the id from ending the string early.
std::string kademlia_uint128::to_string() const { return std::string(reinterpret_cast<const char*>(_data), size); }

bool kademlia_uint128::is_zero() const {
    for (std::size_t i = 0; i < size; ++i) {
        if (_data[i] != 0) return false;
    }
    return true;
}
