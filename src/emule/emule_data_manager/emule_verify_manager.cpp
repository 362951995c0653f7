#include "emule/emule_data_manager/emule_verify_manager.h"

#include <algorithm>
#include <functional>

#include "emule/emule_data_manager/emule_aich_recovery.h"
#include "emule/emule_data_manager/emule_cfg_info.h"
#include "emule/emule_data_manager/emule_cfg_info_manager.h"
#include "emule/emule_data_manager/emule_data_event_publisher.h"
#include "emule/emule_data_manager/emule_file_manager.h"
#include "emule/emule_data_manager/emule_held_writes.h"
#include "emule/emule_data_manager/emule_ich_recovery.h"
#include "emule/emule_data_manager/emule_id_calculator.h"
#include "emule/emule_data_manager/emule_io_transfer.h"
#include "emule/emule_data_manager/emule_part_check.h"
#include "emule/emule_data_manager/emule_part_recovery.h"
#include "platform/assertion.h"
#include "runtime/setting_accessors.h"
#include "runtime/thread_delegate_call.h"

namespace {

// One later step of the hash calculation manager, as a posted call.
class step_call : public delegate_call_base {
public:
    explicit step_call(std::function<void()> step) : _step(std::move(step)) {}
    void run() override { _step(); }

private:
    std::function<void()> _step;
};

}  // namespace

emule_verify_manager::emule_verify_manager(emule_data_event_publisher* publisher, emule_cfg_info* cfg_info,
                                           emule_cfg_info_manager* cfg_info_manager, emule_io_transfer* io_transfer,
                                           emule_file_manager* file_manager)
    : _event_publisher_ptr(publisher),
      _cfg_info_ptr(cfg_info),
      _cfg_info_manager_ptr(cfg_info_manager),
      _io_transfer_ptr(io_transfer),
      _file_manager_ptr(file_manager) {
    morvane_assert(_event_publisher_ptr);
    morvane_assert(_cfg_info_ptr);
    morvane_assert(_io_transfer_ptr);
    morvane_assert(_file_manager_ptr);
    const std::int32_t limit = get_ich_queue_len();
    _ich_limit = limit > 0 ? static_cast<std::size_t>(limit) : 1;

    // With a running kernel thread the hash jobs yield between turns; without
    // one a posted step would never run, so they work straight through.
    _step_poster_ptr = std::make_unique<thread_delegate_call>();
    emule_hash_calc_manager::post_function post;
    if (!_step_poster_ptr->is_closed()) {
        thread_delegate_call* poster = _step_poster_ptr.get();
        post = [poster](std::function<void()> step) { poster->post(new step_call(std::move(step))); };
    }
    const bool yields = static_cast<bool>(post);
    _hash_calc_manager_ptr = std::make_unique<emule_hash_calc_manager>(this, std::move(post));
    // The part checks hash on the hash library's workers: the manager waits
    // for them to be told, not by looking again on every turn.
    if (yields) _hash_calc_manager_ptr->set_progress_source(&emule_hash_progress::kernel());
    _part_check_ptr = std::make_unique<emule_part_check>(_event_publisher_ptr, _cfg_info_ptr, _cfg_info_manager_ptr,
                                                         _hash_calc_manager_ptr.get());
    _id_calculator_ptr = std::make_unique<emule_id_calculator>(_event_publisher_ptr, _cfg_info_ptr,
                                                               _cfg_info_manager_ptr, _hash_calc_manager_ptr.get());
    _budget.limit = max_correction_bytes_per_task;
    _aich_recovery_ptr =
        std::make_unique<emule_aich_recovery>(_event_publisher_ptr, _cfg_info_ptr, _io_transfer_ptr, this, &_budget);
    _ich_recovery_ptr = std::make_unique<emule_ich_recovery>(_event_publisher_ptr, _cfg_info_ptr, _io_transfer_ptr,
                                                             this, this, &_budget);
    // The part checks hash the bytes just written from the io transfer's
    // copies of them, in place of reading them back. The copies cost the
    // kernel thread a copy of every byte written (a download ran about 8%
    // slower with copies that no check took): none are kept for a part
    // check that does not take them.
    if (_part_check_ptr->takes_held_bytes())
        _io_transfer_ptr->hold_writes(_cfg_info_ptr->file_size(), _cfg_info_ptr->part_size());
    _event_publisher_ptr->add_inner_listener(this);
}

emule_verify_manager::~emule_verify_manager() {
    _event_publisher_ptr->remove_inner_listener(this);
    _io_transfer_ptr->hold_writes(0, 0);
    _ich_recovery_ptr.reset();
    _aich_recovery_ptr.reset();
    _id_calculator_ptr.reset();
    _part_check_ptr.reset();
    _hash_calc_manager_ptr.reset();
    // Steps still queued are cancelled, never run.
    _step_poster_ptr.reset();
}

// Until this call both pointers are null: start_ich() then has parts downloaded again, and
// start_aich_recovery() ignores them.
void emule_verify_manager::set_recoveries(std::unique_ptr<emule_part_recovery> aich,
                                          std::unique_ptr<emule_part_recovery> ich) {
    _aich_recovery_ptr = std::move(aich);
    _ich_recovery_ptr = std::move(ich);
}

bool emule_verify_manager::is_idle() const { return _hash_calc_manager_ptr->idle(); }

void emule_verify_manager::save() {
    if (_cfg_info_manager_ptr != nullptr) _cfg_info_manager_ptr->save_or_report();
}

bool emule_verify_manager::is_under_recovery(const range& part) const {
    return (_aich_recovery_ptr && _aich_recovery_ptr->has_part(part)) ||
           (_ich_recovery_ptr && _ich_recovery_ptr->has_part(part));
}

void emule_verify_manager::queue_part_checks(const range& r) {
    // Called for every packet written: the parts are counted off without a
    // list of their indexes.
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (!get_block_index_span(r, _cfg_info_ptr->file_size(), _cfg_info_ptr->part_size(), first, last)) return;
    for (std::uint64_t index = first; index <= last; ++index) {
        const range part = _cfg_info_ptr->part_range(index);
        if (part.empty() || !_cfg_info_ptr->written_ranges().is_contain(part)) continue;
        if (_cfg_info_ptr->verified_ranges().is_contain(part) && !_cfg_info_ptr->unproven_ranges().is_intersect(part))
            continue;
        if (_cfg_info_ptr->corrupt_ranges().is_intersect(part) || is_under_recovery(part)) continue;
        if (_part_check_ptr->is_queued(part)) continue;
        // The host loads the whole part at once instead of one read after
        // another behind the writes still queued. A part whose bytes are all
        // held is hinted too: without the hint a download from one source
        // ran at about half its rate.
        if (_io_transfer_ptr->is_opened()) _io_transfer_ptr->hint(part);
        _part_check_ptr->add_job(part);
    }
}

// Called wherever the last missing condition may be met: at the end of start(), after a disk
// report and after each hash job.
void emule_verify_manager::check_complete() {
    if (_completion_raised || !_hash_calc_manager_ptr->idle() || !_cfg_info_ptr->is_complete()) return;
    if (!_id_calculator_ptr->all_ids_computed()) return;
    // Set before the event, so a nested call made while listeners handle it cannot raise
    // completion twice.
    _completion_raised = true;
    _event_publisher_ptr->complete();
}

void emule_verify_manager::start() {
    if (_cfg_info_ptr->on_disk_ranges().empty()) return;
    const int state = _file_manager_ptr->state();
    if ((state & (emule_file_manager::state_not_opened | emule_file_manager::state_closed)) != 0) return;
    const bool complete = _cfg_info_ptr->is_complete();
    // Held bytes whose state is not trusted (those of a lost state, or a file
    // changed since its last save) are checked again, verified or not.
    const bool recheck = !_cfg_info_ptr->unproven_ranges().empty();
    if (complete && !recheck && _id_calculator_ptr->all_ids_computed()) {
        // Everything was proven and saved, but the move to the final name did
        // not happen (the process ended first, or the move failed).
        check_complete();
        return;
    }

    // AICH leaves: a hashed block that is not verified is not trusted; a
    // verified block without a leaf gets one. This comes first: a part check
    // queued below may hash its first blocks at once.
    std::vector<range> blocks;
    const std::uint64_t size = _cfg_info_ptr->file_size();
    for (std::uint64_t index = 0; index * _cfg_info_ptr->part_size() < size; ++index) {
        split_range_by_aich_block(_cfg_info_ptr->part_range(index), blocks);
        for (const range& block : blocks) {
            const bool hashed = _cfg_info_ptr->get_aich_hashed_ranges().is_contain(block);
            const bool verified = _cfg_info_ptr->verified_ranges().is_contain(block);
            if (hashed && !verified) {
                _cfg_info_ptr->aich_hashed_ranges().remove_range(block);
            } else if (verified && !hashed) {
                _id_calculator_ptr->queue_aich_job(block);
            }
        }
    }

    if (!complete || recheck) {
        range_queue unverified;
        _cfg_info_ptr->on_disk_ranges().subtract_to(_cfg_info_ptr->verified_parts_on_disk(), unverified);
        unverified.unite(_cfg_info_ptr->unproven_ranges());
        for (const range& r : unverified.ranges()) queue_part_checks(r);
    }

    std::string cid;
    if (!_cfg_info_ptr->get_cid(cid)) _id_calculator_ptr->queue_cid_jobs(range());

    range_queue covered;
    range_queue uncovered;
    _id_calculator_ptr->get_bcid_covered(covered);
    _cfg_info_ptr->verified_ranges().subtract_to(covered, uncovered);
    for (const range& r : uncovered.ranges()) _id_calculator_ptr->queue_bcid_jobs(r);

    check_complete();
}

// A part beyond the limit waits until range_repaired() frees a slot. With a limit of 2 and two
// parts running, a third goes into the waiting set, where offering it again changes nothing.
void emule_verify_manager::start_ich(const range& part) {
    if (part.empty() || is_under_recovery(part)) return;
    if (!_ich_recovery_ptr) {
        redownload_part(part);
        return;
    }
    if (_ich_running.size() < _ich_limit) {
        // The part may have been waiting from an earlier call; left there, it would be taken a
        // second time.
        _ich_waiting.erase(part);
        // Entered before start(), so that a repair finishing inside that call finds its slot to
        // free.
        _ich_running.insert(part);
        _ich_recovery_ptr->start(part);
    } else {
        _ich_waiting.insert(part);
    }
}

// Forgets everything recorded about the part so that it counts as never downloaded. A second call
// for the same part stops at the empty written set and raises no further events.
void emule_verify_manager::redownload_part(const range& part) {
    // Only a whole part that is written and not proven goes again.
    const range whole = _cfg_info_ptr->part_range(part.start / _cfg_info_ptr->part_size());
    // Any verified byte protects the part, since dropping it would throw away proven data.
    if (!(whole == part) || _cfg_info_ptr->verified_ranges().is_intersect(part)) return;
    // A check still queued has yet to give its verdict on these bytes.
    if (_part_check_ptr->is_queued(part)) return;
    range_queue written;
    _cfg_info_ptr->written_ranges().intersect_to(part, written);
    if (written.empty()) return;

    const auto index = static_cast<std::uint32_t>(part.start / _cfg_info_ptr->part_size());
    std::vector<std::string> resource_ids;
    if (const auto* resources = _cfg_info_ptr->resource_record().part_resources(index)) {
        // The ids are copied now because removing the part from the record below destroys the map
        // they come from.
        for (const auto& entry : *resources) resource_ids.push_back(entry.first);
    }
    _io_transfer_ptr->discard(written);
    // With the bytes gone from the written ranges, a late disk report for them is filtered out in
    // on_disk().
    _cfg_info_ptr->written_ranges().remove_range(part);
    _cfg_info_ptr->on_disk_ranges().remove_range(part);
    _cfg_info_ptr->corrupt_ranges().remove_range(part);
    _cfg_info_ptr->aich_hashed_ranges().remove_range(part);
    // Credits are cleared so that, if the next copy is corrupt too, only its own resources are
    // named.
    _cfg_info_ptr->resource_record().remove(part);
    // Saved before the events, so listeners act on a state that has already been handed to
    // storage.
    save();
    _event_publisher_ptr->range_corrupt(part);
    _event_publisher_ptr->on_range_corrupt(part, resource_ids);
}

// A part that ICH is already repairing is refused, while one that only waits for ICH moves over to
// AICH. Without an AICH object the call does nothing; unlike start_ich(), it does not fall back to
// a new download.
void emule_verify_manager::start_aich_recovery(const range& part, const std::uint8_t* data, std::uint32_t length) {
    if (part.empty() || is_under_recovery(part) || !_aich_recovery_ptr) return;
    // If the part stayed in the waiting set, range_repaired() could pick it for a freed slot,
    // start_ich() would refuse it, and that turn would be lost to the other waiting parts.
    _ich_waiting.erase(part);
    _aich_recovery_ptr->apply(part, data, length);
}

range_queue emule_verify_manager::get_recovering_ranges() const {
    range_queue out;
    if (_aich_recovery_ptr) out.unite(_aich_recovery_ptr->get_recovering_ranges());
    if (_ich_recovery_ptr) out.unite(_ich_recovery_ptr->get_recovering_ranges());
    return out;
}

// A plain sum suffices because both start methods refuse a part that either recovery holds, so no
// part is taken by both.
std::uint64_t emule_verify_manager::get_repair_bytes() const {
    std::uint64_t bytes = 0;
    if (_aich_recovery_ptr) bytes += _aich_recovery_ptr->get_repair_bytes();
    if (_ich_recovery_ptr) bytes += _ich_recovery_ptr->get_repair_bytes();
    return bytes;
}

void emule_verify_manager::get_part_resources(const range& r,
                                              std::vector<std::pair<range_queue, std::string>>& out) const {
    out.clear();
    // Both recoveries fill one map, so a resource known to both gives one pair, and the result is
    // ordered by id.
    std::map<std::string, range_queue> resources;
    if (_aich_recovery_ptr) _aich_recovery_ptr->get_part_resources(r, resources);
    if (_ich_recovery_ptr) _ich_recovery_ptr->get_part_resources(r, resources);
    for (auto& [id, ranges] : resources) out.emplace_back(ranges, id);
}

void emule_verify_manager::feed_recovery(const range& block, const range_queue& under_repair, const std::uint8_t* data,
                                         const std::string& resource_id) {
    std::vector<std::uint64_t> indexes;
    for (const range& r : under_repair.ranges()) {
        get_block_indexes(r, _cfg_info_ptr->file_size(), _cfg_info_ptr->part_size(), indexes);
        for (const std::uint64_t index : indexes) {
            const range part = _cfg_info_ptr->part_range(index);
            const range piece = intersect_ranges(r, part);
            if (piece.empty() || !block.is_contain(piece)) continue;
            const std::uint8_t* bytes = data == nullptr ? nullptr : data + (piece.start - block.start);
            if (_aich_recovery_ptr && _aich_recovery_ptr->has_part(part)) {
                _aich_recovery_ptr->feed(part, piece, bytes, resource_id);
            } else if (_ich_recovery_ptr && _ich_recovery_ptr->has_part(part)) {
                _ich_recovery_ptr->feed(part, piece, bytes, resource_id);
            }
        }
    }
}

void emule_verify_manager::recheck_unverified_parts() {
    // Without the full hash set there is nothing to compare some parts with.
    if (!_cfg_info_ptr->is_hash_set_complete()) return;
    const int state = _file_manager_ptr->state();
    if ((state & (emule_file_manager::state_not_opened | emule_file_manager::state_closed)) != 0) return;
    for (const range& r : _cfg_info_ptr->written_ranges().ranges()) queue_part_checks(r);
}

void emule_verify_manager::on_aich_blocks_good(const std::vector<range>& blocks) {
    for (const range& block : blocks) {
        _cfg_info_ptr->verified_ranges().add_range(block);
        // The false flag tells listeners that these bytes were proven as they stood, without
        // repair.
        _event_publisher_ptr->range_verified(block, false);
        _event_publisher_ptr->on_range_verified(block);
    }
}

void emule_verify_manager::on_aich_blocks_repaired(const std::vector<range>& blocks,
                                                   const std::vector<std::string>& hashes) {
    const std::vector<range>& ok_blocks = blocks;
    const std::vector<std::string>& ok_block_hashs = hashes;
    // Blocks and hashes are paired by index, so the two lists must have the same length.
    morvane_assert(ok_blocks.size() == ok_block_hashs.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const range& block = blocks[i];
        // Leaves the corrupt set before entering the verified one, so the block is not in both.
        _cfg_info_ptr->corrupt_ranges().remove_range(block);
        _cfg_info_ptr->verified_ranges().add_range(block);
        // An AICH leaf is a 20-byte SHA-1 digest. A block with a hash of another length still
        // becomes verified but gets no leaf; start() queues an AICH job for such blocks.
        if (hashes[i].size() == 20) {
            _cfg_info_ptr->aich_tree().set_block_hash(block.start, block.length,
                                                      reinterpret_cast<const std::uint8_t*>(hashes[i].data()));
            _cfg_info_ptr->aich_hashed_ranges().add_range(block);
        }
        _event_publisher_ptr->range_repaired(block);
        _event_publisher_ptr->range_verified(block, true);
        _event_publisher_ptr->on_range_verified(block);
    }
}

void emule_verify_manager::on_ich_part_repaired(const range& part, const std::string& resource_id,
                                                const std::vector<std::pair<range, std::string>>& block_hashes) {
    (void)resource_id;
    // The whole part becomes verified at once, however many block hashes came with it; these only
    // fill in AICH leaves.
    _cfg_info_ptr->corrupt_ranges().remove_range(part);
    _cfg_info_ptr->verified_ranges().add_range(part);
    for (const auto& [block, hash] : block_hashes) {
        if (hash.size() != 20) continue;
        _cfg_info_ptr->aich_tree().set_block_hash(block.start, block.length,
                                                  reinterpret_cast<const std::uint8_t*>(hash.data()));
        _cfg_info_ptr->aich_hashed_ranges().add_range(block);
    }
    // Names the exact part given to start_ich(), because range_repaired() looks it up by equality
    // to free the ICH slot.
    _event_publisher_ptr->range_repaired(part);
    _event_publisher_ptr->range_verified(part, true);
    _event_publisher_ptr->on_range_verified(part);
}

std::int32_t emule_verify_manager::read(std::uint64_t position, std::uint8_t* buffer, std::uint32_t length) {
    // A new data file is registered before its creation completes; until it
    // has its path its bytes are not readable yet (they become readable as
    // they reach the disk).
    if (_io_transfer_ptr->file_id() != -1 && !_io_transfer_ptr->is_opened()) return 0;
    return _io_transfer_ptr->read(buffer, range(position, length), true);
}

void emule_verify_manager::hint(const range& r) { _io_transfer_ptr->hint(r); }

bool emule_verify_manager::crosses_part_edge(const range& block) const {
    const std::uint64_t part_size = _cfg_info_ptr->part_size();
    return !block.empty() && part_size != 0 && block.start / part_size != (block.end() - 1) / part_size;
}

bool emule_verify_manager::waits_for_crossing_bcid(const range& r) const {
    const std::uint64_t size = _cfg_info_ptr->bcid_block_size();
    if (size == 0 || r.empty() || _cfg_info_ptr->get_bcid_digest().has_value()) return false;
    std::string known;
    for (std::uint64_t index = r.start / size; index <= (r.end() - 1) / size; ++index) {
        const range block = get_block_range(index, _cfg_info_ptr->file_size(), size);
        if (crosses_part_edge(block) && !_cfg_info_ptr->get_bcid(static_cast<std::uint32_t>(index), known)) return true;
    }
    return false;
}

emule_held_bytes emule_verify_manager::take_held(std::uint64_t position, std::uint64_t length, const range& job) {
    // Like reads, only once the file exists: a part of a file whose
    // creation fails is never proven from memory.
    emule_held_writes* held = _io_transfer_ptr->held_writes();
    if (held == nullptr || !_io_transfer_ptr->is_opened() || job.empty()) return {};
    const std::uint64_t part_size = _cfg_info_ptr->part_size();
    const std::uint64_t bcid_size = _cfg_info_ptr->bcid_block_size();
    if (part_size != 0 && job == _cfg_info_ptr->part_range(job.start / part_size)) {
        // A part check. The windows of a block-id block across the part's
        // edge stay held for the id calculator, which hashes that block
        // once both parts are proven.
        if (position < job.start || position >= job.end()) return {};
        const range window = emule_part_check::slab_window(job, position);
        return held->take(position, length, waits_for_crossing_bcid(window));
    }
    if (bcid_size != 0 && job.start % bcid_size == 0 &&
        job == get_block_range(job.start / bcid_size, _cfg_info_ptr->file_size(), bcid_size) && crosses_part_edge(job))
        return held->take(position, length);
    return {};
}

void emule_verify_manager::drop_held(const range& r, bool keep_handed) {
    emule_held_writes* held = _io_transfer_ptr->held_writes();
    if (held != nullptr) held->drop(range_queue(r), keep_handed);
}

void emule_verify_manager::range_verified(const range& r, bool repaired) {
    // No part check takes copies of proven bytes; those kept for the id
    // calculator stay.
    drop_held(r, true);
    _id_calculator_ptr->note_verified(r, repaired);
}

void emule_verify_manager::range_corrupt(const range& r) {
    // The part is written again (or repaired in place).
    drop_held(r);
    _id_calculator_ptr->note_corrupt(r);
}

void emule_verify_manager::range_repaired(const range& r) {
    // Only a range equal to a running ICH part frees a slot; a repaired AICH block that matches
    // none starts nothing.
    if (_ich_running.erase(r) != 0 && !_ich_waiting.empty()) {
        // Copied before the erase, which destroys the element. Waiting parts are taken in set
        // order, not in order of arrival, and the slot just freed lets start_ich() run this one.
        const range next = *_ich_waiting.begin();
        _ich_waiting.erase(_ich_waiting.begin());
        start_ich(next);
    }
    _id_calculator_ptr->note_repaired(r);
}

void emule_verify_manager::on_disk(const range_queue& ranges) {
    const range_queue& io_complete_ranges = ranges;
    morvane_assert(!io_complete_ranges.ranges().empty());
    // Only written bytes can be on disk: a report of bytes dropped meanwhile
    // (a part that is downloaded again) does not bring them back.
    range_queue reported;
    ranges.intersect_to(_cfg_info_ptr->written_ranges(), reported);
    range_queue& on_disk_ranges = _cfg_info_ptr->on_disk_ranges();
    on_disk_ranges.unite(reported);
    const range_queue& on_disk_ok_parts = _cfg_info_ptr->verified_parts_on_disk();
    // Holds because redownload_part(), which takes bytes off the disk set, refuses parts with
    // verified bytes.
    morvane_assert(on_disk_ranges.is_contain(on_disk_ok_parts));

    range_queue unverified_on_disk;
    on_disk_ranges.subtract_to(on_disk_ok_parts, unverified_on_disk);
    std::vector<range> verified;
    // Joins earlier and new disk bytes: if a verified part from 0 to 100 had only 0 to 60 on disk,
    // a report of 60 to 100 makes the whole part appear here.
    _cfg_info_ptr->verified_ranges().get_intersection(unverified_on_disk, verified);
    std::vector<std::uint64_t> indexes;
    for (const range& r : verified) {
        get_block_indexes(r, _cfg_info_ptr->file_size(), _cfg_info_ptr->part_size(), indexes);
        for (const std::uint64_t index : indexes) {
            const range part = _cfg_info_ptr->part_range(index);
            // A part counts only when all of it is both verified and on disk; partial ones wait
            // for a later report.
            if (r.is_contain(part)) _cfg_info_ptr->verified_parts_on_disk().add_range(part);
        }
    }
    // Runs after all the range sets are updated, so the saved state is consistent.
    save();
    // Bytes on disk are readable: a hash job that waits for them goes on.
    _hash_calc_manager_ptr->on_read_done(reported);
    check_complete();
}

// Hash jobs are served first; ICH hears of the read only while it holds parts.
void emule_verify_manager::read_done(const range_queue& ranges) {
    _hash_calc_manager_ptr->on_read_done(ranges);
    if (_ich_recovery_ptr && _ich_recovery_ptr->has_parts()) {
        for (const range& r : ranges.ranges()) _ich_recovery_ptr->on_read_done(r);
    }
}

void emule_verify_manager::read_failed(const range_queue& ranges) { _hash_calc_manager_ptr->on_read_failed(ranges); }

void emule_verify_manager::range_written(const range& r) {
    queue_part_checks(r);
    _id_calculator_ptr->note_written(r);
}

// The range does not matter: whichever job ends last may be the one that completes the download.
void emule_verify_manager::hash_job_done(const range& r) {
    (void)r;
    check_complete();
}
