// The content id and the block ids of a download, and emule_id_calculator,
// which computes them (with the AICH block hashes that verified blocks
// lack) as hash jobs, and keeps the content id consistent when the sampled
// data change.
//
// Content id: the SHA-1 of three samples of the file taken in ascending
// order as one stream: [0, 20480), [s/3, s/3 + 20480) and [s - 20480, s),
// merged where they touch or overlap; a file below 61440 bytes is one sample
// of the whole file, and a file of 0 bytes has none.
//
// Block ids: one SHA-1 per block; the block size grows with the file size
// (get_bcid_block_size), the last block is shorter.
#pragma once

#include <cstdint>
#include <deque>

#include "emule/emule_data_manager/emule_data_manager_inner_event.h"
#include "emule/emule_data_manager/emule_hash_calc_manager.h"
#include "emule/emule_data_manager/emule_slab_pool.h"
#include "platform/hash/hash.h"
#include "runtime/range.h"
#include "runtime/range_queue.h"

class emule_cfg_info;
class emule_cfg_info_manager;
class emule_data_event_publisher;

// The length of one content-id sample.
inline constexpr std::uint64_t cid_sample_size = 20480;

// The content-id samples of a file of file_size bytes (out is replaced).
void get_cid_sample_ranges(std::uint64_t file_size, range_queue& out);

// The block-id block size: 2 MiB from 4 GiB on; up to 128 MiB, 256 KiB (or
// the size itself below that); up to 256 MiB, 512 KiB; up to 512 MiB,
// 1 MiB; 2 MiB above.
std::uint64_t get_bcid_block_size(std::uint64_t file_size);

class emule_id_calculator : public emule_hash_object {
public:
    // The slabs the manager reads into.
    static constexpr std::size_t slab_bytes = std::size_t{1} << 20;

    // Job kinds.
    static constexpr std::uint8_t job_bcid = 0;
    static constexpr std::uint8_t job_cid_sample = 1;
    static constexpr std::uint8_t job_aich_block = 2;

    // None of the four is owned; all must outlive the calculator.
    emule_id_calculator(emule_data_event_publisher* publisher, emule_cfg_info* cfg_info,
                        emule_cfg_info_manager* cfg_info_manager, emule_hash_calc_manager* hash_calc_manager);
    ~emule_id_calculator() override = default;

    emule_id_calculator(const emule_id_calculator&) = delete;
    emule_id_calculator& operator=(const emule_id_calculator&) = delete;

    // emule_hash_object
    void on_data(const range& job, std::uint64_t position, const std::uint8_t* data, std::uint32_t length) override;
    void on_job_done(const range& job) override;
    void on_job_failed(const range& job) override;
    // The SHA-1 runs on the hash library's workers over views of pooled
    // slabs that the manager reads into.
    std::uint64_t queued_bytes(const range& job) const override;
    std::uint8_t* step_buffer(const range& job, std::uint64_t position, std::uint32_t length) override;
    // The reader hands it the held bytes of block-id blocks across part
    // edges, which the part checks leave for it.
    bool takes_held_bytes() const override { return true; }
    void on_held_data(const range& job, std::uint64_t position, const emule_held_bytes& held) override;

    // Inner events, passed on by the verification manager.
    virtual void note_written(const range& r) { queue_cid_jobs(r); }
    virtual void note_verified(const range& r, bool repaired);
    virtual void note_repaired(const range& r) { queue_cid_jobs(r); }
    virtual void note_corrupt(const range& r);

    // A content id exists, the AICH-hashed ranges are the whole file and
    // every block has its id.
    bool all_ids_computed() const;

    // Queues a content-id pass (one job per sample) unless the content id is
    // proven already, r (when not empty) misses the samples, a corrupt range
    // touches them, or they are not all written. An empty r asks
    // unconditionally.
    void queue_cid_jobs(const range& r);
    // While some block id is missing: r widened to whole blocks; each block
    // without an id that lies wholly in the verified ranges gets a job.
    void queue_bcid_jobs(const range& r);
    // A job for one AICH block.
    void queue_aich_job(const range& block);
    // out := the ranges of all blocks that have an id.
    void get_bcid_covered(range_queue& out) const;

    bool is_cid_verified() const { return _cid_verified; }
    std::size_t job_count() const { return _jobs.size(); }

private:
    struct job {
        range r;
        std::uint8_t kind;
    };

    void add_job(const range& r, std::uint8_t kind);
    bool samples_verified() const;

    emule_data_event_publisher* _publisher;
    emule_cfg_info* _cfg_info;
    emule_cfg_info_manager* _cfg_info_manager;
    emule_hash_calc_manager* _hash_calc_manager;
    std::uint64_t _bcid_block_size;
    std::deque<job> _jobs;
    sha1_context _sha1;
    // Bytes [0, _slab_fill) of the slab are handed to the SHA-1.
    std::shared_ptr<emule_slab_pool> _slab_pool;
    emule_slab_pool::slab _slab;
    std::size_t _slab_fill = 0;
    bool _cid_verified = false;
    // A sample of the running content-id pass could not be read: its
    // remaining samples are not hashed and no content id comes of it.
    bool _cid_pass_broken = false;
};
