/*
 * Lends slabs through shared pointers whose deleter hands the bytes back to the pool instead of
 * freeing them.
 */
#include "emule/emule_data_manager/emule_slab_pool.h"

emule_slab_pool::emule_slab_pool(std::size_t slab_bytes, std::size_t max_spare)
    : _slab_bytes(slab_bytes), _max_spare(max_spare) {}

emule_slab_pool::slab emule_slab_pool::take() {
    std::unique_ptr<std::vector<std::uint8_t>> bytes;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_spare.empty()) {
            bytes = std::move(_spare.back());
            _spare.pop_back();
        }
    }
    // Allocates outside the lock, so other threads are not held up.
    if (!bytes) bytes = std::make_unique<std::vector<std::uint8_t>>(_slab_bytes);
    std::shared_ptr<emule_slab_pool> self = shared_from_this();
    return {bytes.release(), [self](std::vector<std::uint8_t>* back) { self->give_back(back); }};
}

void emule_slab_pool::give_back(std::vector<std::uint8_t>* back) {
    // Declared before the lock, so a slab beyond the limit is freed after the mutex is released.
    std::unique_ptr<std::vector<std::uint8_t>> bytes(back);
    std::lock_guard<std::mutex> lock(_mutex);
    if (_spare.size() < _max_spare) _spare.push_back(std::move(bytes));
}
