// emule_slab_pool: buffers of one size for bytes that hash workers read,
// kept for reuse. A slab taken from the pool goes back to it when its last
// holder lets go (on any thread, often a hash worker), up to max_spare of
// them: a download's parts come one after another, and a kept slab has its
// pages already. The pool lives as long as any of its slabs does, so make
// it with std::make_shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class emule_slab_pool : public std::enable_shared_from_this<emule_slab_pool> {
public:
    using slab = std::shared_ptr<std::vector<std::uint8_t>>;

    explicit emule_slab_pool(std::size_t slab_bytes, std::size_t max_spare = 8)
        : _slab_bytes(slab_bytes), _max_spare(max_spare) {}

    std::size_t slab_bytes() const { return _slab_bytes; }

    // A slab of slab_bytes bytes (their values are left from earlier use).
    slab take() {
        std::unique_ptr<std::vector<std::uint8_t>> bytes;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (!_spare.empty()) {
                bytes = std::move(_spare.back());
                _spare.pop_back();
            }
        }
        if (!bytes) bytes = std::make_unique<std::vector<std::uint8_t>>(_slab_bytes);
        std::shared_ptr<emule_slab_pool> self = shared_from_this();
        return slab(bytes.release(), [self](std::vector<std::uint8_t>* back) { self->give_back(back); });
    }

private:
    void give_back(std::vector<std::uint8_t>* back) {
        std::unique_ptr<std::vector<std::uint8_t>> bytes(back);
        std::lock_guard<std::mutex> lock(_mutex);
        if (_spare.size() < _max_spare) _spare.push_back(std::move(bytes));
    }

    const std::size_t _slab_bytes;
    const std::size_t _max_spare;
    std::mutex _mutex;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> _spare;
};
