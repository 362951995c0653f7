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
// The digests are computed on the hash library's worker threads while the
// kernel goes on. The part's bytes arrive in slabs of slab_bytes (five AICH
// blocks) laid from the part's start: slabs the reader still holds from the
// writes (on_held_data), or pooled slabs the manager reads into. Each slab is
// queued, without a copy, for the MD4 and the block-id contexts (hash library
// background mode); the AICH blocks, each wholly inside one slab, are hashed
// in groups of as many as one SIMD pass takes (sha1_lanes), each group a call
// of a task queue. A slab is freed once the last of them has hashed it. Each
// part being hashed has a lane of its own, so the next part is read and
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
#include "emule/emule_data_manager/emule_slab_pool.h"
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
    bool takes_held_bytes() const override { return true; }
    void on_held_data(const range& job, std::uint64_t position, const emule_held_bytes& held) override;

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
    // The contexts that hash block-id blocks: one for each block of a part,
    // so a part's digests are all taken at its end.
    static constexpr std::size_t bcid_ring_size = 9728000 / 262144 + 2;

    // A block whose bytes are all queued in its ring context and whose
    // digest is not taken yet.
    struct pending_block {
        std::size_t slot;
        range block;
    };

    using slab = emule_slab_pool::slab;

    // An AICH block whose bytes are all in one slab, not yet handed to a
    // group.
    struct aich_block {
        range block;
        hash_shared_bytes bytes;
        const std::uint8_t* data;
    };

    // The contexts and the state of one part being hashed.
    struct lane {
        bool busy = false;
        range job;
        md4_context md4;
        // AICH blocks: those waiting for a group, then the digest of each
        // block of the part (by index from the part's start) once its
        // group's call has returned; posted counts the blocks handed over.
        std::vector<aich_block> aich_waiting;
        std::vector<std::array<std::uint8_t, sha1_digest_size>> aich_digests;
        std::size_t aich_posted = 0;
        std::uint64_t aich_cursor = 0;  // start of the first block not yet whole
        hash_task_queue aich_groups;
        std::array<sha1_context, bcid_ring_size> bcid_sha1;
        std::deque<pending_block> bcid_pending;
        // Leading pending blocks whose contexts are known to be hashed.
        mutable std::size_t bcid_idle = 0;
        // Block-id hashing of the job (decided at its first bytes).
        bool hash_bcids = false;
        std::vector<emule_bcid_entry> bcids;
        // Bytes [0, fill) of the slab lie at slab_start of the file; those
        // up to submitted are queued. own is the slab when the lane reads
        // into it (null for a held slab).
        hash_shared_bytes bytes;
        slab own;
        std::uint64_t slab_start = 0;
        std::size_t fill = 0;
        std::size_t submitted = 0;
    };

    // The lane of the job; at its first bytes a free lane becomes its own.
    lane* lane_for(const range& job, std::uint64_t position);
    lane* find_lane(const range& job) const;
    void start_lane(lane& l, const range& job);
    // Gives the lane a new empty slab of its own for the window that begins
    // at position, after queueing what the old one holds.
    void new_slab(lane& l, std::uint64_t position);
    // Copies bytes into the lane's slabs, window by window.
    void copy_in(lane& l, std::uint64_t position, const std::uint8_t* data, std::uint64_t length);
    // Queues the slab's bytes not yet queued.
    void submit(lane& l);
    // Collects the AICH blocks that the slab's bytes up to its fill complete,
    // and hands full groups (all of them at the end of the job) to the
    // workers.
    void collect_aich_blocks(lane& l);
    void post_aich_group(lane& l);
    void hash_bcid_blocks(lane& l, std::uint64_t position, const hash_shared_bytes& bytes, std::size_t offset,
                          std::uint64_t length);
    // Sets the AICH leaves of the lane's hashed blocks (waiting for the
    // workers when they still hash some).
    void take_aich_digests(lane& l);
    // Take the digests of the oldest pending blocks until none is left in
    // the slot (none at all when the slot is the ring size).
    void take_bcid_digests(lane& l, std::size_t slot);
    // Queues the lane's bytes and takes its AICH digests; the lane is free.
    void release(lane& l);

    emule_data_event_publisher* _event_publisher_ptr;
    emule_cfg_info* _cfg_info_ptr;
    emule_cfg_info_manager* _cfg_info_manager_ptr;
    emule_hash_calc_manager* _hash_calc_manager_ptr;
    std::shared_ptr<emule_slab_pool> _slab_pool;
    std::array<std::unique_ptr<lane>, lane_count> _lanes;
    std::deque<range> _jobs;
    std::uint64_t _bcid_block_size;
};
