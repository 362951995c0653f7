// aich_hash: a 20-byte AICH hash (a SHA-1 value), followed by a byte that is
// always 0. All 20 bytes zero means unset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class aich_hash {
public:
    static constexpr std::size_t size = 20;

    // All zero (unset).
    aich_hash();
    aich_hash(const aich_hash& other) = default;
    aich_hash& operator=(const aich_hash& other) = default;

    // Copies 20 bytes when `length` is at least 20; otherwise leaves the
    // hash unchanged and returns false.
    bool assign(const void* bytes, std::size_t length);

    // The first 20 bytes of `bytes`; all zero when it is shorter.
    void assign_string(std::string_view bytes);

    bool operator==(const aich_hash& other) const;

    bool is_zero() const;

    // The 20 bytes as a 20-byte string.
    std::string to_string() const;

    // The 20 bytes, followed by the terminating 0.
    const std::uint8_t* data() const { return _data; }

private:
    std::uint8_t _data[size + 1];
};
