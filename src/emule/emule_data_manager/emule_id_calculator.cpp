/*
 * Queues SHA-1 jobs for the content id, the block ids and AICH blocks, hashes the bytes the job
 * manager delivers and stores the finished digests in the download's cfg info. Every queueing path
 * ends in add_job, which records the job both here and at the manager; the manager then calls
 * step_buffer, on_data or on_held_data, and at last on_job_done or on_job_failed. All jobs share
 * one SHA-1 context, so they must run one at a time in the order queued. Callbacks recognise their
 * job by comparing its range with the front of _jobs, and bytes for another range are ignored.
 */
#include "emule/emule_data_manager/emule_id_calculator.h"

#include <algorithm>

#include "emule/emule_data_manager/emule_cfg_info.h"
#include "emule/emule_data_manager/emule_cfg_info_manager.h"
#include "emule/emule_data_manager/emule_data_event_publisher.h"
#include "platform/assertion.h"

void get_cid_sample_ranges(std::uint64_t file_size, range_queue& out) {
    out.clear();
    if (file_size == 0) return;
    // From 61440 bytes on the samples may touch but cannot overlap. At 61441 bytes they are [0,
    // 20480), [20480, 40960) and [40961, 61441); the first two merge, so a pass can have fewer
    // than three jobs.
    if (file_size < 3 * cid_sample_size) {
        out.add_range(range(0, file_size));
        return;
    }
    out.add_range(range(0, cid_sample_size));
    out.add_range(range(file_size / 3, cid_sample_size));
    // The last sample ends exactly at file_size, which is how on_job_done recognises the final job
    // of a pass.
    out.add_range(range(file_size - cid_sample_size, cid_sample_size));
}

// A 100 KiB file is one block of its own size, and a 300 MiB file gets 1 MiB blocks. An empty file
// yields 0, on which queue_bcid_jobs queues nothing.
std::uint64_t get_bcid_block_size(std::uint64_t file_size) {
    constexpr std::uint64_t mib = 1024 * 1024;
    if (file_size >= 4096 * mib) return 2 * mib;
    if (file_size <= 128 * mib) return file_size < 256 * 1024 ? file_size : 256 * 1024;
    if (file_size <= 256 * mib) return 512 * 1024;
    if (file_size <= 512 * mib) return mib;
    return 2 * mib;
}

emule_id_calculator::emule_id_calculator(emule_data_event_publisher* publisher, emule_cfg_info* cfg_info,
                                         emule_cfg_info_manager* cfg_info_manager,
                                         emule_hash_calc_manager* hash_calc_manager)
    : _publisher(publisher),
      _cfg_info(cfg_info),
      _cfg_info_manager(cfg_info_manager),
      _hash_calc_manager(hash_calc_manager),
      _slab_pool(std::make_shared<emule_slab_pool>(slab_bytes, 2)) {
    // The cfg info manager is not asserted because it may be null; note_corrupt then skips the
    // save.
    morvane_assert(_publisher);
    morvane_assert(_cfg_info);
    morvane_assert(_hash_calc_manager);
    _bcid_block_size = _cfg_info->bcid_block_size();
    sha1_set_background(&_sha1, true);
}

std::uint64_t emule_id_calculator::queued_bytes(const range& job) const {
    (void)job;
    // The count belongs to the one shared context, so the job makes no difference to it.
    return sha1_background_queued(&_sha1);
}

std::uint8_t* emule_id_calculator::step_buffer(const range& job, std::uint64_t position, std::uint32_t length) {
    (void)position;
    if (_jobs.empty() || !(_jobs.front().r == job) || length > slab_bytes) return nullptr;
    // A step is not split over two slabs: with 900000 bytes filled, a step of 200000 would pass
    // 1048576, so it starts a new slab. The old one is not rewound, since workers may still be
    // hashing views of it.
    if (!_slab || _slab_fill + length > slab_bytes) {
        _slab = _slab_pool->take();
        _slab_fill = 0;
    }
    // The fill mark moves only in on_data, once the bytes have been handed to the SHA-1.
    return _slab->data() + _slab_fill;
}

bool emule_id_calculator::samples_verified() const {
    return _cfg_info->verified_ranges().is_contain(_cfg_info->cid_sample_ranges());
}

bool emule_id_calculator::all_ids_computed() const {
    std::string cid;
    if (!_cfg_info->get_cid(cid)) return false;
    if (!(_cfg_info->get_aich_hashed_ranges() == range_queue(range(0, _cfg_info->file_size())))) return false;
    return _cfg_info->bcid_count() == _cfg_info->bcid_block_count();
}

void emule_id_calculator::add_job(const range& r, std::uint8_t kind) {
    // Both queues must receive jobs in the same order, because the callbacks look only at the
    // front of this one.
    _jobs.push_back(job{r, kind});
    _hash_calc_manager->add_job(r, this);
}

void emule_id_calculator::queue_cid_jobs(const range& r) {
    if (_cid_verified) return;
    const range_queue& samples = _cfg_info->cid_sample_ranges();
    if (samples.empty()) return;
    if (!r.empty() && !samples.is_intersect(r)) return;
    if (_cfg_info->corrupt_ranges().is_intersect(samples)) return;
    if (!_cfg_info->written_ranges().is_contain(samples)) return;
    // The samples are queued back to back in ascending order, so no other job can restart the
    // shared context in the middle of their stream.
    for (const range& sample : samples.ranges()) add_job(sample, job_cid_sample);
}

void emule_id_calculator::queue_bcid_jobs(const range& r) {
    if (_cfg_info->get_bcid_digest().has_value() || _bcid_block_size == 0) return;
    std::vector<std::uint64_t> indexes;
    // With 1 MiB blocks, a range from 1.5 to 3.5 MiB gives blocks 1, 2 and 3. A block that is only
    // partly verified is passed over below and gets its chance when a later call covers its
    // remaining bytes.
    get_block_indexes(r, _cfg_info->file_size(), _bcid_block_size, indexes);
    std::string known;
    for (const std::uint64_t index : indexes) {
        const range block = get_block_range(index, _cfg_info->file_size(), _bcid_block_size);
        if (_cfg_info->get_bcid(static_cast<std::uint32_t>(index), known)) continue;
        if (!_cfg_info->verified_ranges().is_contain(block)) continue;
        // A block already waiting for its job gets no second one.
        const bool queued =
            std::any_of(_jobs.begin(), _jobs.end(), [&](const job& j) { return j.kind == job_bcid && j.r == block; });
        if (!queued) add_job(block, job_bcid);
    }
}

void emule_id_calculator::queue_aich_job(const range& block) { add_job(block, job_aich_block); }

void emule_id_calculator::get_bcid_covered(range_queue& out) const {
    out.clear();
    for (const auto& entry : _cfg_info->bcids()) {
        out.add_range(get_block_range(entry.first, _cfg_info->file_size(), _bcid_block_size));
    }
}

void emule_id_calculator::on_data(const range& job_range, std::uint64_t position, const std::uint8_t* data,
                                  std::uint32_t length) {
    if (_jobs.empty() || !(_jobs.front().r == job_range)) return;
    if (_jobs.front().kind == job_cid_sample) {
        // The samples of one pass form one stream, started by the first.
        if (position == 0) {
            sha1_starts(&_sha1);
            _cid_pass_broken = false;
        }
        if (_cid_pass_broken) return;
    } else if (position == job_range.start) {
        // Block-id and AICH jobs are a stream each, so the context restarts at their first byte,
        // wherever in the file that is.
        sha1_starts(&_sha1);
    }
    // The address test tells whether the bytes lie where step_buffer pointed; bytes from any other
    // buffer take the plain update.
    if (_slab && data == _slab->data() + _slab_fill && _slab_fill + length <= slab_bytes) {
        // Read straight into the slab: the workers hash a view of it.
        sha1_update_shared(&_sha1, _slab, _slab_fill, length);
        _slab_fill += length;
    } else {
        sha1_update(&_sha1, data, length);
    }
}

void emule_id_calculator::on_held_data(const range& job_range, std::uint64_t position, const emule_held_bytes& held) {
    // The manager hands over only bytes that lie in their slab.
    if (_jobs.empty() || !(_jobs.front().r == job_range) || _jobs.front().kind != job_bcid) return;
    if (position == job_range.start) sha1_starts(&_sha1);
    sha1_update_shared(&_sha1, held.bytes, held.offset, static_cast<std::size_t>(held.length));
}

void emule_id_calculator::on_job_done(const range& job_range) {
    if (!_jobs.empty() && _jobs.front().r == job_range) {
        const std::uint8_t kind = _jobs.front().kind;
        // The job is popped before anything is published, so jobs queued by a listener land behind
        // a front that is already correct.
        _jobs.pop_front();
        std::uint8_t digest[sha1_digest_size];
        if (kind == job_cid_sample) {
            // Earlier samples of a pass leave the context open for the next one; only the sample
            // reaching the end of the file finishes it.
            if (job_range.end() == _cfg_info->file_size()) {
                const bool broken = _cid_pass_broken;
                _cid_pass_broken = false;
                if (!broken) {
                    sha1_finish(&_sha1, digest);
                    _cfg_info->add_cid(emule_cid_entry{0, std::string(reinterpret_cast<const char*>(digest), 20)});
                    // Samples need only be written to be hashed, so the id may still be unproven
                    // here; note_verified raises the flag once the sampled ranges are verified.
                    _cid_verified = samples_verified();
                    _publisher->on_cid(digest, sha1_digest_size, _cid_verified);
                }
            }
        } else if (kind == job_bcid) {
            sha1_finish(&_sha1, digest);
            // The index follows from the start: 3 MiB with 1 MiB blocks is block 3. The explicit
            // length keeps zero bytes inside the digest from ending the string.
            _cfg_info->set_bcid(emule_bcid_entry{0, static_cast<std::uint32_t>(job_range.start / _bcid_block_size),
                                                 std::string(reinterpret_cast<const char*>(digest), 20)});
        } else {
            sha1_finish(&_sha1, digest);
            _cfg_info->aich_hashed_ranges().add_range(job_range);
            _cfg_info->aich_tree().set_block_hash(job_range.start, job_range.length, digest);
        }
    }
    _publisher->hash_job_done(job_range);
}

void emule_id_calculator::on_job_failed(const range& job_range) {
    if (!_jobs.empty() && _jobs.front().r == job_range) {
        // A content id over the samples that could be read would hash over a
        // gap: the rest of this pass is dropped.
        if (_jobs.front().kind == job_cid_sample) _cid_pass_broken = true;
        // Failed jobs leave the queue too, or the next job's callbacks would no longer match the
        // front.
        _jobs.pop_front();
    }
    _publisher->hash_job_failed(job_range);
}

void emule_id_calculator::note_verified(const range& r, bool repaired) {
    std::string cid;
    const range_queue& samples = _cfg_info->cid_sample_ranges();
    // A stored id is proven without hashing again once its samples are verified. After a repair it
    // is not, as the id may have been taken over the bytes before the repair.
    if (!repaired && !_cid_verified && _cfg_info->get_cid(cid) && !samples.empty() && samples.is_intersect(r) &&
        samples_verified()) {
        _cid_verified = true;
        _publisher->on_cid(reinterpret_cast<const std::uint8_t*>(cid.data()), sha1_digest_size, true);
    }
    queue_bcid_jobs(r);
}

void emule_id_calculator::note_corrupt(const range& r) {
    std::string cid;
    if (!_cfg_info->get_cid(cid) || !_cfg_info->cid_sample_ranges().is_intersect(r)) return;
    // The flag and the stored ids are cleared and saved before the reset is published, so
    // listeners already find the id gone.
    _cid_verified = false;
    _cfg_info->clear_cids();
    if (_cfg_info_manager != nullptr) _cfg_info_manager->save_or_report();
    _publisher->on_cid_reset();
}
