// emule_aich_recovery: repairs corrupt parts block by block with a peer's
// AICH recovery data. apply builds from the data a tree of the part (the
// siblings of its path from the root and its block hashes), checks that it
// proves the download's trusted AICH root, and compares each 184320-byte
// block's hash on disk with the hash the tree proves: matching blocks are
// good at once, the others are fetched again. Every resource's new bytes of
// a bad block are held in its own correction buffer until the block is
// complete; a copy whose SHA-1 matches is written to the file and reported
// repaired, a copy that does not is dropped and its resource blamed.
//
// Results go to the verification manager (emule_recovery_results) and the
// download's listeners (the publisher): a part whose data do not prove the
// root is reported corrupt again (on_part_corrupt, which queues it for
// another peer or ICH); bad blocks become corrupt ranges with the
// resources that delivered them (on_range_corrupt); a bad copy names its
// resource alone.
//
// Recovery data are hostile: their entries must name the siblings of the
// part's path or nodes inside the part, at most as many as the part needs
// (max_aich_recovery_entries), before a tree is built from them.
//
// Kernel thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emule/emule_data_manager/aich_hash_tree.h"
#include "emule/emule_data_manager/emule_correct_buffer.h"
#include "emule/emule_data_manager/emule_part_recovery.h"

class emule_cfg_info;
class emule_data_event_publisher;
class emule_io_transfer;

// The file range that AICH node `id` covers in a file of `file_size` bytes
// (root 1, left child 2n + 1, right child 2n); false for 0 and for an id
// that goes below a leaf.
bool aich_node_range(std::uint64_t file_size, std::uint32_t id, range& out);

// The checks of recovery data for `part` before anything is built from it:
// both entry lists complete within `length`, at most
// max_aich_recovery_entries entries, each naming a node inside the part or
// a sibling of a node on the part's path (its range outside the part, its
// parent's range containing it). False otherwise.
bool check_aich_recovery_data(std::uint64_t file_size, const range& part, const std::uint8_t* data,
                              std::uint32_t length);

class emule_aich_recovery : public emule_part_recovery {
public:
    // None is owned; all outlive the object. `budget` may be null (no bound).
    emule_aich_recovery(emule_data_event_publisher* publisher, emule_cfg_info* cfg_info, emule_io_transfer* io_transfer,
                        emule_recovery_results* results, emule_correction_budget* budget = nullptr);
    ~emule_aich_recovery() override;
    emule_aich_recovery(const emule_aich_recovery&) = delete;
    emule_aich_recovery& operator=(const emule_aich_recovery&) = delete;

    bool has_part(const range& part) const override { return _parts.count(part) != 0; }
    bool has_parts() const override { return !_parts.empty(); }
    void apply(const range& part, const std::uint8_t* data, std::uint32_t length) override;
    void feed(const range& part, const range& data_range, const std::uint8_t* data,
              const std::string& resource_id) override;
    range_queue get_recovering_ranges() const override;
    std::uint64_t get_repair_bytes() const override;
    void get_part_resources(const range& r, std::map<std::string, range_queue>& out) const override;

    // The bad blocks of a held part (empty when it is not held).
    std::vector<range> bad_blocks(const range& part) const;
    // Bytes of lent pieces held by this object's buffers.
    std::uint64_t held_bytes() const;

private:
    struct block_copy {
        std::unique_ptr<emule_correct_buffer> buffer;
        // Order of creation: the oldest copy goes first when memory runs out.
        std::uint64_t sequence = 0;
    };
    using block_map = std::map<range, std::map<std::string, block_copy>>;
    struct part_state {
        std::unique_ptr<AICH_hash_tree> tree;
        block_map blocks;
    };

    // The results (the verification manager's and the listeners').
    void raise_part_corrupt(const range& part);
    void raise_blocks_bad(const std::vector<range>& blocks);
    void raise_resource_bad(const std::vector<range>& blocks, const std::string& resource_id);

    void write_blocks(part_state& state, const std::vector<range>& blocks, const std::string& resource_id);
    // Drops copies while the budget is exceeded, never `keep`.
    void shed(const emule_correct_buffer* keep);
    void drop_copy(block_copy& copy);

    emule_data_event_publisher* _event_publisher_ptr;
    emule_cfg_info* _cfg_info_ptr;
    emule_io_transfer* _io_transfer_ptr;
    emule_recovery_results* _results_ptr;
    emule_correction_budget* _budget_ptr;
    std::map<range, part_state> _parts;
    std::uint64_t _next_sequence = 0;
};
