/*
 * Recovery data enter through apply, which runs its checks from cheap to costly and leaves an
 * entry in _parts only when every block of the part could be judged. feed then gathers each
 * resource's bytes for the bad blocks of that entry, tests a full copy against the hash the tree
 * proves, and has write_blocks replace the bytes in the file. Changes in the bytes a copy holds
 * are noted in the optional budget, and feed ends by calling shed when that is exceeded. The
 * getters read the same maps to report progress.
 */
#include "emule/emule_data_manager/emule_aich_recovery.h"

#include <algorithm>
#include <cstring>

#include "emule/emule_data_manager/emule_cfg_info.h"
#include "emule/emule_data_manager/emule_data_event_publisher.h"
#include "emule/emule_data_manager/emule_io_transfer.h"
#include "emule/emule_data_manager/emule_part_recovery.h"
#include "emule/emule_data_manager/emule_recovery_support.h"
#include "platform/assertion.h"

namespace {

constexpr std::uint64_t aich_part_size = 9728000;
constexpr std::uint64_t aich_block_size = 184320;
constexpr std::size_t entry_hash_size = 20;

std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t read_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The node id is acceptable for the part: inside it, or the sibling of a
// node on its path.
bool names_part_node(std::uint64_t file_size, const range& part, std::uint32_t id) {
    range node;
    if (!aich_node_range(file_size, id, node)) return false;
    if (part.is_contain(node)) return true;
    // Ranges in the tree either nest or are disjoint, so a node that overlaps the part without
    // lying inside it is an ancestor, whose hash must be computed and not supplied. In a file of
    // 20000000 bytes with the part (0, 9728000), node 3 (0, 19456000) fails here. Node 2
    // (19456000, 544000) goes on and passes, because its parent, the root, contains the part.
    if (id < 2 || intersect_ranges(node, part).length != 0) return false;
    range parent;
    return aich_node_range(file_size, id >> 1, parent) && parent.is_contain(part);
}

}  // namespace

// The bits below the highest set one are the path from the root, read from high to low: 1 goes
// left, 0 goes right. In a file of 20000000 bytes, id 3 gives (0, 19456000), id 2 gives (19456000,
// 544000), and id 4 goes right twice to (19640320, 359680).
bool aich_node_range(std::uint64_t file_size, std::uint32_t id, range& out) {
    // Zero has no set bit, so the search for the highest one below would find no end.
    if (id == 0) return false;
    int depth = 31;
    while ((id >> depth) == 0) --depth;
    std::uint64_t start = 0;
    std::uint64_t size = file_size;
    bool left_branch = true;
    for (int bit = depth - 1; bit >= 0; --bit) {
        // A node larger than a part splits on part borders, any other on block borders. The
        // comparison is strict, so a node of exactly 9728000 bytes already splits into 53 blocks,
        // the last one holding 143360 bytes.
        const std::uint64_t base = size > aich_part_size ? aich_part_size : aich_block_size;
        if (size <= base) return false;
        const std::uint64_t blocks = (size + base - 1) / base;
        // With an odd count the extra unit goes left under the root or a left child, and right
        // under a right child: three units split 2 + 1 or 1 + 2.
        const std::uint64_t left_size = (left_branch ? (blocks + 1) / 2 : blocks / 2) * base;
        if (((id >> bit) & 1U) != 0) {
            size = left_size;
            left_branch = true;
        } else {
            start += left_size;
            size -= left_size;
            left_branch = false;
        }
    }
    out = range(start, size);
    return true;
}

bool check_aich_recovery_data(std::uint64_t file_size, const range& part, const std::uint8_t* data,
                              std::uint32_t length) {
    if (data == nullptr || length < 2) return false;
    std::size_t offset = 0;
    std::size_t entries = 0;
    // The data are two lists, each a 16-bit count followed by entries of an id and a 20-byte hash;
    // ids take 2 bytes in the first list and 4 in the second. One short entry and an empty second
    // list need 2 + 22 + 2 = 26 bytes.
    for (const std::size_t id_size : {std::size_t{2}, std::size_t{4}}) {
        if (length - offset < 2) return false;
        const std::size_t count = read_u16(data + offset);
        offset += 2;
        entries += count;
        if (entries > max_aich_recovery_entries) return false;
        const std::size_t entry_size = id_size + entry_hash_size;
        // Comparing with a quotient means that no untrusted product is formed: 43 bytes left hold
        // one 22-byte entry, so a count of 2 is refused before any entry is read.
        if (count > (length - offset) / entry_size) return false;
        for (std::size_t i = 0; i < count; ++i, offset += entry_size) {
            const std::uint32_t id = id_size == 2 ? read_u16(data + offset) : read_u32(data + offset);
            if (!names_part_node(file_size, part, id)) return false;
        }
    }
    return true;
}

emule_aich_recovery::emule_aich_recovery(emule_data_event_publisher* publisher, emule_cfg_info* cfg_info,
                                         emule_io_transfer* io_transfer, emule_recovery_results* results,
                                         emule_correction_budget* budget)
    : _event_publisher_ptr(publisher),
      _cfg_info_ptr(cfg_info),
      _io_transfer_ptr(io_transfer),
      _results_ptr(results),
      _budget_ptr(budget) {
    morvane_assert(_event_publisher_ptr);
    morvane_assert(_cfg_info_ptr);
    morvane_assert(_io_transfer_ptr);
    morvane_assert(_results_ptr);
}

emule_aich_recovery::~emule_aich_recovery() {
    // The budget outlives this object, so the bytes still held must be given back one copy at a
    // time; plain destruction of the maps would leave them counted.
    for (auto& [part, state] : _parts)
        for (auto& [block, copies] : state.blocks)
            for (auto& [id, copy] : copies) drop_copy(copy);
}

void emule_aich_recovery::drop_copy(block_copy& copy) {
    if (!copy.buffer) return;
    // The size has to be read while the buffer still exists.
    if (_budget_ptr != nullptr) _budget_ptr->note(copy.buffer->held_bytes(), 0);
    copy.buffer.reset();
}

void emule_aich_recovery::apply(const range& part, const std::uint8_t* data, std::uint32_t length) {
    // A part already under repair keeps its tree and gathered copies; further data for it are
    // ignored without a result.
    if (part.empty() || has_part(part)) return;
    const std::uint64_t size = _cfg_info_ptr->file_size();
    if (!check_aich_recovery_data(size, part, data, length)) {
        repair_log("AICH: recovery data of part " + range_text(part) + " refused");
        raise_part_corrupt(part);
        return;
    }
    auto tree = std::make_unique<AICH_hash_tree>(size);
    if (!tree->load_recovery_data(data, length)) {
        raise_part_corrupt(part);
        return;
    }
    tree->recalculate();
    // The size test comes before memcmp, because a root that is not known may be shorter than a
    // hash.
    const std::string trusted = _cfg_info_ptr->get_aich_root();
    if (!tree->is_hash_valid() || trusted.size() != aich_hash::size ||
        std::memcmp(tree->get_hash().data(), trusted.data(), aich_hash::size) != 0) {
        repair_log("AICH: recovery data of part " + range_text(part) + " do not prove the trusted root");
        raise_part_corrupt(part);
        return;
    }
    std::vector<range> blocks;
    split_range_by_aich_block(part, blocks);
    std::vector<range> good;
    std::vector<range> bad;
    for (const range& block : blocks) {
        aich_hash theirs;
        // One block without a proven hash rejects the whole part. Nothing is in _parts yet, so the
        // return leaves no half-made state behind.
        if (!tree->get_block_hash(block.start, block.length, theirs)) {
            raise_part_corrupt(part);
            return;
        }
        aich_hash ours;
        // A block whose hash on disk is unknown cannot be shown to match, so it counts as bad and
        // is fetched again.
        const bool known = _cfg_info_ptr->aich_tree().get_block_hash(block.start, block.length, ours);
        (known && ours == theirs ? good : bad).push_back(block);
    }
    part_state& state = _parts[part];
    state.tree = std::move(tree);
    // Indexing creates an entry without copies. The entry itself marks the block as bad until feed
    // erases it.
    for (const range& block : bad) state.blocks[block];
    std::uint64_t bad_bytes = 0;
    for (const range& block : bad) bad_bytes += block.length;
    repair_log("AICH: part " + range_text(part) + ": " + std::to_string(bad.size()) + " bad block(s) of " +
               std::to_string(blocks.size()) + ", " + std::to_string(bad_bytes) + " bytes to fetch again");
    if (!good.empty()) _results_ptr->on_aich_blocks_good(good);
    if (!bad.empty()) raise_blocks_bad(bad);
}

void emule_aich_recovery::feed(const range& part, const range& data_range, const std::uint8_t* data,
                               const std::string& resource_id) {
    auto part_it = _parts.find(part);
    if (part_it == _parts.end() || data_range.empty()) return;
    part_state& state = part_it->second;
    std::vector<range> repaired;
    std::vector<std::string> hashes;
    std::vector<range> bad;

    // The search lands on the first block that starts after the data's start, and the step back
    // catches one that starts at or before it. With bad blocks at 0 and 184320 and data from
    // 200000, the step returns to 184320. If the block found this way ends before the data, the
    // empty overlap skips it.
    auto it = state.blocks.upper_bound(range(data_range.start, range::open_length));
    if (it != state.blocks.begin()) --it;
    for (; it != state.blocks.end() && it->first.start < data_range.end(); ++it) {
        const range& block = it->first;
        const range overlap = intersect_ranges(block, data_range);
        if (overlap.empty()) continue;
        // A null pointer counts against the resource: it loses its copy of each bad block touched
        // and is blamed, even when it holds no copy yet.
        if (data == nullptr) {
            bad.push_back(block);
            continue;
        }
        block_copy& copy = it->second[resource_id];
        if (!copy.buffer) {
            copy.buffer = std::make_unique<emule_correct_buffer>(block.start, block.length);
            copy.sequence = _next_sequence++;
        }
        const std::uint64_t before = copy.buffer->held_bytes();
        // data points at data_range.start, not at the block: for data from 100000 and a block at
        // 184320, the bytes to add begin at offset 84320.
        const bool added = copy.buffer->add_data(overlap, data + (overlap.start - data_range.start));
        if (_budget_ptr != nullptr) _budget_ptr->note(before, copy.buffer->held_bytes());
        if (!added) continue;
        if (!copy.buffer->is_complete()) continue;
        std::uint8_t digest[20];
        copy.buffer->get_sha1(digest);
        aich_hash expected;
        aich_hash actual;
        actual.assign(digest, sizeof digest);
        // A full copy comes from one resource alone, so a mismatch can be blamed on that resource.
        if (state.tree->get_block_hash(block.start, block.length, expected) && expected == actual) {
            repaired.push_back(block);
            hashes.emplace_back(reinterpret_cast<const char*>(digest), sizeof digest);
        } else {
            bad.push_back(block);
        }
    }
    // Erasing waits until the loop above is done with its iterator. The block's own entry stays,
    // so copies from other resources survive.
    for (const range& block : bad) {
        auto copies = state.blocks.find(block);
        auto copy = copies->second.find(resource_id);
        if (copy == copies->second.end()) continue;
        drop_copy(copy->second);
        copies->second.erase(copy);
    }

    bool part_repaired = false;
    if (!repaired.empty()) {
        // This must precede the drops below, since the bytes are read out of the winning copy's
        // buffer.
        write_blocks(state, repaired, resource_id);
        for (const range& block : repaired) {
            auto copies = state.blocks.find(block);
            for (auto& [id, copy] : copies->second) drop_copy(copy);
            state.blocks.erase(copies);
            repair_log("AICH: block " + range_text(block) + " repaired from " + resource_id);
        }
        if (state.blocks.empty()) {
            _parts.erase(part_it);
            part_repaired = true;
        }
    }
    // The entry behind state and part_it may be erased by now, so the results use the local lists.
    // repaired and hashes run in parallel, one digest for each block.
    if (!repaired.empty()) _results_ptr->on_aich_blocks_repaired(repaired, hashes);
    if (!bad.empty()) raise_resource_bad(bad, resource_id);
    if (part_repaired) repair_log("AICH: part " + range_text(part) + " repaired");
    if (_budget_ptr != nullptr && _budget_ptr->over()) shed(nullptr);
}

void emule_aich_recovery::write_blocks(part_state& state, const std::vector<range>& blocks,
                                       const std::string& resource_id) {
    (void)state;
    morvane_assert(_io_transfer_ptr);
    morvane_assert(_cfg_info_ptr);
    if (blocks.empty()) return;
    const range_queue ranges(blocks);
    // Pending data and the disk record of these blocks are cleared before the new bytes are
    // written; a discard after the writes would cover the new bytes as well.
    _io_transfer_ptr->discard(ranges);
    _cfg_info_ptr->on_disk_ranges().subtract(ranges);
    // The former deliverers go before the new one is added, or later blame could fall on resources
    // whose bytes were replaced.
    for (const range& block : blocks) _cfg_info_ptr->resource_record().remove(block);
    _cfg_info_ptr->resource_record().add(resource_id, ranges);
    emule_correct_buffer::piece_list pieces;
    for (const range& block : blocks) {
        const auto& copies = state.blocks.at(block);
        const block_copy& copy = copies.at(resource_id);
        copy.buffer->get_pieces(block, pieces);
        for (const auto& [portion, bytes] : pieces) _io_transfer_ptr->write(bytes, portion);
    }
}

void emule_aich_recovery::shed(const emule_correct_buffer* keep) {
    // Each pass drops one copy and counts anew, since a drop can change which resource holds the
    // least. If A holds 300 bytes in two copies and B holds 100, B loses its copy first; equal
    // totals fall to the id that sorts first.
    while (_budget_ptr != nullptr && _budget_ptr->over()) {
        // The resource holding the fewest bytes, then its oldest copy.
        std::map<std::string, std::uint64_t> held;
        for (auto& [part, state] : _parts)
            for (auto& [block, copies] : state.blocks)
                for (auto& [id, copy] : copies)
                    if (copy.buffer && copy.buffer.get() != keep) held[id] += copy.buffer->held_bytes();
        if (held.empty()) return;
        const auto least = std::min_element(held.begin(), held.end(),
                                            [](const auto& a, const auto& b) { return a.second < b.second; });
        block_copy* oldest = nullptr;
        for (auto& [part, state] : _parts)
            for (auto& [block, copies] : state.blocks) {
                auto copy = copies.find(least->first);
                if (copy == copies.end() || !copy->second.buffer || copy->second.buffer.get() == keep) continue;
                if (oldest == nullptr || copy->second.sequence < oldest->sequence) oldest = &copy->second;
            }
        if (oldest == nullptr) return;
        drop_copy(*oldest);
        // Emptied copies are removed, but their block entries remain: a block without copies is
        // still bad and still awaited.
        for (auto& [part, state] : _parts)
            for (auto& [block, copies] : state.blocks)
                for (auto copy = copies.begin(); copy != copies.end();)
                    copy = copy->second.buffer ? std::next(copy) : copies.erase(copy);
    }
}

void emule_aich_recovery::raise_part_corrupt(const range& part) { _event_publisher_ptr->on_part_corrupt(part); }

void emule_aich_recovery::raise_blocks_bad(const std::vector<range>& blocks) {
    for (const range& block : blocks) {
        // The block is recorded as corrupt before the listeners are told, so one that looks at the
        // ranges finds it there.
        _cfg_info_ptr->corrupt_ranges().add_range(block);
        _event_publisher_ptr->range_corrupt(block);
        _event_publisher_ptr->on_range_corrupt(block, resources_of_range(*_cfg_info_ptr, block));
    }
}

void emule_aich_recovery::raise_resource_bad(const std::vector<range>& blocks, const std::string& resource_id) {
    for (const range& block : blocks) {
        repair_log("AICH: blamed " + resource_id + " for block " + range_text(block));
        _event_publisher_ptr->on_range_corrupt(block, {resource_id});
    }
}

range_queue emule_aich_recovery::get_recovering_ranges() const {
    range_queue out;
    for (const auto& [part, state] : _parts)
        for (const auto& [block, copies] : state.blocks) {
            // Copies of different resources are never joined, so the fullest one alone shows how
            // far the block has come; on a tie the first id stays.
            const emule_correct_buffer* best = nullptr;
            for (const auto& [id, copy] : copies)
                if (copy.buffer && (best == nullptr || copy.buffer->get_buffered_bytes() > best->get_buffered_bytes()))
                    best = copy.buffer.get();
            if (best != nullptr) out.unite(best->get_buffered_ranges());
        }
    return out;
}

std::uint64_t emule_aich_recovery::get_repair_bytes() const {
    std::uint64_t bytes = 0;
    for (const auto& [part, state] : _parts)
        for (const auto& [block, copies] : state.blocks) {
            // Copies of 100000 and 60000 bytes of one block add 100000, not 160000.
            std::uint64_t most = 0;
            for (const auto& [id, copy] : copies)
                if (copy.buffer) most = std::max(most, copy.buffer->get_buffered_bytes());
            bytes += most;
        }
    return bytes;
}

void emule_aich_recovery::get_part_resources(const range& r, std::map<std::string, range_queue>& out) const {
    for (const auto& [part, state] : _parts) {
        // A part that reaches beyond r is left out whole, even if some of its blocks lie inside r.
        if (!r.is_contain(part)) continue;
        for (const auto& [block, copies] : state.blocks) {
            if (!r.is_contain(block)) continue;
            for (const auto& [id, copy] : copies)
                if (copy.buffer) out[id].unite(copy.buffer->get_buffered_ranges());
        }
    }
}

std::vector<range> emule_aich_recovery::bad_blocks(const range& part) const {
    std::vector<range> out;
    auto it = _parts.find(part);
    if (it == _parts.end()) return out;
    for (const auto& [block, copies] : it->second.blocks) out.push_back(block);
    return out;
}

std::uint64_t emule_aich_recovery::held_bytes() const {
    std::uint64_t bytes = 0;
    for (const auto& [part, state] : _parts)
        for (const auto& [block, copies] : state.blocks)
            for (const auto& [id, copy] : copies)
                if (copy.buffer) bytes += copy.buffer->held_bytes();
    return bytes;
}
