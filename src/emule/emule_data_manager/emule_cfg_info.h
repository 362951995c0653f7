// emule_cfg_info: the in-memory state of one download, shared by every
// component of its data manager: the identity (size, eD2k hash, AICH root),
// the part and block arithmetic, the hash sets (MD4 part hashes, block ids,
// content ids, the AICH hash tree), the range sets that follow the data
// from written to verified, and the bytes credited to each resource.
//
// Block ids come in two kinds. Those computed from data proven by its part
// hash are the download's own: they alone count, are stored and are handed
// out (the list and the digest). A block-id list that an outside server
// names for the download is held apart as claimed ids until the data proves
// them: it changes neither the list nor the digest.
//
// Kernel thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emule/emule_data_manager/aich_hash_tree.h"
#include "emule/emule_data_manager/emule_resource_download_record.h"
#include "runtime/range.h"
#include "runtime/range_queue.h"

// One block id: the SHA-1 of block `index` (kind is always 0).
struct emule_bcid_entry {
    std::uint32_t kind = 0;
    std::uint32_t index = 0;
    std::string hash;
};

// One content id: the SHA-1 of the content-id samples (kind is always 0).
struct emule_cid_entry {
    std::uint32_t kind = 0;
    std::string hash;

    friend bool operator==(const emule_cid_entry& a, const emule_cid_entry& b) {
        return a.kind == b.kind && a.hash == b.hash;
    }
    friend bool operator<(const emule_cid_entry& a, const emule_cid_entry& b) {
        return a.kind != b.kind ? a.kind < b.kind : a.hash < b.hash;
    }
};

class emule_cfg_info {
public:
    static constexpr std::uint32_t md4_size = 16;
    static constexpr std::uint32_t sha1_size = 20;

    // part_size is the eD2k part size (9728000); file_hash the 16-byte eD2k
    // hash. A size that is a non-zero multiple of the part size ends with an
    // empty part, whose hash (the MD4 of no bytes) is known at once.
    emule_cfg_info(std::uint64_t file_size, std::uint32_t part_size, const std::string& file_hash);
    virtual ~emule_cfg_info() = default;

    emule_cfg_info(const emule_cfg_info&) = delete;
    emule_cfg_info& operator=(const emule_cfg_info&) = delete;

    // Forgets everything learnt from data: the counters, the range sets, the
    // block ids (claimed ones too), the content ids, the AICH tree and its
    // ranges, and the resource record. Identity and part hashes stay.
    void reset();
    // Forgets the range state and counters of a fresh data file: the cached
    // byte counts, the elapsed time, the five range sets and the resource
    // record. Ids and hashes set earlier stay.
    void reset_range_state();

    // Identity and arithmetic.
    std::uint64_t file_size() const { return _file_size; }
    const std::string& file_hash() const { return _file_hash; }
    std::uint32_t part_size() const { return _part_size; }
    // 0 when the file is smaller than one part; else size / part size + 1.
    std::uint32_t part_count() const { return _part_count; }
    // Part index: [index * part size, ...) clipped to the file size.
    range part_range(std::uint64_t index) const;
    std::uint64_t bcid_block_size() const { return _bcid_block_size; }
    // (size - 1) / block size + 1; 0 for a file of size 0.
    std::uint64_t bcid_block_count() const;
    const range_queue& cid_sample_ranges() const { return _cid_sample_ranges; }
    const range_queue& priority_ranges() const { return _priority_ranges; }

    // The download is complete: verified parts on disk is one range of the
    // file size.
    bool is_complete() const;

    // Part hashes.
    bool get_part_hash(std::uint32_t index, std::string& out) const;
    // Inserts a 16-byte hash for a part that exists (an index already set
    // keeps its hash), then checks the set. Other hashes are ignored.
    void set_part_hash(std::uint32_t index, const std::string& hash);
    // Replaces the part hashes, then checks the set.
    void set_part_hashes(const std::map<std::uint32_t, std::string>& hashes);
    // Without parts the set is complete. With as many hashes as parts, it is
    // complete when their MD4 is the file hash, and dropped when it is not.
    void check_hash_set();
    bool is_hash_set_complete() const { return _hash_set_complete; }
    // MD4 over the part hashes in index order; empty unless the indexes run
    // 0, 1, 2, ... without a gap.
    std::string compute_file_hash() const;
    const std::map<std::uint32_t, std::string>& part_hashes() const { return _part_hashes; }

    // AICH root: once complete, the tree's root (computed when needed) when
    // valid; otherwise the stored root.
    std::string get_aich_root();
    // Stores a 20-byte root; other lengths are ignored.
    void set_aich_root(const std::string& root);
    const std::string& stored_aich_root() const { return _aich_root; }

    // Block ids, computed from proven data.
    bool get_bcid(std::uint32_t index, std::string& out) const;
    // Replaces the entry of the same index, or adds it (a 20-byte hash for a
    // block that exists; others are ignored).
    void set_bcid(const emule_bcid_entry& entry);
    void commit_bcids(const std::vector<emule_bcid_entry>& entries);
    void collect_bcids(std::vector<emule_bcid_entry>& out) const;
    std::size_t bcid_count() const { return _bcids.size(); }
    // Replaces every block id (the configuration file's).
    void replace_bcids(const std::map<std::uint32_t, std::string>& bcids);
    const std::map<std::uint32_t, std::string>& bcids() const { return _bcids; }

    // A block-id list named by an outside server: accepted (true) only with
    // the download's own 20-byte content id and exactly block count x 20
    // bytes; it is then held as claimed ids, not as the download's own.
    bool set_bcid_list(const std::string& cid, const std::string& list);
    bool get_claimed_bcid(std::uint32_t index, std::string& out) const;
    // The block ids in index order, 20 bytes each: only when the verified
    // ranges begin with one range of the whole file and every block has an
    // id.
    bool get_bcid_list(std::string& out) const;
    // SHA-1 over every block id in index order (cached); none for a file of
    // size 0 or while a block id is missing.
    std::optional<std::string> get_bcid_digest();

    // Content ids, kept sorted; the first is the download's.
    bool get_cid(std::string& out) const;
    void add_cid(const emule_cid_entry& entry);
    void clear_cids() { _cids.clear(); }
    void replace_cids(const std::vector<emule_cid_entry>& cids);
    const std::vector<emule_cid_entry>& cids() const { return _cids; }

    // Range sets.
    range_queue& on_disk_ranges() { return _on_disk; }
    range_queue& verified_parts_on_disk() { return _verified_parts_on_disk; }
    range_queue& written_ranges() { return _written; }
    range_queue& corrupt_ranges() { return _corrupt; }
    range_queue& verified_ranges() { return _verified; }
    range_queue& aich_hashed_ranges() { return _aich_hashed; }
    const range_queue& on_disk_ranges() const { return _on_disk; }
    const range_queue& verified_parts_on_disk() const { return _verified_parts_on_disk; }
    const range_queue& written_ranges() const { return _written; }
    const range_queue& corrupt_ranges() const { return _corrupt; }
    const range_queue& verified_ranges() const { return _verified; }
    const range_queue& get_aich_hashed_ranges() const { return _aich_hashed; }

    // On-disk := verified parts on disk + ranges; written := on-disk.
    void apply_on_disk_ok(const range_queue& ranges);
    // Verified parts on disk := ranges; verified := the same.
    void set_verified_parts(const range_queue& ranges);
    // On-disk ranges minus verified parts on disk.
    void get_unverified_on_disk(std::vector<range>& out) const;
    // [0, size) minus the written ranges.
    void get_unwritten(range_queue& out) const;
    bool is_all_written_on_disk() const { return _on_disk == _written; }

    // Bytes the temporary file holds whose state is not trusted (the
    // configuration file could not be read, or the temporary file changed
    // after its last save). They count as written and on disk, and their
    // parts are checked again, verified or not; a part among them that
    // fails its check was never (or is no longer) held and is unwritten
    // again instead of being repaired. Not stored in the configuration
    // file.
    const range_queue& unproven_ranges() const { return _unproven; }
    range_queue& unproven_ranges() { return _unproven; }
    // Takes `held` as the unproven data of the file: written, on disk and
    // not verified.
    void hold_unproven(const range_queue& held);

    AICH_hash_tree& aich_tree() { return _aich_tree; }
    emule_resource_download_record& resource_record() { return _resource_record; }
    const emule_resource_download_record& resource_record() const { return _resource_record; }

    std::uint32_t elapsed_ms() const { return _elapsed_ms; }
    void set_elapsed_ms(std::uint32_t ms) { _elapsed_ms = ms; }

    // Recomputes the cached byte counts from the resource record when it
    // holds a resource; otherwise they keep their last values.
    void refresh_statistics();
    std::uint64_t get_other_bytes();
    std::uint64_t get_peer_bytes();
    std::uint64_t get_emule_bytes();
    std::uint64_t get_bt_bytes();
    std::uint64_t get_lorq_bytes();

private:
    std::uint64_t _file_size;
    std::string _file_hash;
    std::string _aich_root;
    range_queue _cid_sample_ranges;
    range_queue _priority_ranges;
    std::uint32_t _part_size;
    std::map<std::uint32_t, std::string> _part_hashes;
    bool _hash_set_complete = false;
    std::uint32_t _part_count = 0;
    std::uint32_t _elapsed_ms = 0;
    range_queue _on_disk;
    range_queue _verified_parts_on_disk;
    range_queue _written;
    range_queue _corrupt;
    range_queue _verified;
    range_queue _unproven;
    std::map<std::uint32_t, std::string> _bcids;
    std::map<std::uint32_t, std::string> _claimed_bcids;
    std::vector<emule_cid_entry> _cids;
    AICH_hash_tree _aich_tree;
    range_queue _aich_hashed;
    emule_resource_download_record _resource_record;
    std::string _bcid_digest;
    bool _bcid_digest_computed = false;
    std::uint64_t _bcid_block_size;
    std::uint64_t _other_bytes = 0;
    std::uint64_t _peer_bytes = 0;
    std::uint64_t _emule_bytes = 0;
    std::uint64_t _bt_bytes = 0;
    std::uint64_t _lorq_bytes = 0;
};
