// emule_part_check: hashes a written part in one pass, as a job of the hash
// calculation manager: the MD4 of the part, the SHA-1 of each of its AICH
// blocks (184320 bytes counted from the part's start, the last shorter) and,
// while some block id is missing, the SHA-1 of each block-id block that lies
// wholly inside the part.
//
// The AICH leaves are set as their digests are taken (at the latest when the
// job ends or fails), whatever the MD4 says. A part whose MD4 equals its part
// hash (the file hash for a download smaller than one part) is verified and
// its block ids are kept; one that differs is corrupt. A part whose hash is
// not known yet fails with data error 40001 and stays written and
// unverified.
//
// The digests are computed in the hash library's background mode: the hash
// calculation manager reads the part straight into pooled slabs of
// slab_bytes, and each full slab is queued, without a copy, for the MD4, the
// AICH and the block-id contexts and hashed by the library's worker threads
// while the kernel goes on. A slab goes back to the pool once the last
// context has hashed it. Each part being hashed has a lane of contexts of
// its own (one context per block of a part), so the next part is read and
// hashed while an earlier one's last bytes still are; the digests of a part
// are taken when its job ends, in the order of the jobs.
//
// Kernel thread only.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "emule/emule_data_manager/emule_cfg_info.h"
#include "emule/emule_data_manager/emule_hash_calc_manager.h"
#include "platform/hash/hash.h"
#include "runtime/range.h"

class emule_cfg_info_manager;
class emule_data_event_publisher;

class emule_part_check : public emule_hash_object {
public:
    // The length of an AICH block.
    static constexpr std::uint64_t aich_block_size = 184320;

    // None is owned; all must outlive the check (the configuration-file
    // manager may be null: nothing is saved then).
    emule_part_check(emule_data_event_publisher* publisher, emule_cfg_info* cfg_info,
                     emule_cfg_info_manager* cfg_info_manager, emule_hash_calc_manager* hash_calc_manager);
    // Takes the digests of the AICH blocks hashed so far.
    ~emule_part_check() override;

    emule_part_check(const emule_part_check&) = delete;
    emule_part_check& operator=(const emule_part_check&) = delete;

    // Queues a check of the part (a part already queued is not queued again).
    void add_job(const range& part);
    bool is_queued(const range& part) const;
    std::size_t job_count() const { return _jobs.size(); }

    // emule_hash_object
    void on_data(const range& job, std::uint64_t position, const std::uint8_t* data, std::uint32_t length) override;
    void on_job_done(const range& job) override;
    void on_job_failed(const range& job) override;
    // What the job's contexts still hash on the hash library's workers.
    std::uint64_t queued_bytes(const range& job) const override;
    // The free end of the job's slab.
    std::uint8_t* step_buffer(const range& job, std::uint64_t position, std::uint32_t length) override;
    std::size_t max_jobs_in_flight() const override { return lane_count; }

    // The parts hashed at once, and the bytes handed to the contexts at once:
    // five AICH blocks, so no block crosses the edge of a slab.
    static constexpr std::size_t lane_count = 3;
    static constexpr std::size_t slab_bytes = 5 * aich_block_size;
    // The slab-sized window of the part that holds position: slabs begin at
    // the part's start and every slab_bytes after it, the last shorter.
    static range slab_window(const range& part, std::uint64_t position) {
        const std::uint64_t start = part.start + (position - part.start) / slab_bytes * slab_bytes;
        return range(start, std::min<std::uint64_t>(slab_bytes, part.end() - start));
    }

    // Results.
    virtual void on_part_ok(const range& part);
    virtual void on_part_corrupt(const range& part);
    virtual void on_part_error(const range& part, std::uint32_t code);

private:
    // The contexts that hash AICH blocks, and block-id blocks: one for each
    // block of a part, so a part's digests are all taken at its end.
    static constexpr std::size_t aich_ring_size = (9728000 + aich_block_size - 1) / aich_block_size;
    static constexpr std::size_t bcid_ring_size = 9728000 / 262144 + 2;

    // A block whose bytes are all queued in its ring context and whose
    // digest is not taken yet.
    struct pending_block {
        std::size_t slot;
        range block;
    };

    class slab_pool;
    using slab = std::shared_ptr<std::vector<std::uint8_t>>;

    // The contexts and the state of one part being hashed.
    struct lane {
        bool busy = false;
        range job;
        md4_context md4;
        std::array<sha1_context, aich_ring_size> aich_sha1;
        std::array<sha1_context, bcid_ring_size> bcid_sha1;
        std::deque<pending_block> aich_pending;
        std::deque<pending_block> bcid_pending;
        // Leading pending blocks whose contexts are known to be hashed.
        mutable std::size_t aich_idle = 0;
        mutable std::size_t bcid_idle = 0;
        // Block-id hashing of the job (decided at its first bytes).
        bool hash_bcids = false;
        std::vector<emule_bcid_entry> bcids;
        // Bytes [0, fill) of the slab lie at slab_start of the file; those
        // up to submitted are queued in the contexts.
        slab bytes;
        std::uint64_t slab_start = 0;
        std::size_t fill = 0;
        std::size_t submitted = 0;
    };

    // The lane of the job; at its first bytes a free lane becomes its own.
    lane* lane_for(const range& job, std::uint64_t position);
    lane* find_lane(const range& job) const;
    void start_lane(lane& l, const range& job);
    // Gives the lane a new empty slab for bytes from position on, after
    // queueing what the old one holds.
    void new_slab(lane& l, std::uint64_t position);
    // Queues the slab's bytes not yet queued in the lane's contexts.
    void submit(lane& l);
    // Queue `length` bytes of `bytes` from `offset`, which lie at `position`
    // of the file, in the lane's ring contexts.
    void hash_aich_blocks(lane& l, std::uint64_t position, const hash_shared_bytes& bytes, std::size_t offset,
                          std::uint64_t length);
    void hash_bcid_blocks(lane& l, std::uint64_t position, const hash_shared_bytes& bytes, std::size_t offset,
                          std::uint64_t length);
    // Take the digests of the oldest pending blocks until none is left in
    // the slot (none at all when the slot is the ring size).
    void take_aich_digests(lane& l, std::size_t slot);
    void take_bcid_digests(lane& l, std::size_t slot);
    // Queues the lane's bytes and takes its AICH digests; the lane is free.
    void release(lane& l);

    emule_data_event_publisher* _event_publisher_ptr;
    emule_cfg_info* _cfg_info_ptr;
    emule_cfg_info_manager* _cfg_info_manager_ptr;
    emule_hash_calc_manager* _hash_calc_manager_ptr;
    std::shared_ptr<slab_pool> _slab_pool;
    std::array<std::unique_ptr<lane>, lane_count> _lanes;
    std::deque<range> _jobs;
    std::uint64_t _bcid_block_size;
};
