/*
 * Keeps one download's hashes, block ids, content ids and range sets in step with each other. The
 * constructor derives the part layout and the content-id samples, then clears the rest through the
 * same reset used later. Part hashes are collected until their number matches the part count and
 * are then judged together against the file hash. Block ids from data and claimed ones live in
 * separate maps, and a computed id displaces the claim for its index. Range sets are replaced as
 * groups, so that completeness and the unwritten remainder can be read off them.
 */
#include "emule/emule_data_manager/emule_cfg_info.h"

#include <algorithm>

#include "emule/emule_data_manager/emule_id_calculator.h"
#include "platform/assertion.h"
#include "platform/hash/hash.h"

namespace {

// Returns the raw digest bytes, not hex text, so the result can be compared directly with
// _file_hash. A null pointer is passed with length 0 for the empty last part.
std::string md4_of(const void* data, std::size_t length) {
    std::uint8_t digest[md4_digest_size];
    md4(data, length, digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

emule_cfg_info::emule_cfg_info(std::uint64_t file_size, std::uint32_t part_size, const std::string& file_hash)
    : _file_size(file_size),
      _file_hash(file_hash),
      _part_size(part_size),
      _aich_tree(file_size),
      _resource_record(file_size, part_size),
      _bcid_block_size(get_bcid_block_size(file_size)) {
    morvane_assert(part_size != 0);
    // An exact multiple gets one extra, empty part: with parts of 9728000 bytes, a size of 9728000
    // gives 9728000 / 9728000 + 1 = 2 parts, and 20000000 gives 2 + 1 = 3. A smaller file has
    // none, and its hash set counts as complete at once.
    _part_count = file_size < part_size ? 0 : static_cast<std::uint32_t>(file_size / part_size + 1);
    _hash_set_complete = _part_count == 0;
    if (file_size != 0 && file_size % part_size == 0) _part_hashes[_part_count - 1] = md4_of(nullptr, 0);
    get_cid_sample_ranges(file_size, _cid_sample_ranges);
    for (const range& sample : _cid_sample_ranges.ranges()) {
        // The end of a sample is exclusive, so 1 is taken off before dividing. A sample that ends
        // at 9728000 stays in part 0 (9727999 / 9728000 = 0) and does not pull in part 1.
        for (std::uint64_t index = sample.start / part_size; index <= (sample.end() - 1) / part_size; ++index) {
            _priority_ranges.add_range(part_range(index));
        }
    }
    // The empty part's hash stored above survives this call, because reset leaves the part hashes
    // alone.
    reset();
}

void emule_cfg_info::reset() {
    reset_range_state();
    _bcids.clear();
    _claimed_bcids.clear();
    _cids.clear();
    _aich_tree.reset();
    _aich_hashed.clear();
    _bcid_digest.clear();
    _bcid_digest_computed = false;
}

void emule_cfg_info::reset_range_state() {
    _other_bytes = _peer_bytes = _emule_bytes = _bt_bytes = _lorq_bytes = 0;
    _elapsed_ms = 0;
    _on_disk.clear();
    _verified_parts_on_disk.clear();
    _written.clear();
    _corrupt.clear();
    _verified.clear();
    _unproven.clear();
    _resource_record.clear();
}

range emule_cfg_info::part_range(std::uint64_t index) const { return get_block_range(index, _file_size, _part_size); }

std::uint64_t emule_cfg_info::bcid_block_count() const {
    // Rounds up, unlike the part count: a size of exactly two blocks gives 2, with no empty block
    // at the end. Size 0 is handled first because 0 - 1 would wrap around.
    return _file_size == 0 ? 0 : (_file_size - 1) / _bcid_block_size + 1;
}

bool emule_cfg_info::is_complete() const {
    const auto& parts = _verified_parts_on_disk.ranges();
    // With no verified range the answer is false, which also covers a download of size 0.
    return !parts.empty() && parts.front().length == _file_size;
}

bool emule_cfg_info::get_part_hash(std::uint32_t index, std::string& out) const {
    const auto found = _part_hashes.find(index);
    if (found == _part_hashes.end()) return false;
    out = found->second;
    return true;
}

void emule_cfg_info::set_part_hash(std::uint32_t index, const std::string& hash) {
    // A hash for a part that does not exist would stand in for the file hash
    // of a single-part download, or for nothing at all.
    if (hash.size() != md4_size || index >= _part_count) return;
    _part_hashes.emplace(index, hash);
    check_hash_set();
}

void emule_cfg_info::set_part_hashes(const std::map<std::uint32_t, std::string>& hashes) {
    _part_hashes = hashes;
    check_hash_set();
}

void emule_cfg_info::check_hash_set() {
    if (_part_count == 0) {
        _hash_set_complete = true;
        return;
    }
    if (_part_hashes.size() != _part_count) return;
    _hash_set_complete = compute_file_hash() == _file_hash;
    // One MD4 covers the whole set, so a mismatch cannot tell which hash is wrong and all of them
    // go. That includes the empty part's hash from the constructor, so every index has to be
    // supplied again.
    if (!_hash_set_complete) _part_hashes.clear();
}

std::string emule_cfg_info::compute_file_hash() const {
    if (_part_hashes.empty()) return {};
    std::string all;
    std::uint32_t expected = 0;
    for (const auto& [index, hash] : _part_hashes) {
        // The map iterates in ascending order, so comparing with a running counter finds any gap:
        // indexes 0, 1, 3 stop at 3, where 2 was expected.
        if (index != expected++ || hash.size() != md4_size) return {};
        all += hash;
    }
    return md4_of(all.data(), all.size());
}

std::string emule_cfg_info::get_aich_root() {
    if (is_complete()) {
        if (!_aich_tree.is_hash_valid()) _aich_tree.recalculate();
        if (_aich_tree.is_hash_valid()) return _aich_tree.get_hash().to_string();
    }
    return _aich_root;
}

void emule_cfg_info::set_aich_root(const std::string& root) {
    if (root.size() == sha1_size) _aich_root = root;
}

bool emule_cfg_info::get_bcid(std::uint32_t index, std::string& out) const {
    const auto found = _bcids.find(index);
    if (found == _bcids.end()) return false;
    out = found->second;
    return true;
}

// Every block id enters _bcids here. Since bad lengths and indexes are refused and map keys are
// unique, a map as large as the block count must hold an id for each block; the list and the
// digest rely on that.
void emule_cfg_info::set_bcid(const emule_bcid_entry& entry) {
    if (entry.hash.size() != sha1_size || entry.index >= bcid_block_count()) return;
    _bcids[entry.index] = entry.hash;
    _claimed_bcids.erase(entry.index);
    // The cached digest covers all ids, so any change makes it stale.
    _bcid_digest_computed = false;
}

void emule_cfg_info::commit_bcids(const std::vector<emule_bcid_entry>& entries) {
    for (const auto& entry : entries) set_bcid(entry);
}

void emule_cfg_info::collect_bcids(std::vector<emule_bcid_entry>& out) const {
    for (const auto& [index, hash] : _bcids) out.push_back(emule_bcid_entry{0, index, hash});
}

void emule_cfg_info::replace_bcids(const std::map<std::uint32_t, std::string>& bcids) {
    _bcids.clear();
    for (const auto& [index, hash] : bcids) set_bcid(emule_bcid_entry{0, index, hash});
    // Needed when the new map is empty or all its entries are refused, since set_bcid then never
    // drops the cached digest.
    _bcid_digest_computed = false;
}

bool emule_cfg_info::set_bcid_list(const std::string& cid, const std::string& list) {
    std::string own;
    if (cid.size() != sha1_size || !get_cid(own) || own != cid) return false;
    const std::uint64_t blocks = bcid_block_count();
    // Both checks are needed: for 3 blocks, 60 bytes pass, 61 fail on the remainder and 80 on the
    // quotient.
    if (blocks == 0 || list.size() / sha1_size != blocks || list.size() % sha1_size != 0) return false;
    for (std::uint64_t i = 0; i < blocks; ++i) {
        const auto index = static_cast<std::uint32_t>(i);
        // A computed id takes precedence, so an index is never in both maps.
        if (_bcids.count(index) == 0) _claimed_bcids[index] = list.substr(i * sha1_size, sha1_size);
    }
    return true;
}

bool emule_cfg_info::get_claimed_bcid(std::uint32_t index, std::string& out) const {
    const auto found = _claimed_bcids.find(index);
    if (found == _claimed_bcids.end()) return false;
    out = found->second;
    return true;
}

bool emule_cfg_info::get_bcid_list(std::string& out) const {
    const auto& verified = _verified.ranges();
    if (verified.empty() || verified.front().length != _file_size) return false;
    if (_bcids.size() != bcid_block_count()) return false;
    out.clear();
    for (const auto& entry : _bcids) out += entry.second;
    return true;
}

std::optional<std::string> emule_cfg_info::get_bcid_digest() {
    if (_bcid_digest_computed) return _bcid_digest;
    // A missing id is not cached as a result, so a later call tries again once more ids have
    // arrived.
    if (_file_size == 0 || _bcids.size() != bcid_block_count()) return std::nullopt;
    sha1_context sha1;
    for (const auto& entry : _bcids) sha1_update(&sha1, entry.second.data(), entry.second.size());
    std::uint8_t digest[sha1_digest_size];
    sha1_finish(&sha1, digest);
    _bcid_digest.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    _bcid_digest_computed = true;
    return _bcid_digest;
}

bool emule_cfg_info::get_cid(std::string& out) const {
    if (_cids.empty()) return false;
    out = _cids.front().hash;
    return true;
}

void emule_cfg_info::add_cid(const emule_cid_entry& entry) {
    // Removing an equal entry first keeps repeated adds from piling up. Sorting afterwards matters
    // because get_cid reads the front, which can change when a smaller entry arrives.
    std::erase(_cids, entry);
    _cids.push_back(entry);
    std::sort(_cids.begin(), _cids.end());
}

void emule_cfg_info::replace_cids(const std::vector<emule_cid_entry>& cids) {
    _cids = cids;
    std::sort(_cids.begin(), _cids.end());
}

void emule_cfg_info::apply_on_disk_ok(const range_queue& ranges) {
    _verified_parts_on_disk.unite(ranges, _on_disk);
    // Must follow the union, as it copies the result. A range written earlier but absent from both
    // inputs drops out and is reported by get_unwritten again.
    _written = _on_disk;
}

void emule_cfg_info::hold_unproven(const range_queue& held) {
    _on_disk = held;
    _written = held;
    _unproven = held;
    // With nothing verified, is_complete turns false and get_unverified_on_disk returns all the
    // held data.
    _verified_parts_on_disk.clear();
    _verified.clear();
    _corrupt.clear();
}

void emule_cfg_info::set_verified_parts(const range_queue& ranges) {
    _verified_parts_on_disk = ranges;
    _verified = ranges;
}

void emule_cfg_info::get_unverified_on_disk(std::vector<range>& out) const {
    range_queue rest;
    _on_disk.subtract_to(_verified_parts_on_disk, rest);
    out = rest.ranges();
}

void emule_cfg_info::get_unwritten(range_queue& out) const {
    range_queue(range(0, _file_size)).subtract_to(_written, out);
}

void emule_cfg_info::refresh_statistics() {
    // An empty record would give no useful sums, so the last counts stay; after reset_range_state
    // they are 0, as it clears the counts along with the record.
    if (_resource_record.empty()) return;
    _other_bytes = _resource_record.bytes_by_kind(resource_kind_other);
    _peer_bytes = _resource_record.bytes_by_kind(resource_kind_peer);
    _emule_bytes = _resource_record.bytes_by_kind(resource_kind_emule);
    _bt_bytes = _resource_record.bytes_by_kind(resource_kind_bt);
    _lorq_bytes = _resource_record.bytes_by_kind(resource_kind_lorq);
}

std::uint64_t emule_cfg_info::get_other_bytes() {
    refresh_statistics();
    return _other_bytes;
}

std::uint64_t emule_cfg_info::get_peer_bytes() {
    refresh_statistics();
    return _peer_bytes;
}

std::uint64_t emule_cfg_info::get_emule_bytes() {
    refresh_statistics();
    return _emule_bytes;
}

std::uint64_t emule_cfg_info::get_bt_bytes() {
    refresh_statistics();
    return _bt_bytes;
}

std::uint64_t emule_cfg_info::get_lorq_bytes() {
    refresh_statistics();
    return _lorq_bytes;
}
