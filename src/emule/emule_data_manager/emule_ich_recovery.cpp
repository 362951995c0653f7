/*
 * Repairs corrupt parts by trying each resource's bytes over a copy of what the disk holds. start
 * takes a part and begins filling its disk copy, which on_read_done continues when more can be
 * read. feed passes each delivery to check, which either settles it as equal to the disk or
 * buffers it, and tries an MD4 when a block is newly complete. The verdict makes feed write the
 * part back and give it up, blame the resource, or wait. Each change in buffered bytes is noted in
 * the shared budget, when there is one.
 */
#include "emule/emule_data_manager/emule_ich_recovery.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "emule/emule_data_manager/emule_cfg_info.h"
#include "emule/emule_data_manager/emule_data_event_publisher.h"
#include "emule/emule_data_manager/emule_hash_calc_manager.h"
#include "emule/emule_data_manager/emule_io_transfer.h"
#include "emule/emule_data_manager/emule_recovery_support.h"
#include "platform/assertion.h"
#include "platform/hash/hash.h"

namespace {

constexpr std::uint64_t ich_block_size = 184320;

// The ranges of a and b together, in file order, each tagged with whether
// it came from a (a and b do not overlap).
std::vector<std::pair<range, bool>> interleave(const range_queue& a, const range_queue& b) {
    std::vector<std::pair<range, bool>> out;
    for (const range& r : a.ranges()) out.emplace_back(r, true);
    for (const range& r : b.ranges()) out.emplace_back(r, false);
    // Hashing needs the bytes in file order, and since the two sets do not overlap, the start
    // alone decides it.
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first.start < y.first.start; });
    return out;
}

}  // namespace

emule_ich_recovery::emule_ich_recovery(emule_data_event_publisher* publisher, emule_cfg_info* cfg_info,
                                       emule_io_transfer* io_transfer, emule_hash_file_helper* reader,
                                       emule_recovery_results* results, emule_correction_budget* budget)
    : _event_publisher_ptr(publisher),
      _cfg_info_ptr(cfg_info),
      _io_transfer_ptr(io_transfer),
      _reader_ptr(reader),
      _results_ptr(results),
      _budget_ptr(budget) {
    morvane_assert(_event_publisher_ptr);
    morvane_assert(_cfg_info_ptr);
    morvane_assert(_io_transfer_ptr);
    morvane_assert(_reader_ptr);
    morvane_assert(_results_ptr);
}

emule_ich_recovery::~emule_ich_recovery() {
    // Bytes still buffered are taken off the budget here, because it outlives this object and
    // would go on counting them.
    for (auto& [part, state] : _parts) {
        while (!state.resources.empty()) drop_resource(state, state.resources.begin());
        if (_budget_ptr != nullptr && state.disk) _budget_ptr->note(state.disk->held_bytes(), 0);
    }
}

void emule_ich_recovery::start(const range& part) {
    if (part.empty() || has_part(part)) return;
    std::string expected;
    // A file without part hashes is checked against its file hash. Otherwise the hash index is the
    // start divided by the part size, so with parts of 100 bytes the part at 200 has index 2. A
    // part whose hash cannot be had is not taken.
    if (_cfg_info_ptr->part_count() != 0) {
        if (!_cfg_info_ptr->get_part_hash(static_cast<std::uint32_t>(part.start / _cfg_info_ptr->part_size()),
                                          expected))
            return;
    } else {
        expected = _cfg_info_ptr->file_hash();
    }
    part_state& state = _parts[part];
    morvane_assert(!state.disk);
    state.disk = std::make_unique<emule_correct_buffer>(part.start, part.length);
    state.part = part;
    // Must be set before read_back, which only moves the front of this range forward as bytes
    // arrive.
    state.unread = part;
    state.expected_md4 = expected;
    read_back(state, part);

    repair_log("ICH: part " + range_text(part) + " taken");
    // The part is already in the map when the events go out, so a handler that asks has_part gets
    // true.
    _cfg_info_ptr->verified_ranges().remove_range(part);
    _cfg_info_ptr->corrupt_ranges().add_range(part);
    _event_publisher_ptr->range_corrupt(part);
    _event_publisher_ptr->on_range_corrupt(part, resources_of_range(*_cfg_info_ptr, part));
}

void emule_ich_recovery::add_to_disk_copy(part_state& state, const range& r, const std::uint8_t* bytes) {
    if (state.disk->is_complete()) return;
    const std::uint64_t before = state.disk->held_bytes();
    // Unread stays one range, so it shrinks only from its front: with 0 to 100 unread, bytes 0 to
    // 64 leave 64 to 100.
    if (state.disk->add_data(r, bytes) && r.start == state.unread.start) {
        const std::uint64_t taken = std::min(r.length, state.unread.length);
        state.unread = range(state.unread.start + taken, state.unread.length - taken);
    }
    if (_budget_ptr != nullptr) _budget_ptr->note(before, state.disk->held_bytes());
}

// Takes r by value because on_read_done passes state.unread itself, which add_to_disk_copy changes
// during the loop. 150000 bytes are read as 65536, 65536 and 18928. A short read goes on from
// where it ended; a result of zero or less stops, and the rest stays unread for a later
// on_read_done.
void emule_ich_recovery::read_back(part_state& state, range r) {
    std::vector<std::uint8_t> buffer(read_step);
    while (!r.empty()) {
        const range chunk(r.start, std::min<std::uint64_t>(r.length, read_step));
        const std::int32_t n = _reader_ptr->read(chunk.start, buffer.data(), static_cast<std::uint32_t>(chunk.length));
        if (n <= 0) return;
        const range got(chunk.start, std::min<std::uint64_t>(static_cast<std::uint64_t>(n), chunk.length));
        add_to_disk_copy(state, got, buffer.data());
        r = range(r.start + got.length, r.length - got.length);
    }
}

void emule_ich_recovery::on_read_done(const range& r) {
    for (auto& [part, state] : _parts) {
        if (part.start >= r.end()) break;
        if (state.unread.empty()) continue;
        const range overlap = intersect_ranges(r, state.unread);
        // Only a read that covers the front of the unread range is of use: with 64 to 100 unread,
        // a report of 80 to 100 is passed over.
        if (overlap.empty() || overlap.start != state.unread.start) continue;
        read_back(state, overlap);
        // The rest is tried too, since bytes beyond the reported range may be readable by now.
        if (!state.unread.empty()) read_back(state, state.unread);
    }
}

bool emule_ich_recovery::same_as_disk(const part_state& state, const range& r, const std::uint8_t* data) const {
    // Null data counts as equal to the disk, so check settles the range without buffering
    // anything.
    if (data == nullptr) return true;
    // Bytes not yet read back cannot be compared, so they count as different and check buffers
    // them.
    if (!state.disk->get_buffered_ranges().is_contain(r)) return false;
    emule_correct_buffer::piece_list pieces;
    state.disk->get_pieces(r, pieces);
    for (const auto& [portion, bytes] : pieces)
        if (std::memcmp(bytes, data + (portion.start - r.start), portion.length) != 0) return false;
    return true;
}

// True when a block touched by r is known in full from this resource, differs from the disk
// somewhere and has not been through an MD4 yet. The last condition keeps a block that was already
// tried from causing the same hash again.
bool emule_ich_recovery::ready(const part_state& state, const range& r, const resource_copy& copy) const {
    range_queue known = copy.buffer->get_buffered_ranges();
    known.unite(copy.settled);
    // Blocks count from the start of the part: a delivery 200000 bytes into it begins in block 1,
    // which starts at 184320. The last block may be shorter.
    const std::uint64_t first = (r.start - state.part.start) / ich_block_size;
    for (std::uint64_t start = state.part.start + first * ich_block_size; start < r.end() && start < state.part.end();
         start += ich_block_size) {
        const range block(start, std::min(ich_block_size, state.part.end() - start));
        if (known.is_contain(block) && copy.buffer->get_buffered_ranges().is_intersect(block) &&
            !copy.settled.is_contain(block))
            return true;
    }
    return false;
}

// The resource's own bytes win wherever it has them. The disk copy must hold all the rest of r;
// candidate_md4 makes sure of that for the whole part before any hashing.
void emule_ich_recovery::hash_over(const part_state& state, const range& r, const emule_correct_buffer& mine,
                                   const std::function<void(const std::uint8_t*, std::size_t)>& update) const {
    range_queue own;
    mine.get_buffered_ranges().intersect_to(r, own);
    range_queue rest(r);
    rest.subtract(own);
    emule_correct_buffer::piece_list pieces;
    for (const auto& [part_range, from_mine] : interleave(own, rest)) {
        (from_mine ? mine : *state.disk).get_pieces(part_range, pieces);
        for (const auto& [portion, bytes] : pieces) update(bytes, portion.length);
    }
}

bool emule_ich_recovery::candidate_md4(const part_state& state, const resource_copy& copy, std::string& out) const {
    range_queue rest(state.part);
    rest.subtract(copy.buffer->get_buffered_ranges());
    // While the disk copy lacks a needed byte there is no digest. check then leaves the buffered
    // bytes unsettled, so a later delivery can still lead to a try.
    if (!state.disk->get_buffered_ranges().is_contain(rest)) return false;
    md4_context context;
    md4_starts(&context);
    hash_over(state, state.part, *copy.buffer,
              [&](const std::uint8_t* bytes, std::size_t length) { md4_update(&context, bytes, length); });
    std::uint8_t digest[md4_digest_size];
    md4_finish(&context, digest);
    // The digest is kept as raw bytes with an explicit length, since it may contain zeros.
    out.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    return true;
}

// Take a part of three blocks where a resource sends the first equal to the disk: it is settled.
// The second differs, so an MD4 is tried; if it does not match, that block is settled as well. The
// third is equal again, which settles the whole part without a match and returns -1.
int emule_ich_recovery::check(part_state& state, const range& data_range, const std::uint8_t* data,
                              const std::string& resource_id) {
    const range overlap = intersect_ranges(data_range, state.part);
    if (overlap.empty()) return 0;
    resource_copy& copy = state.resources[resource_id];
    if (!copy.buffer) copy.buffer = std::make_unique<emule_correct_buffer>(state.part.start, state.part.length);
    state.received.add_range(overlap);
    // Counts deliveries from all resources together. Once they cover the part without a repair,
    // the set starts again from empty, and get_recovering_ranges with it.
    if (state.received.is_contain(state.part)) state.received.clear();
    if (copy.settled.is_contain(overlap)) return 0;
    // A delivery may begin before the part: with data from 90 and a part from 100, the bytes
    // wanted start 10 further on.
    const std::uint8_t* bytes = data == nullptr ? nullptr : data + (overlap.start - data_range.start);
    if (same_as_disk(state, overlap, bytes)) {
        copy.settled.add_range(overlap);
    } else {
        const std::uint64_t before = copy.buffer->held_bytes();
        copy.buffer->add_data(overlap, bytes);
        if (_budget_ptr != nullptr) _budget_ptr->note(before, copy.buffer->held_bytes());
    }
    if (ready(state, overlap, copy)) {
        std::string md4;
        if (candidate_md4(state, copy, md4)) {
            // Settled whether or not the digest matches: these bytes have had their try, and the
            // next MD4 waits for another block with new differing bytes.
            copy.settled.unite(copy.buffer->get_buffered_ranges());
            if (md4 == state.expected_md4) {
                state.received.assign(state.part);
                return 1;
            }
        }
    }
    return copy.settled.is_contain(state.part) ? -1 : 0;
}

void emule_ich_recovery::feed(const range& part, const range& data_range, const std::uint8_t* data,
                              const std::string& resource_id) {
    auto it = _parts.find(part);
    if (it == _parts.end()) return;
    part_state& state = it->second;
    const int verdict = check(state, data_range, data, resource_id);
    if (verdict < 0) {
        // Only this resource's copy goes; the part stays held and the other resources keep their
        // progress.
        drop_resource(state, state.resources.find(resource_id));
        repair_log("ICH: blamed " + resource_id + " for part " + range_text(part));
        _event_publisher_ptr->on_range_corrupt(part, {resource_id});
        return;
    }
    if (verdict > 0) {
        // This refers into the part's map, so the write, the block hashes and the log line must
        // all come before the resources are dropped.
        const resource_copy& copy = state.resources.at(resource_id);
        write_back(state, resource_id);
        const auto hashes = block_hashes(state, copy);
        repair_log("ICH: part " + range_text(part) + " repaired from " + resource_id + " (" +
                   std::to_string(copy.buffer->get_buffered_bytes()) + " bytes differed)");
        while (!state.resources.empty()) drop_resource(state, state.resources.begin());
        if (_budget_ptr != nullptr) _budget_ptr->note(state.disk->held_bytes(), 0);
        // Ends the life of state. The part is removed before the result is reported, so has_part
        // is already false for whoever receives it; the hashes are a separate copy.
        _parts.erase(it);
        _results_ptr->on_ich_part_repaired(part, resource_id, hashes);
        return;
    }
    // The resource that has just delivered is spared, so that its new bytes are not thrown away at
    // once.
    if (_budget_ptr != nullptr && _budget_ptr->over()) shed(state, resource_id);
}

void emule_ich_recovery::write_back(part_state& state, const std::string& resource_id) {
    morvane_assert(_io_transfer_ptr);
    const resource_copy& copy = state.resources.at(resource_id);
    const range_queue& mine = copy.buffer->get_buffered_ranges();
    const std::uint64_t size = _cfg_info_ptr->file_size();
    range_queue pages;
    for (const range& r : mine.ranges()) {
        // Widens each range to whole pages: 5000 to 9000 becomes 4096 to 12288, or 4096 to 10000
        // when the file ends at 10000.
        const std::uint64_t start = r.start / page_size * page_size;
        const std::uint64_t end = std::min(size, (r.end() + page_size - 1) / page_size * page_size);
        pages.add_range(range(start, end - start));
    }
    morvane_assert(pages.is_contain(mine));
    range_queue fill;
    pages.subtract_to(mine, fill);
    // A widened page can reach beyond what the disk copy holds; bytes there are not rewritten.
    fill.intersect(state.disk->get_buffered_ranges());
    range_queue rewrite = fill;
    rewrite.unite(mine);

    // The discard and the change of records come before the writes, because they name the same
    // ranges and would otherwise hit the new bytes.
    _io_transfer_ptr->discard(rewrite);
    _cfg_info_ptr->on_disk_ranges().subtract(rewrite);
    for (const range& r : rewrite.ranges()) _cfg_info_ptr->resource_record().remove(r);
    // The old entries were removed first, so the rewritten ranges now name this resource alone,
    // including the page bytes that came from the disk copy.
    _cfg_info_ptr->resource_record().add(resource_id, rewrite);
    emule_correct_buffer::piece_list pieces;
    for (const range& r : mine.ranges()) {
        copy.buffer->get_pieces(r, pieces);
        for (const auto& [portion, bytes] : pieces) _io_transfer_ptr->write(bytes, portion);
    }
    // Fill and the resource's ranges never overlap, so neither group of writes can undo the other.
    for (const range& r : fill.ranges()) {
        state.disk->get_pieces(r, pieces);
        for (const auto& [portion, bytes] : pieces) _io_transfer_ptr->write(bytes, portion);
    }
}

std::vector<std::pair<range, std::string>> emule_ich_recovery::block_hashes(const part_state& state,
                                                                            const resource_copy& copy) const {
    morvane_assert(copy.buffer);
    std::vector<std::pair<range, std::string>> out;
    std::vector<range> blocks;
    split_range_by_aich_block(state.part, blocks);
    for (const range& block : blocks) {
        // A block without any of the resource's bytes is the same as on disk and gets no entry. A
        // touched block is hashed whole, with the disk copy supplying what the resource did not
        // change.
        if (!copy.buffer->get_buffered_ranges().is_intersect(block)) continue;
        sha1_context context;
        sha1_starts(&context);
        hash_over(state, block, *copy.buffer,
                  [&](const std::uint8_t* bytes, std::size_t length) { sha1_update(&context, bytes, length); });
        std::uint8_t digest[sha1_digest_size];
        sha1_finish(&context, digest);
        out.emplace_back(block, std::string(reinterpret_cast<const char*>(digest), sizeof digest));
    }
    return out;
}

void emule_ich_recovery::drop_resource(part_state& state, std::map<std::string, resource_copy>::iterator it) {
    // feed passes the result of a find, so the end iterator is accepted and does nothing.
    if (it == state.resources.end()) return;
    if (_budget_ptr != nullptr && it->second.buffer) _budget_ptr->note(it->second.buffer->held_bytes(), 0);
    state.resources.erase(it);
}

// Needs a budget; feed checks for one before calling. With copies of 300, 100 and 200 bytes and
// the 100 one kept, the 200 one goes first. Dropping a copy also loses its settled ranges. Only
// this part's resources are considered, so the budget may still be exceeded when none but the kept
// one is left.
void emule_ich_recovery::shed(part_state& state, const std::string& keep) {
    // The resource of the part holding the fewest bytes goes first; it
    // starts over with its next delivery.
    while (_budget_ptr->over()) {
        auto least = state.resources.end();
        for (auto it = state.resources.begin(); it != state.resources.end(); ++it) {
            if (it->first == keep || !it->second.buffer) continue;
            if (least == state.resources.end() || it->second.buffer->held_bytes() < least->second.buffer->held_bytes())
                least = it;
        }
        if (least == state.resources.end()) return;
        drop_resource(state, least);
    }
}

range_queue emule_ich_recovery::get_recovering_ranges() const {
    range_queue out;
    for (const auto& [part, state] : _parts) out.unite(state.received);
    return out;
}

// Each part counts the resource that has got furthest, not the sum: settled lengths of 300 and 500
// add 500, since the copies cover the same part.
std::uint64_t emule_ich_recovery::get_repair_bytes() const {
    std::uint64_t bytes = 0;
    for (const auto& [part, state] : _parts) {
        std::uint64_t most = 0;
        for (const auto& [id, copy] : state.resources) most = std::max(most, copy.settled.total_length());
        bytes += most;
    }
    return bytes;
}

// Reports only bytes buffered as different from the disk, and only for parts lying wholly inside
// r. A resource active in several parts gets them joined under one id.
void emule_ich_recovery::get_part_resources(const range& r, std::map<std::string, range_queue>& out) const {
    for (const auto& [part, state] : _parts) {
        if (!r.is_contain(part)) continue;
        for (const auto& [id, copy] : state.resources)
            if (copy.buffer) out[id].unite(copy.buffer->get_buffered_ranges());
    }
}

range_queue emule_ich_recovery::disk_ranges(const range& part) const {
    auto it = _parts.find(part);
    // A part that is not held gives an empty set.
    return it == _parts.end() ? range_queue() : it->second.disk->get_buffered_ranges();
}

// Adds up the disk copies and the resources' buffers, the same amounts that are noted in the
// budget as they change.
std::uint64_t emule_ich_recovery::held_bytes() const {
    std::uint64_t bytes = 0;
    for (const auto& [part, state] : _parts) {
        bytes += state.disk->held_bytes();
        for (const auto& [id, copy] : state.resources)
            if (copy.buffer) bytes += copy.buffer->held_bytes();
    }
    return bytes;
}
