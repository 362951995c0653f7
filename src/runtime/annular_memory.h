// A fixed ring buffer with a small scratch area, for staging handshake bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// The ring holds at most ring_size - 1 bytes: equal offsets mean empty.
// peek hands out at most scratch_size bytes, the most it can make contiguous
// when they wrap.
template <std::size_t ring_size, std::size_t scratch_size>
class annular_memory {
    static_assert(ring_size > 1 && scratch_size > 0);

public:
    annular_memory() : _buffer_ptr(new std::uint8_t[ring_size]) {}
    virtual ~annular_memory() = default;

    annular_memory(const annular_memory&) = delete;
    annular_memory& operator=(const annular_memory&) = delete;

    std::size_t get_data_size() const { return _write >= _read ? _write - _read : _write + ring_size - _read; }

    // Copies the bytes in; false (nothing copied) unless they fit.
    bool append(const void* data, std::size_t length) {
        if (length >= ring_size - get_data_size()) return false;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        const std::size_t first = std::min(length, ring_size - _write);
        if (first != 0) std::memcpy(_buffer_ptr.get() + _write, bytes, first);
        if (length > first) std::memcpy(_buffer_ptr.get(), bytes + first, length - first);
        _write = (_write + length) % ring_size;
        return true;
    }

    // Drops length bytes from the front; false when fewer are held.
    bool consume(std::size_t length) {
        if (length > get_data_size()) return false;
        _read = (_read + length) % ring_size;
        return true;
    }

    // The first n bytes, without taking them: a pointer into the ring when
    // they lie in one piece, else into the scratch area holding a copy. Null
    // when fewer than n bytes are held or n is more than scratch_size.
    const std::uint8_t* peek(std::size_t n) {
        if (n > get_data_size() || n > scratch_size) return nullptr;
        if (n <= ring_size - _read) return _buffer_ptr.get() + _read;
        copy_out(_scratch, n);
        return _scratch;
    }

    // Takes n bytes into destination; when fewer are held, clears the ok
    // flag and returns false.
    bool read(void* destination, std::size_t n) {
        if (n > get_data_size()) {
            _ok = false;
            return false;
        }
        copy_out(static_cast<std::uint8_t*>(destination), n);
        _read = (_read + n) % ring_size;
        return true;
    }

    // append, remembering its result in the ok flag.
    bool write(const void* data, std::size_t length) {
        _ok = append(data, length);
        return _ok;
    }

    bool ok() const { return _ok; }

private:
    void copy_out(std::uint8_t* destination, std::size_t n) const {
        const std::size_t first = std::min(n, ring_size - _read);
        if (first != 0) std::memcpy(destination, _buffer_ptr.get() + _read, first);
        if (n > first) std::memcpy(destination + first, _buffer_ptr.get(), n - first);
    }

    std::unique_ptr<std::uint8_t[]> _buffer_ptr;
    std::size_t _read = 0;
    std::size_t _write = 0;
    std::uint8_t _scratch[scratch_size] = {};
    bool _ok = true;
};
