// emule_part_recovery: what the verification manager needs of an object
// that repairs corrupt parts (AICH block recovery, ICH). The verification
// manager owns one of each kind when they exist, asks them which parts they
// hold, hands them the bytes that resources deliver again for those parts,
// and counts what they have received.
//
// Kernel thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/range.h"
#include "runtime/range_queue.h"

// Repair of corrupt parts. The bytes that resources deliver again for the
// blocks of a corrupt part, and ICH's copies of parts read back from disk,
// are held in memory until they are proven: at most this many bytes of lent
// pieces per download (a corrupt part's disk copy and one resource's copy
// of each of its 53 blocks fit four times over). Past it the oldest
// incomplete block of the resource that holds the fewest bytes goes first.
inline constexpr std::uint64_t max_correction_bytes_per_task = std::uint64_t{48} << 20;
// AICH recovery data of one part names at most the siblings on its path
// from the root (one per level, at most 22 levels) and its 53 blocks.
inline constexpr std::size_t max_aich_recovery_entries = 22 + 53;

// What the repair objects report back to the verification manager, which
// turns each result into range sets, tree leaves and events.
class emule_recovery_results {
public:
    virtual ~emule_recovery_results() = default;

    // AICH: blocks of a part whose hashes on disk match the recovery data.
    virtual void on_aich_blocks_good(const std::vector<range>& blocks) = 0;
    // AICH: blocks repaired, each with its 20-byte SHA-1.
    virtual void on_aich_blocks_repaired(const std::vector<range>& blocks, const std::vector<std::string>& hashes) = 0;
    // ICH: the part was repaired by resource_id's bytes; the blocks it
    // touched with their new 20-byte SHA-1.
    virtual void on_ich_part_repaired(const range& part, const std::string& resource_id,
                                      const std::vector<std::pair<range, std::string>>& block_hashes) = 0;
};

// The memory that one download's correction buffers hold, against
// max_correction_bytes_per_task; both repair objects count into it.
struct emule_correction_budget {
    std::uint64_t held = 0;
    std::uint64_t limit = 0;
    // The most that was held at once.
    std::uint64_t peak = 0;
    void note(std::uint64_t before, std::uint64_t after) {
        held = held - before + after;
        if (held > peak) peak = held;
    }
    bool over() const { return limit != 0 && held > limit; }
};

class emule_part_recovery {
public:
    virtual ~emule_part_recovery() = default;

    // The part is under this recovery.
    virtual bool has_part(const range& part) const = 0;
    // At least one part is under this recovery.
    virtual bool has_parts() const = 0;
    // ICH: takes the part (it is downloaded again and compared).
    virtual void start(const range& part) { (void)part; }
    // AICH: takes the part with a peer's recovery data for it.
    virtual void apply(const range& part, const std::uint8_t* data, std::uint32_t length) {
        (void)part;
        (void)data;
        (void)length;
    }
    // Bytes at data_range (inside part) delivered again by resource_id; data
    // is null for a delivery that carries no bytes.
    virtual void feed(const range& part, const range& data_range, const std::uint8_t* data,
                      const std::string& resource_id) = 0;
    // A host read of r completed (ICH reads the part back from disk).
    virtual void on_read_done(const range& r) { (void)r; }
    // The bytes of the held parts that are being received again.
    virtual range_queue get_recovering_ranges() const = 0;
    // The bytes already received again.
    virtual std::uint64_t get_repair_bytes() const = 0;
    // For the held parts inside r: the ranges each resource delivered again.
    virtual void get_part_resources(const range& r, std::map<std::string, range_queue>& out) const = 0;
};
