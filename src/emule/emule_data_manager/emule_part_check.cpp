#include "emule/emule_data_manager/emule_part_check.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "emule/emule_data_manager/emule_cfg_info_manager.h"
#include "emule/emule_data_manager/emule_data_event_publisher.h"
#include "emule/emule_data_manager/emule_data_manager_listener.h"
#include "platform/assertion.h"

// Slabs not in use, kept for the next parts (a few: a download's parts come
// one after another, and a kept slab has its pages already). A slab handed
// to the contexts comes back here when the last of them has hashed it (on a
// hash worker); the pool lives as long as any slab does.
class emule_part_check::slab_pool : public std::enable_shared_from_this<slab_pool> {
public:
    static constexpr std::size_t max_spare = 8;

    slab take() {
        std::unique_ptr<std::vector<std::uint8_t>> bytes;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (!_spare.empty()) {
                bytes = std::move(_spare.back());
                _spare.pop_back();
            }
        }
        if (!bytes) bytes = std::make_unique<std::vector<std::uint8_t>>(slab_bytes);
        std::shared_ptr<slab_pool> self = shared_from_this();
        return slab(bytes.release(), [self](std::vector<std::uint8_t>* back) { self->give_back(back); });
    }

private:
    void give_back(std::vector<std::uint8_t>* back) {
        std::unique_ptr<std::vector<std::uint8_t>> bytes(back);
        std::lock_guard<std::mutex> lock(_mutex);
        if (_spare.size() < max_spare) _spare.push_back(std::move(bytes));
    }

    std::mutex _mutex;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> _spare;
};

emule_part_check::emule_part_check(emule_data_event_publisher* publisher, emule_cfg_info* cfg_info,
                                   emule_cfg_info_manager* cfg_info_manager, emule_hash_calc_manager* hash_calc_manager)
    : _event_publisher_ptr(publisher),
      _cfg_info_ptr(cfg_info),
      _cfg_info_manager_ptr(cfg_info_manager),
      _hash_calc_manager_ptr(hash_calc_manager),
      _slab_pool(std::make_shared<slab_pool>()) {
    morvane_assert(_event_publisher_ptr);
    morvane_assert(_cfg_info_ptr);
    morvane_assert(_hash_calc_manager_ptr);
    _bcid_block_size = _cfg_info_ptr->bcid_block_size();
    for (auto& l : _lanes) {
        l = std::make_unique<lane>();
        md4_set_background(&l->md4, true);
        for (auto& ctx : l->aich_sha1) sha1_set_background(&ctx, true);
        for (auto& ctx : l->bcid_sha1) sha1_set_background(&ctx, true);
    }
}

// The AICH digests of the blocks read so far are taken.
emule_part_check::~emule_part_check() {
    for (auto& l : _lanes) {
        if (l->busy) release(*l);
    }
}

bool emule_part_check::is_queued(const range& part) const {
    return std::find(_jobs.begin(), _jobs.end(), part) != _jobs.end();
}

void emule_part_check::add_job(const range& part) {
    if (part.empty() || is_queued(part)) return;
    _jobs.push_back(part);
    _hash_calc_manager_ptr->add_job(part, this);
}

emule_part_check::lane* emule_part_check::find_lane(const range& job) const {
    for (const auto& l : _lanes) {
        if (l->busy && l->job == job) return l.get();
    }
    return nullptr;
}

emule_part_check::lane* emule_part_check::lane_for(const range& job, std::uint64_t position) {
    if (lane* found = find_lane(job)) return found;
    if (position != job.start || !is_queued(job)) return nullptr;
    for (auto& l : _lanes) {
        if (!l->busy) {
            start_lane(*l, job);
            return l.get();
        }
    }
    // The manager begins no more jobs at once than there are lanes.
    morvane_assert(false && "a free lane for the part");
    return nullptr;
}

void emule_part_check::start_lane(lane& l, const range& job) {
    l.busy = true;
    l.job = job;
    md4_starts(&l.md4);
    l.aich_pending.clear();
    l.bcid_pending.clear();
    l.aich_idle = 0;
    l.bcid_idle = 0;
    l.bcids.clear();
    l.hash_bcids = _bcid_block_size != 0 && !_cfg_info_ptr->get_bcid_digest().has_value();
    l.bytes.reset();
    l.fill = 0;
    l.submitted = 0;
}

void emule_part_check::new_slab(lane& l, std::uint64_t position) {
    submit(l);
    l.bytes = _slab_pool->take();
    l.slab_start = position;
    l.fill = 0;
    l.submitted = 0;
}

std::uint8_t* emule_part_check::step_buffer(const range& job, std::uint64_t position, std::uint32_t length) {
    lane* l = lane_for(job, position);
    if (l == nullptr || length > slab_bytes) return nullptr;
    if (!l->bytes || l->fill + length > slab_bytes || l->slab_start + l->fill != position) new_slab(*l, position);
    return l->bytes->data() + l->fill;
}

void emule_part_check::on_data(const range& job, std::uint64_t position, const std::uint8_t* data,
                               std::uint32_t length) {
    if (length == 0) return;
    lane* l = lane_for(job, position);
    if (l == nullptr) return;
    const std::uint64_t end = position + length;
    if (l->bytes && data == l->bytes->data() + l->fill && position == l->slab_start + l->fill &&
        l->fill + length <= slab_bytes) {
        // Read straight into the slab.
        l->fill += length;
    } else {
        while (length > 0) {
            if (!l->bytes || l->fill == slab_bytes || l->slab_start + l->fill != position) new_slab(*l, position);
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(length, slab_bytes - l->fill));
            std::memcpy(l->bytes->data() + l->fill, data, n);
            l->fill += n;
            position += n;
            data += n;
            length -= n;
        }
    }
    if (l->fill == slab_bytes || end == job.end()) submit(*l);
}

void emule_part_check::submit(lane& l) {
    if (!l.bytes || l.fill == l.submitted) return;
    // One slab for every context that hashes these bytes.
    const hash_shared_bytes bytes = l.bytes;
    const std::size_t offset = l.submitted;
    const std::uint64_t length = l.fill - l.submitted;
    const std::uint64_t position = l.slab_start + offset;
    l.submitted = l.fill;
    md4_update_shared(&l.md4, bytes, offset, static_cast<std::size_t>(length));
    hash_aich_blocks(l, position, bytes, offset, length);
    if (l.hash_bcids) hash_bcid_blocks(l, position, bytes, offset, length);
}

void emule_part_check::hash_aich_blocks(lane& l, std::uint64_t position, const hash_shared_bytes& bytes,
                                        std::size_t offset, std::uint64_t length) {
    const range& job = l.job;
    while (length > 0) {
        const std::uint64_t block_start = job.start + (position - job.start) / aich_block_size * aich_block_size;
        const std::uint64_t block_end = std::min(block_start + aich_block_size, job.end());
        const auto slot = static_cast<std::size_t>((block_start - job.start) / aich_block_size % aich_ring_size);
        if (position == block_start) {
            take_aich_digests(l, slot);
            sha1_starts(&l.aich_sha1[slot]);
        }
        const std::uint64_t n = std::min(length, block_end - position);
        sha1_update_shared(&l.aich_sha1[slot], bytes, offset, static_cast<std::size_t>(n));
        position += n;
        offset += static_cast<std::size_t>(n);
        length -= n;
        if (position == block_end) l.aich_pending.push_back({slot, range(block_start, block_end - block_start)});
    }
}

namespace {

// Finishes, oldest first, the pending blocks up to the last one hashed in
// `slot` of `ring` (every pending block for slot == ring size), handing each
// block and its digest to `use`.
template <typename Pending, std::size_t N, typename Use>
void take_digests(std::deque<Pending>& pending, std::size_t& idle, std::array<sha1_context, N>& ring, std::size_t slot,
                  Use use) {
    const auto in_slot = [slot](const Pending& p) { return slot == N || p.slot == slot; };
    while (std::any_of(pending.begin(), pending.end(), in_slot)) {
        const Pending oldest = pending.front();
        pending.pop_front();
        if (idle > 0) --idle;
        std::uint8_t digest[sha1_digest_size];
        sha1_finish(&ring[oldest.slot], digest);
        use(oldest.block, digest);
    }
}

// The most bytes one of the pending blocks' contexts still hashes; `idle`
// counts the leading ones found done, which stay so until taken.
template <typename Pending, std::size_t N>
std::uint64_t pending_queued(const std::deque<Pending>& pending, std::size_t& idle,
                             const std::array<sha1_context, N>& ring) {
    std::uint64_t most = 0;
    for (std::size_t i = idle; i < pending.size(); ++i) {
        const std::uint64_t queued = sha1_background_queued(&ring[pending[i].slot]);
        if (queued == 0 && i == idle) ++idle;
        most = std::max(most, queued);
    }
    return most;
}

}  // namespace

void emule_part_check::take_aich_digests(lane& l, std::size_t slot) {
    take_digests(l.aich_pending, l.aich_idle, l.aich_sha1, slot,
                 [this](const range& block, const std::uint8_t* digest) {
                     _cfg_info_ptr->aich_hashed_ranges().add_range(block);
                     _cfg_info_ptr->aich_tree().set_block_hash(block.start, block.length, digest);
                 });
}

void emule_part_check::hash_bcid_blocks(lane& l, std::uint64_t position, const hash_shared_bytes& bytes,
                                        std::size_t offset, std::uint64_t length) {
    const range& job = l.job;
    const std::uint64_t size = _cfg_info_ptr->file_size();
    while (length > 0) {
        const std::uint64_t block_start = position / _bcid_block_size * _bcid_block_size;
        const std::uint64_t block_end = std::min(block_start + _bcid_block_size, size);
        const std::uint64_t n = std::min(length, block_end - position);
        // Blocks that cross the part's edges are left to the id calculator.
        if (block_start >= job.start && block_end <= job.end()) {
            const auto slot = static_cast<std::size_t>(block_start / _bcid_block_size % bcid_ring_size);
            if (position == block_start) {
                take_bcid_digests(l, slot);
                sha1_starts(&l.bcid_sha1[slot]);
            }
            sha1_update_shared(&l.bcid_sha1[slot], bytes, offset, static_cast<std::size_t>(n));
            if (position + n == block_end)
                l.bcid_pending.push_back({slot, range(block_start, block_end - block_start)});
        }
        position += n;
        offset += static_cast<std::size_t>(n);
        length -= n;
    }
}

void emule_part_check::take_bcid_digests(lane& l, std::size_t slot) {
    take_digests(
        l.bcid_pending, l.bcid_idle, l.bcid_sha1, slot, [this, &l](const range& block, const std::uint8_t* digest) {
            l.bcids.push_back(emule_bcid_entry{0, static_cast<std::uint32_t>(block.start / _bcid_block_size),
                                               std::string(reinterpret_cast<const char*>(digest), sha1_digest_size)});
        });
}

void emule_part_check::release(lane& l) {
    submit(l);
    take_aich_digests(l, aich_ring_size);
    l.bcid_pending.clear();
    l.bcid_idle = 0;
    l.bcids.clear();
    l.bytes.reset();
    l.fill = 0;
    l.submitted = 0;
    l.busy = false;
}

void emule_part_check::on_job_done(const range& job) {
    if (_jobs.empty() || !(_jobs.front() == job)) return;
    _jobs.pop_front();
    // A job gets its lane with its first bytes; one without bytes hashes
    // nothing.
    lane* l = find_lane(job);
    if (l == nullptr) {
        for (auto& free_lane : _lanes) {
            if (!free_lane->busy) l = free_lane.get();
        }
        morvane_assert(l);
        start_lane(*l, job);
    }
    submit(*l);
    take_aich_digests(*l, aich_ring_size);
    take_bcid_digests(*l, bcid_ring_size);
    std::uint8_t digest[md4_digest_size];
    md4_finish(&l->md4, digest);
    std::vector<emule_bcid_entry> bcids = std::move(l->bcids);
    release(*l);
    const std::string actual(reinterpret_cast<const char*>(digest), sizeof digest);
    std::string expected;
    const auto index = static_cast<std::uint32_t>(job.start / _cfg_info_ptr->part_size());
    if (!_cfg_info_ptr->get_part_hash(index, expected)) {
        if (_cfg_info_ptr->part_count() != 0) {
            on_part_error(job, data_error_no_part_hash);
            _event_publisher_ptr->hash_job_done(job);
            return;
        }
        expected = _cfg_info_ptr->file_hash();
    }
    if (actual == expected) {
        // Block ids of a part hashed while an earlier part ended are kept
        // only while some are still missing.
        if (!_cfg_info_ptr->get_bcid_digest().has_value()) _cfg_info_ptr->commit_bcids(bcids);
        on_part_ok(job);
    } else {
        on_part_corrupt(job);
    }
    _event_publisher_ptr->hash_job_done(job);
}

std::uint64_t emule_part_check::queued_bytes(const range& job) const {
    const lane* l = find_lane(job);
    if (l == nullptr) return 0;
    std::uint64_t queued = md4_background_queued(&l->md4);
    queued = std::max(queued, pending_queued(l->aich_pending, l->aich_idle, l->aich_sha1));
    queued = std::max(queued, pending_queued(l->bcid_pending, l->bcid_idle, l->bcid_sha1));
    return queued;
}

void emule_part_check::on_job_failed(const range& job) {
    if (!_jobs.empty() && _jobs.front() == job) _jobs.pop_front();
    if (lane* l = find_lane(job)) release(*l);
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
