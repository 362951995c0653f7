// emule_slab_pool: spare byte slabs of one size for the hashing of parts.
// A slab taken from the pool goes back to it when its last holder lets go
// (at most max_spare are kept, the rest freed); the pool lives as long as
// any of its slabs. Slabs may be let go on any thread (the pool locks);
// make the pool with std::make_shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class emule_slab_pool : public std::enable_shared_from_this<emule_slab_pool> {
public:
    using slab = std::shared_ptr<std::vector<std::uint8_t>>;

    emule_slab_pool(std::size_t slab_bytes, std::size_t max_spare);

    // A slab of slab_bytes (its bytes are those its last holder left).
    slab take();

private:
    void give_back(std::vector<std::uint8_t>* back);

    const std::size_t _slab_bytes;
    const std::size_t _max_spare;
    std::mutex _mutex;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> _spare;
};
