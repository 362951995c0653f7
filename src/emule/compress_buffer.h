// compress_buffer: the compressed bytes of one block while its packets
// arrive, until the block is whole and can be inflated. One per peer
// connection; the block's size is announced in each of its packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class compress_buffer {
public:
    // Frees the old bytes and makes room for exactly `capacity` bytes.
    void allocate(std::size_t capacity);
    // Appends `length` bytes; false (nothing appended) when there is no room
    // for all of them.
    bool append(const std::uint8_t* bytes, std::size_t length);
    // Every byte of a non-empty block has arrived.
    bool is_full() const { return _capacity != 0 && _fill == _capacity; }
    // Frees the bytes; capacity and fill 0.
    void clear();

    std::size_t capacity() const { return _capacity; }
    std::size_t size() const { return _fill; }
    const std::uint8_t* data() const { return _bytes.data(); }

private:
    std::vector<std::uint8_t> _bytes;
    std::size_t _capacity = 0;
    std::size_t _fill = 0;
};
