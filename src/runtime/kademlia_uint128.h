// kademlia_uint128: a 16-byte identifier (Kad node and key ids, eD2k file
// hashes, user hashes). The first byte is the most significant. The 16
// bytes are followed by a byte that is always 0, so that they can be handed
// on as a terminated buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class kademlia_uint128 {
public:
    static constexpr std::size_t size = 16;

    // All zero.
    kademlia_uint128();
    // All zero, with the last byte set to `value`.
    explicit kademlia_uint128(std::uint8_t value);
    // A copy of the 16 bytes at `bytes`.
    explicit kademlia_uint128(const std::uint8_t* bytes);
    kademlia_uint128(const kademlia_uint128& other) = default;
    kademlia_uint128& operator=(const kademlia_uint128& other) = default;

    // Copies 16 bytes when `length` is at least 16; otherwise leaves the id
    // unchanged and returns false.
    bool assign(const void* bytes, std::size_t length);

    // Zero first, then the first 16 bytes of `bytes` when it has that many;
    // a shorter string leaves the id zero.
    void assign_string(std::string_view bytes);

    // Byte-wise comparison from the first byte (memcmp order).
    bool operator==(const kademlia_uint128& other) const;
    bool operator<(const kademlia_uint128& other) const;

    // The 16 bytes as a 16-byte string.
    std::string to_string() const;

    bool is_zero() const;

    // The 16 bytes, followed by the terminating 0.
    const std::uint8_t* data() const { return _data; }
    std::uint8_t* data() { return _data; }

private:
    std::uint8_t _data[size + 1];
};
