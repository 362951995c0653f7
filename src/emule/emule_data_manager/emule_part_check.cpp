/*
 * Takes the bytes of queued parts in file order, hashes them on worker threads and compares each
 * part's MD4 with the expected one. add_job queues a range; its first bytes, through step_buffer,
 * on_data or on_held_data, claim a lane. Bytes gather in the lane's slab until submit queues them
 * for the MD4, the AICH groups and the block-id contexts. on_job_done collects the digests, frees
 * the lane and reports the verdict, while on_job_failed keeps only the AICH leaves. Range sets and
 * tree leaves live in the shared configuration object, so they must be updated before events go
 * out.
 */
#include "emule/emule_data_manager/emule_part_check.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "emule/emule_data_manager/emule_cfg_info_manager.h"
#include "emule/emule_data_manager/emule_data_event_publisher.h"
#include "emule/emule_data_manager/emule_data_manager_listener.h"
#include "platform/assertion.h"
#include "platform/hash/sha1_lanes.h"

emule_part_check::emule_part_check(emule_data_event_publisher* publisher, emule_cfg_info* cfg_info,
                                   emule_cfg_info_manager* cfg_info_manager, emule_hash_calc_manager* hash_calc_manager)
    : _event_publisher_ptr(publisher),
      _cfg_info_ptr(cfg_info),
      _cfg_info_manager_ptr(cfg_info_manager),
      _hash_calc_manager_ptr(hash_calc_manager),
      _slab_pool(std::make_shared<emule_slab_pool>(slab_bytes, 8)) {
    morvane_assert(_event_publisher_ptr);
    morvane_assert(_cfg_info_ptr);
    morvane_assert(_hash_calc_manager_ptr);
    _bcid_block_size = _cfg_info_ptr->bcid_block_size();
    // Lanes are built once and reused by later jobs. Background mode is set here only: start_lane
    // and hash_bcid_blocks restart the contexts without setting it again.
    for (auto& l : _lanes) {
        l = std::make_unique<lane>();
        md4_set_background(&l->md4, true);
        for (auto& ctx : l->bcid_sha1) sha1_set_background(&ctx, true);
    }
}

// The AICH digests of the blocks read so far are taken.
emule_part_check::~emule_part_check() {
    // Workers write through a raw pointer into the lane's aich_digests, and release waits for them
    // before the lane's memory goes away.
    for (auto& l : _lanes) {
        if (l->busy) release(*l);
    }
}

bool emule_part_check::is_queued(const range& part) const {
    return std::find(_jobs.begin(), _jobs.end(), part) != _jobs.end();
}

void emule_part_check::add_job(const range& part) {
    if (part.empty() || is_queued(part)) return;
    // Entered before the manager hears of the job, since lane_for gives no lane to a job that is
    // not in _jobs.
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
    // A lane can only be claimed at the job's first byte, because the MD4 must cover the part from
    // its start. Bytes of an unknown job, or from its middle without a lane, yield null and the
    // callers drop them.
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
    l.aich_waiting.clear();
    // Sized before any group is posted: the workers write into it.
    l.aich_digests.assign(static_cast<std::size_t>((job.length + aich_block_size - 1) / aich_block_size), {});
    // Counts blocks handed to workers and is also the index in aich_digests where the next group
    // writes, so it must restart at zero with the job.
    l.aich_posted = 0;
    l.aich_cursor = job.start;
    l.bcid_pending.clear();
    l.bcid_idle = 0;
    l.bcids.clear();
    // Decided once per job, so a part's blocks are either all hashed or all skipped. The zero test
    // also keeps hash_bcid_blocks from dividing by zero.
    l.hash_bcids = _bcid_block_size != 0 && !_cfg_info_ptr->get_bcid_digest().has_value();
    l.bytes.reset();
    l.own.reset();
    l.fill = 0;
    l.submitted = 0;
}

void emule_part_check::new_slab(lane& l, std::uint64_t position) {
    // Bytes of the old slab not yet queued would be lost once l.bytes is replaced, so they go
    // first. The old slab is not refilled, as workers may still be reading it.
    submit(l);
    // Every byte of a job reaches the check in order, so a slab is always
    // begun at the start of its window.
    morvane_assert(position == slab_window(l.job, position).start);
    l.own = _slab_pool->take();
    // Both point to the same slab: own is the writable view, bytes the one that submit shares with
    // the hash contexts.
    l.bytes = l.own;
    l.slab_start = position;
    l.fill = 0;
    l.submitted = 0;
}

std::uint8_t* emule_part_check::step_buffer(const range& job, std::uint64_t position, std::uint32_t length) {
    lane* l = lane_for(job, position);
    if (l == nullptr || length == 0) return nullptr;
    // A step that crosses the end of its window goes through the manager's
    // buffer and is copied in, window by window.
    const range window = slab_window(job, position);
    if (position + length > window.end()) return nullptr;
    // The current slab is continued only when position is exactly its next free byte. After a held
    // slab own is null, so the next step has to begin a window with a fresh slab.
    if (!l->own || l->slab_start != window.start || l->slab_start + l->fill != position) {
        if (position != window.start) return nullptr;
        new_slab(*l, position);
    }
    return l->own->data() + l->fill;
}

void emule_part_check::copy_in(lane& l, std::uint64_t position, const std::uint8_t* data, std::uint64_t length) {
    while (length > 0) {
        const range window = slab_window(l.job, position);
        // With 900000 bytes in the first slab, 50000 more are split: 21600 fill the window up to
        // 921600 and are submitted, then 28400 open a new slab.
        if (!l.own || l.slab_start != window.start || l.slab_start + l.fill != position) new_slab(l, position);
        const std::uint64_t n = std::min(length, window.end() - position);
        std::memcpy(l.own->data() + l.fill, data, static_cast<std::size_t>(n));
        l.fill += static_cast<std::size_t>(n);
        position += n;
        data += n;
        length -= n;
        if (position == window.end()) submit(l);
    }
}

void emule_part_check::on_data(const range& job, std::uint64_t position, const std::uint8_t* data,
                               std::uint32_t length) {
    if (length == 0) return;
    lane* l = lane_for(job, position);
    if (l == nullptr) return;
    const std::uint64_t end = position + length;
    // True when the manager read into the pointer that step_buffer returned. The bytes are already
    // in place, so only fill moves; data from any other address is copied.
    if (l->own && l->bytes == l->own && data == l->own->data() + l->fill && position == l->slab_start + l->fill &&
        end <= slab_window(job, l->slab_start).end()) {
        // Read straight into the slab.
        l->fill += length;
        if (end == slab_window(job, l->slab_start).end()) submit(*l);
    } else {
        copy_in(*l, position, data, length);
    }
    // The last window may be reached through either branch. When its bytes were already queued,
    // submit finds fill equal to submitted and returns.
    if (end == job.end()) submit(*l);
}

void emule_part_check::on_held_data(const range& job, std::uint64_t position, const emule_held_bytes& held) {
    // The manager hands over only bytes that lie in their slab.
    lane* l = lane_for(job, position);
    if (l == nullptr) return;
    const range window = slab_window(job, position);
    const std::uint64_t end = position + held.length;
    // Only a whole window can skip the copy: a held piece that covers less would leave AICH blocks
    // split between two slabs.
    if (position == window.start && end == window.end()) {
        // A whole window: the held slab is hashed where it is.
        submit(*l);
        // With own null, later steps cannot write into a slab that belongs to someone else.
        l->own.reset();
        l->bytes = held.bytes;
        // Places byte 0 of the slab in the file, so that file position minus slab_start is an
        // index into it. For position 921600, offset 1000 and length 921600, slab_start is 920600,
        // fill 922600 and submitted 1000; submit then queues exactly from 921600.
        l->slab_start = position - held.offset;
        l->fill = static_cast<std::size_t>(held.offset + held.length);
        l->submitted = held.offset;
        submit(*l);
    } else {
        copy_in(*l, position, held.bytes->data() + held.offset, held.length);
    }
    if (end == job.end()) submit(*l);
}

void emule_part_check::submit(lane& l) {
    // Makes repeated calls harmless, which the callers rely on at window ends, job ends and in
    // release.
    if (!l.bytes || l.fill == l.submitted) return;
    // One slab for every context that hashes these bytes.
    const hash_shared_bytes bytes = l.bytes;
    const std::size_t offset = l.submitted;
    const std::uint64_t length = l.fill - l.submitted;
    const std::uint64_t position = l.slab_start + offset;
    // The MD4 takes bytes strictly in order and once each; moving this mark to fill keeps the next
    // call from queueing them again.
    l.submitted = l.fill;
    md4_update_shared(&l.md4, bytes, offset, static_cast<std::size_t>(length));
    collect_aich_blocks(l);
    if (l.hash_bcids) hash_bcid_blocks(l, position, bytes, offset, length);
}

void emule_part_check::collect_aich_blocks(lane& l) {
    const range& job = l.job;
    const std::uint64_t filled = l.slab_start + l.fill;
    const std::size_t width = sha1_lanes_width(sha1_lanes_best_path());
    while (l.aich_cursor < job.end()) {
        const std::uint64_t block_end = std::min(l.aich_cursor + aich_block_size, job.end());
        // A block is taken only when its last byte is there. With 400000 bytes filled from the
        // job's start, blocks 0 and 1 are collected, the cursor stops at 368640 and the third
        // block waits for a later submit.
        if (block_end > filled) break;
        // Slabs hold whole windows of whole blocks.
        morvane_assert(l.aich_cursor >= l.slab_start);
        l.aich_waiting.push_back(aich_block{range(l.aich_cursor, block_end - l.aich_cursor), l.bytes,
                                            l.bytes->data() + (l.aich_cursor - l.slab_start)});
        l.aich_cursor = block_end;
        // A group is posted as soon as it fills one pass, so aich_waiting never holds more blocks
        // than the lanes can take. It may span slabs.
        if (l.aich_waiting.size() >= width) post_aich_group(l);
    }
    // No more blocks will come, so a short group is posted instead of waiting for a full one.
    if (l.aich_cursor == job.end()) post_aich_group(l);
}

namespace {

// The SHA-1 of each block, side by side in the lanes of one pass.
void hash_group(const std::vector<const std::uint8_t*>& data, const std::vector<std::uint64_t>& lengths,
                std::array<std::uint8_t, sha1_digest_size>* out) {
    const std::size_t count = data.size();
    sha1_lanes lanes(count);
    std::uint64_t done = 0;
    for (;;) {
        // All open lanes advance together to the shortest unfinished length. For lengths 184320,
        // 184320 and 143360, the first round hashes 143360 bytes of each and finishes the third;
        // the second hashes the remaining 40960 of the other two.
        std::uint64_t next = UINT64_MAX;
        for (std::size_t i = 0; i < count; ++i)
            if (lanes.is_open(i)) next = std::min(next, lengths[i]);
        if (next == UINT64_MAX) return;
        // Rows of finished lanes stay null; their data ends before this round's bytes.
        const std::uint8_t* rows[sha1_lanes_max] = {};
        for (std::size_t i = 0; i < count; ++i)
            if (lanes.is_open(i)) rows[i] = data[i] + done;
        lanes.update(rows, static_cast<std::size_t>(next - done));
        done = next;
        for (std::size_t i = 0; i < count; ++i)
            if (lanes.is_open(i) && lengths[i] == done) lanes.finish_message(i, out[i].data());
    }
}

}  // namespace

void emule_part_check::post_aich_group(lane& l) {
    if (l.aich_waiting.empty()) return;
    std::vector<const std::uint8_t*> data;
    std::vector<std::uint64_t> lengths;
    std::vector<hash_shared_bytes> keep;
    std::uint64_t weight = 0;
    const std::size_t first = l.aich_posted;
    for (const aich_block& block : l.aich_waiting) {
        data.push_back(block.data);
        lengths.push_back(block.block.length);
        // The task gets raw pointers into the slabs, so it must hold a reference to each slab.
        // Blocks of one slab are adjacent, so comparing with the last entry is enough to keep it
        // once.
        if (keep.empty() || keep.back() != block.bytes) keep.push_back(block.bytes);
        weight += block.block.length;
    }
    const std::size_t count = l.aich_waiting.size();
    morvane_assert(first + count <= l.aich_digests.size());
    l.aich_posted += count;
    l.aich_waiting.clear();
    // This pointer stays valid because aich_digests is sized in start_lane and not cleared until
    // take_aich_digests has waited for the groups. Groups write to disjoint index ranges.
    std::array<std::uint8_t, sha1_digest_size>* out = l.aich_digests.data() + first;
    l.aich_groups.post(static_cast<std::size_t>(weight),
                       [data = std::move(data), lengths = std::move(lengths), keep = std::move(keep), out]() mutable {
                           hash_group(data, lengths, out);
                           // The last holder frees the slabs here, off the kernel thread.
                           keep.clear();
                       });
}

void emule_part_check::take_aich_digests(lane& l) {
    // The digests may be read only after every posted group has returned.
    l.aich_groups.wait();
    for (std::size_t i = 0; i < l.aich_posted; ++i) {
        const std::uint64_t start = l.job.start + i * aich_block_size;
        // The last block is cut at the job's end: in a part of 9728000 bytes, block 52 starts at
        // 9584640 and has 143360 bytes.
        const range block(start, std::min(aich_block_size, l.job.end() - start));
        _cfg_info_ptr->aich_hashed_ranges().add_range(block);
        _cfg_info_ptr->aich_tree().set_block_hash(block.start, block.length, l.aich_digests[i].data());
    }
    // Lets release run this again after on_job_done without setting any leaf twice.
    l.aich_posted = 0;
    l.aich_digests.clear();
}

namespace {

// Finishes, oldest first, the pending blocks up to the last one hashed in
// `slot` of `ring` (every pending block for slot == ring size), handing each
// block and its digest to `use`.
template <typename Pending, std::size_t N, typename Use>
void take_digests(std::deque<Pending>& pending, std::size_t& idle, std::array<sha1_context, N>& ring, std::size_t slot,
                  Use use) {
    const auto in_slot = [slot](const Pending& p) { return slot == N || p.slot == slot; };
    // Goes from the front, so digests come out in block order. With slots 0, 1 and 2 pending,
    // asking for slot 1 takes the first two and leaves the third; a slot with nothing pending
    // takes none.
    while (std::any_of(pending.begin(), pending.end(), in_slot)) {
        const Pending oldest = pending.front();
        pending.pop_front();
        // The count covers leading entries, so it shrinks with each one removed from the front.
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
        // Only an unbroken run from the front is counted. For queued amounts 0, 0, 5, 0 idle
        // becomes 2 and the result is 5; the next call starts at the third entry.
        if (queued == 0 && i == idle) ++idle;
        most = std::max(most, queued);
    }
    return most;
}

}  // namespace

void emule_part_check::hash_bcid_blocks(lane& l, std::uint64_t position, const hash_shared_bytes& bytes,
                                        std::size_t offset, std::uint64_t length) {
    const range& job = l.job;
    const std::uint64_t size = _cfg_info_ptr->file_size();
    while (length > 0) {
        // Blocks are counted from the start of the file, not of the part, so they need not line up
        // with part edges. With blocks of 262144, a part starting at 9728000 lies inside block 37,
        // which is skipped; its first hashed block is 38, at 9961472.
        const std::uint64_t block_start = position / _bcid_block_size * _bcid_block_size;
        const std::uint64_t block_end = std::min(block_start + _bcid_block_size, size);
        const std::uint64_t n = std::min(length, block_end - position);
        // Blocks that cross the part's edges are left to the id calculator.
        if (block_start >= job.start && block_end <= job.end()) {
            const auto slot = static_cast<std::size_t>(block_start / _bcid_block_size % bcid_ring_size);
            // The slot may still hold an earlier block whose digest was not taken. It must be
            // finished before the context restarts, or that digest is lost.
            if (position == block_start) {
                take_bcid_digests(l, slot);
                sha1_starts(&l.bcid_sha1[slot]);
            }
            sha1_update_shared(&l.bcid_sha1[slot], bytes, offset, static_cast<std::size_t>(n));
            // Only a block with all its bytes queued becomes pending, so no digest of a partial
            // block is ever taken.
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
    // Queueing the rest first lets AICH blocks that are already whole still get their leaves.
    // Incomplete blocks are never posted, and unfinished block ids are dropped.
    submit(l);
    post_aich_group(l);
    take_aich_digests(l);
    l.bcid_pending.clear();
    l.bcid_idle = 0;
    l.bcids.clear();
    l.bytes.reset();
    l.own.reset();
    l.fill = 0;
    l.submitted = 0;
    l.busy = false;
}

void emule_part_check::on_job_done(const range& job) {
    // Jobs must end in the order they were queued; a call for any job but the oldest changes
    // nothing.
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
    post_aich_group(*l);
    // Must come before the verdict: on_part_corrupt may remove the part from the AICH hashed
    // ranges, and leaves taken later would add it back.
    take_aich_digests(*l);
    take_bcid_digests(*l, bcid_ring_size);
    std::uint8_t digest[md4_digest_size];
    md4_finish(&l->md4, digest);
    // Moved out before release clears the lane's list. The lane is then free before any result is
    // published.
    std::vector<emule_bcid_entry> bcids = std::move(l->bcids);
    release(*l);
    const std::string actual(reinterpret_cast<const char*>(digest), sizeof digest);
    std::string expected;
    const auto index = static_cast<std::uint32_t>(job.start / _cfg_info_ptr->part_size());
    if (!_cfg_info_ptr->get_part_hash(index, expected)) {
        // The file has part hashes but this one is not known, so there is no verdict. The job
        // still counts as done, not failed.
        if (_cfg_info_ptr->part_count() != 0) {
            on_part_error(job, data_error_no_part_hash);
            _event_publisher_ptr->hash_job_done(job);
            return;
        }
        // Without part hashes the file hash stands in for the part's.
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
    // The largest amount, not the sum: the contexts hash the same bytes side by side, so adding
    // them would count a slab several times. Bytes not yet submitted are not included.
    queued = std::max(queued, l->aich_groups.queued());
    queued = std::max(queued, pending_queued(l->bcid_pending, l->bcid_idle, l->bcid_sha1));
    return queued;
}

void emule_part_check::on_job_failed(const range& job) {
    if (!_jobs.empty() && _jobs.front() == job) _jobs.pop_front();
    // No MD4 verdict is given, but release still records the AICH leaves of the blocks that were
    // read whole.
    if (lane* l = find_lane(job)) release(*l);
    _event_publisher_ptr->hash_job_failed(job);
}

void emule_part_check::on_part_ok(const range& part) {
    _cfg_info_ptr->unproven_ranges().remove_range(part);
    _cfg_info_ptr->verified_ranges().add_range(part);
    // Only a part that lies wholly on disk is recorded as verified there and saved; otherwise just
    // the verified ranges change.
    if (_cfg_info_ptr->on_disk_ranges().is_contain(part)) {
        _cfg_info_ptr->verified_parts_on_disk().add_range(part);
        if (_cfg_info_manager_ptr != nullptr) _cfg_info_manager_ptr->save_or_report();
    }
    _event_publisher_ptr->range_verified(part, false);
    _event_publisher_ptr->on_range_verified(part);
}

void emule_part_check::on_part_corrupt(const range& part) {
    // A part with no unproven bytes keeps its range sets here, and the event alone reports it.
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
    // Saved after all the sets have dropped the part and before the event, so listeners see the
    // final state.
    if (_cfg_info_manager_ptr != nullptr) _cfg_info_manager_ptr->save_or_report();
    _event_publisher_ptr->on_range_corrupt(part, {});
}

// Only publishes the code and touches no range set; on_job_done still announces the end of the job
// afterwards.
void emule_part_check::on_part_error(const range& part, std::uint32_t code) {
    (void)part;
    _event_publisher_ptr->error(code);
}
