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
// The digests are computed in the hash library's background mode: the bytes
// of a step are copied once, and that one copy is queued for the MD4, the
// AICH and the block-id contexts and hashed by the library's worker threads
// while the kernel goes on. A block's digest is taken when its context comes round again in a
// small ring of contexts, or when the job ends, so the kernel rarely waits.
//
// Kernel thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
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
    // What its contexts still hash on the hash library's workers.
    std::uint64_t queued_bytes() const override;

    // Results.
    virtual void on_part_ok(const range& part);
    virtual void on_part_corrupt(const range& part);
    virtual void on_part_error(const range& part, std::uint32_t code);

private:
    // The contexts that hash AICH blocks, and block-id blocks, in turn.
    static constexpr std::size_t aich_ring_size = 8;
    static constexpr std::size_t bcid_ring_size = 4;

    // A block whose bytes are all queued in its ring context and whose
    // digest is not taken yet.
    struct pending_block {
        std::size_t slot;
        range block;
    };

    // Queue `length` bytes of `bytes` (from its start), which lie at
    // `position` of the file, in the ring contexts.
    void hash_aich_blocks(const range& job, std::uint64_t position, const hash_shared_bytes& bytes,
                          std::uint64_t length);
    void hash_bcid_blocks(const range& job, std::uint64_t position, const hash_shared_bytes& bytes,
                          std::uint64_t length);
    // Take the digests of the oldest pending blocks until none is left in
    // the slot (none at all when the slot is the ring size).
    void take_aich_digests(std::size_t slot);
    void take_bcid_digests(std::size_t slot);

    emule_data_event_publisher* _event_publisher_ptr;
    emule_cfg_info* _cfg_info_ptr;
    emule_cfg_info_manager* _cfg_info_manager_ptr;
    emule_hash_calc_manager* _hash_calc_manager_ptr;
    std::array<sha1_context, aich_ring_size> _aich_sha1;
    std::array<sha1_context, bcid_ring_size> _bcid_sha1;
    md4_context _md4;
    std::deque<pending_block> _aich_pending;
    std::deque<pending_block> _bcid_pending;
    std::deque<range> _jobs;
    std::uint64_t _bcid_block_size;
    // Block-id hashing of the running job (decided at its first bytes).
    bool _hash_bcids = false;
    std::vector<emule_bcid_entry> _bcids;
};
