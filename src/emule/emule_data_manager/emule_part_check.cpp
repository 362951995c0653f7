#include "emule/emule_data_manager/emule_part_check.h"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <vector>

#include "emule/emule_data_manager/emule_cfg_info_manager.h"
#include "emule/emule_data_manager/emule_data_event_publisher.h"
#include "emule/emule_data_manager/emule_data_manager_listener.h"
#include "platform/assertion.h"

emule_part_check::emule_part_check(emule_data_event_publisher* publisher, emule_cfg_info* cfg_info,
                                   emule_cfg_info_manager* cfg_info_manager, emule_hash_calc_manager* hash_calc_manager)
    : _event_publisher_ptr(publisher),
      _cfg_info_ptr(cfg_info),
      _cfg_info_manager_ptr(cfg_info_manager),
      _hash_calc_manager_ptr(hash_calc_manager) {
    morvane_assert(_event_publisher_ptr);
    morvane_assert(_cfg_info_ptr);
    morvane_assert(_hash_calc_manager_ptr);
    _bcid_block_size = _cfg_info_ptr->bcid_block_size();
    md4_set_background(&_md4, true);
    for (auto& ctx : _aich_sha1) sha1_set_background(&ctx, true);
    for (auto& ctx : _bcid_sha1) sha1_set_background(&ctx, true);
}

emule_part_check::~emule_part_check() { take_aich_digests(aich_ring_size); }

bool emule_part_check::is_queued(const range& part) const {
    return std::find(_jobs.begin(), _jobs.end(), part) != _jobs.end();
}

void emule_part_check::add_job(const range& part) {
    if (part.empty() || is_queued(part)) return;
    _jobs.push_back(part);
    _hash_calc_manager_ptr->add_job(part, this);
}

void emule_part_check::on_data(const range& job, std::uint64_t position, const std::uint8_t* data,
                               std::uint32_t length) {
    if (_jobs.empty() || !(_jobs.front() == job) || length == 0) return;
    if (position == job.start) {
        take_aich_digests(aich_ring_size);
        md4_starts(&_md4);
        _bcid_pending.clear();
        _bcids.clear();
        _hash_bcids = _bcid_block_size != 0 && !_cfg_info_ptr->get_bcid_digest().has_value();
    }
    // One copy for every context that hashes these bytes.
    const hash_shared_bytes bytes = std::make_shared<const std::vector<std::uint8_t>>(data, data + length);
    md4_update_shared(&_md4, bytes, 0, length);
    hash_aich_blocks(job, position, bytes, length);
    if (_hash_bcids) hash_bcid_blocks(job, position, bytes, length);
}

void emule_part_check::hash_aich_blocks(const range& job, std::uint64_t position, const hash_shared_bytes& bytes,
                                        std::uint64_t length) {
    std::size_t offset = 0;
    while (length > 0) {
        const std::uint64_t block_start = job.start + (position - job.start) / aich_block_size * aich_block_size;
        const std::uint64_t block_end = std::min(block_start + aich_block_size, job.end());
        const auto slot = static_cast<std::size_t>((block_start - job.start) / aich_block_size % aich_ring_size);
        if (position == block_start) {
            take_aich_digests(slot);
            sha1_starts(&_aich_sha1[slot]);
        }
        const std::uint64_t n = std::min(length, block_end - position);
        sha1_update_shared(&_aich_sha1[slot], bytes, offset, static_cast<std::size_t>(n));
        position += n;
        offset += static_cast<std::size_t>(n);
        length -= n;
        if (position == block_end) _aich_pending.push_back({slot, range(block_start, block_end - block_start)});
    }
}

namespace {

// Finishes, oldest first, the pending blocks up to the last one hashed in
// `slot` of `ring` (every pending block for slot == ring size), handing each
// block and its digest to `use`.
template <typename Pending, std::size_t N, typename Use>
void take_digests(std::deque<Pending>& pending, std::array<sha1_context, N>& ring, std::size_t slot, Use use) {
    const auto in_slot = [slot](const Pending& p) { return slot == N || p.slot == slot; };
    while (std::any_of(pending.begin(), pending.end(), in_slot)) {
        const Pending oldest = pending.front();
        pending.pop_front();
        std::uint8_t digest[sha1_digest_size];
        sha1_finish(&ring[oldest.slot], digest);
        use(oldest.block, digest);
    }
}

}  // namespace

void emule_part_check::take_aich_digests(std::size_t slot) {
    take_digests(_aich_pending, _aich_sha1, slot, [this](const range& block, const std::uint8_t* digest) {
        _cfg_info_ptr->aich_hashed_ranges().add_range(block);
        _cfg_info_ptr->aich_tree().set_block_hash(block.start, block.length, digest);
    });
}

void emule_part_check::hash_bcid_blocks(const range& job, std::uint64_t position, const hash_shared_bytes& bytes,
                                        std::uint64_t length) {
    const std::uint64_t size = _cfg_info_ptr->file_size();
    std::size_t offset = 0;
    while (length > 0) {
        const std::uint64_t block_start = position / _bcid_block_size * _bcid_block_size;
        const std::uint64_t block_end = std::min(block_start + _bcid_block_size, size);
        const std::uint64_t n = std::min(length, block_end - position);
        // Blocks that cross the part's edges are left to the id calculator.
        if (block_start >= job.start && block_end <= job.end()) {
            const auto slot = static_cast<std::size_t>(block_start / _bcid_block_size % bcid_ring_size);
            if (position == block_start) {
                take_bcid_digests(slot);
                sha1_starts(&_bcid_sha1[slot]);
            }
            sha1_update_shared(&_bcid_sha1[slot], bytes, offset, static_cast<std::size_t>(n));
            if (position + n == block_end) _bcid_pending.push_back({slot, range(block_start, block_end - block_start)});
        }
        position += n;
        offset += static_cast<std::size_t>(n);
        length -= n;
    }
}

void emule_part_check::take_bcid_digests(std::size_t slot) {
    take_digests(_bcid_pending, _bcid_sha1, slot, [this](const range& block, const std::uint8_t* digest) {
        _bcids.push_back(emule_bcid_entry{0, static_cast<std::uint32_t>(block.start / _bcid_block_size),
                                          std::string(reinterpret_cast<const char*>(digest), sha1_digest_size)});
    });
}

void emule_part_check::on_job_done(const range& job) {
    if (_jobs.empty() || !(_jobs.front() == job)) return;
    _jobs.pop_front();
    take_aich_digests(aich_ring_size);
    take_bcid_digests(bcid_ring_size);
    std::uint8_t digest[md4_digest_size];
    md4_finish(&_md4, digest);
    const std::string actual(reinterpret_cast<const char*>(digest), sizeof digest);
    std::string expected;
    const auto index = static_cast<std::uint32_t>(job.start / _cfg_info_ptr->part_size());
    if (!_cfg_info_ptr->get_part_hash(index, expected)) {
        if (_cfg_info_ptr->part_count() != 0) {
            _bcids.clear();
            on_part_error(job, data_error_no_part_hash);
            _event_publisher_ptr->hash_job_done(job);
            return;
        }
        expected = _cfg_info_ptr->file_hash();
    }
    if (actual == expected) {
        _cfg_info_ptr->commit_bcids(_bcids);
        _bcids.clear();
        on_part_ok(job);
    } else {
        _bcids.clear();
        on_part_corrupt(job);
    }
    _event_publisher_ptr->hash_job_done(job);
}

std::uint64_t emule_part_check::queued_bytes() const {
    std::uint64_t queued = md4_background_queued(&_md4);
    for (const auto& ctx : _aich_sha1) queued += sha1_background_queued(&ctx);
    for (const auto& ctx : _bcid_sha1) queued += sha1_background_queued(&ctx);
    return queued;
}

void emule_part_check::on_job_failed(const range& job) {
    if (!_jobs.empty() && _jobs.front() == job) _jobs.pop_front();
    take_aich_digests(aich_ring_size);
    _bcid_pending.clear();
    _bcids.clear();
    _event_publisher_ptr->hash_job_failed(job);
}

void emule_part_check::on_part_ok(const range& part) {
    _cfg_info_ptr->unproven_ranges().remove_range(part);
    _cfg_info_ptr->verified_ranges().add_range(part);
    if (_cfg_info_ptr->on_disk_ranges().is_contain(part)) {
        _cfg_info_ptr->verified_parts_on_disk().add_range(part);
        if (_cfg_info_manager_ptr != nullptr) _cfg_info_manager_ptr->save_or_report();
    }
    _event_publisher_ptr->range_verified(part, false);
    _event_publisher_ptr->on_range_verified(part);
}

void emule_part_check::on_part_corrupt(const range& part) {
    if (!_cfg_info_ptr->unproven_ranges().is_intersect(part)) {
        _event_publisher_ptr->on_part_corrupt(part);
        return;
    }
    // Held data of a lost state that does not match: the part was never
    // written (or was damaged on disk); it is unwritten and fetched again.
    _cfg_info_ptr->unproven_ranges().remove_range(part);
    _cfg_info_ptr->verified_ranges().remove_range(part);
    _cfg_info_ptr->verified_parts_on_disk().remove_range(part);
    _cfg_info_ptr->written_ranges().remove_range(part);
    _cfg_info_ptr->on_disk_ranges().remove_range(part);
    _cfg_info_ptr->aich_hashed_ranges().remove_range(part);
    if (_cfg_info_manager_ptr != nullptr) _cfg_info_manager_ptr->save_or_report();
    _event_publisher_ptr->on_range_corrupt(part, {});
}

void emule_part_check::on_part_error(const range& part, std::uint32_t code) {
    (void)part;
    _event_publisher_ptr->error(code);
}
