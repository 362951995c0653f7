// AICH_hash_tree: the AICH hash tree of one file. Each node covers a
// stretch of the file's bytes and has two children or none; a leaf holds
// the SHA-1 of one block of at most 184320 bytes, an inner node the SHA-1 of
// its two children's hashes, and the root's hash is the file's AICH root.
//
// A node whose data size is greater than 9728000 splits along whole parts,
// any other node along whole 184320-byte blocks, so that a file's parts are
// nodes and the blocks of each part (52 whole ones and a shorter last one)
// are their leaves. Of a node's n units, a left branch gives its left child
// (n + 1) / 2 and a right branch n / 2; the right child covers the rest.
// Nodes are made when a walk first needs them and kept until reset.
//
// Node identifiers, used in recovery data: the root is 1, the left child of
// node n is 2n + 1 and its right child 2n.
//
// Recovery data of a part, little-endian, as the AICH answer carries it:
//   16-bit identifiers: u16 n, n x (u16 id, 20-byte hash), u16 0
//   32-bit identifiers: u16 0, u16 n, n x (u32 id, 20-byte hash)
// The entries are the hashes of the siblings of the path from the root to
// the part's node, top down, then every leaf of the part, left to right.
//
// Nothing here throws: every failure is a false result (or a null node),
// and nodes made or hashes set before it stay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/hash/hash.h"
#include "runtime/aich_hash.h"

class AICH_hash_tree {
public:
    // A root over `data_size` bytes: a left branch without a hash.
    explicit AICH_hash_tree(std::uint64_t data_size) : AICH_hash_tree(data_size, true) {}
    AICH_hash_tree(const AICH_hash_tree&) = delete;
    AICH_hash_tree& operator=(const AICH_hash_tree&) = delete;

    // Deletes both subtrees and forgets the node's hash; the size stays.
    void reset();

    // Copies 20 bytes in and marks the hash valid.
    void set_hash(const std::uint8_t* hash);
    // The hash (all zero while none was set).
    const aich_hash& get_hash() const { return _hash; }
    bool is_hash_valid() const { return _hash_valid; }

    std::uint64_t get_data_size() const { return _data_size; }
    // 9728000 when the data size is greater than that, else 184320.
    std::uint64_t get_base_size() const { return _base_size; }
    bool is_left_branch() const { return _is_left_branch; }
    // A node that never gets children: its data size is at most its base size.
    bool is_leaf() const { return _data_size <= _base_size; }
    const AICH_hash_tree* get_left() const { return _left_ptr.get(); }
    const AICH_hash_tree* get_right() const { return _right_ptr.get(); }

    // The node that covers exactly [start, start + size) of this node's
    // bytes, made on the way when missing; null when no node covers it or it
    // lies more than 22 levels down.
    AICH_hash_tree* find_node(std::uint64_t start, std::uint64_t size);

    // find_node, then sets that node's hash. False when there is no node.
    bool set_block_hash(std::uint64_t start, std::uint64_t size, const std::uint8_t* hash);

    // The hash of the node that covers exactly [start, start + size), found
    // without making nodes. False when no such node exists or its hash is
    // not valid.
    bool get_block_hash(std::uint64_t start, std::uint64_t size, aich_hash& out) const;

    // Recomputes the inner hashes bottom-up: a node with both children
    // recalculates them and then, when both their hashes are valid, takes
    // SHA-1(left hash || right hash). Other nodes keep the hash they have.
    void recalculate();

    // Every leaf (a node without children) with a valid hash, in file order,
    // with its start in the file.
    using leaf_list = std::vector<std::pair<std::uint64_t, const AICH_hash_tree*>>;
    void collect_leaves(leaf_list& out) const;

    // The size in bytes of the recovery data of the part [part_start,
    // part_start + part_size): 4 + n entries of 22 bytes (16-bit identifiers)
    // or 24 bytes (32-bit identifiers), n = the steps from the root to the
    // part's node plus ceil(part_size / 184320); 4 when no node covers the
    // part. Makes no nodes.
    std::uint32_t get_recovery_data_size(std::uint64_t part_start, std::uint64_t part_size, bool use_32bit_ids) const;

    // Writes the recovery data of the part into the `capacity` bytes at
    // `buffer`. False, with nothing written, when the part
    // has no node, the capacity is below get_recovery_data_size, a hash the
    // data needs is not valid or missing, or an identifier does not fit 16
    // bits while 16-bit identifiers are asked for.
    bool write_recovery_data(std::uint64_t part_start, std::uint64_t part_size, bool use_32bit_ids,
                             std::uint8_t* buffer, std::size_t capacity) const;

    // Sets the hashes that recovery data carries, 16-bit entries first, then
    // 32-bit ones; each entry is read only when all its bytes lie within
    // `length`, and bytes after the last entry are ignored. False on a short
    // entry or count, or an identifier that names no node below the root
    // (0, 1, or one that would go below a leaf).
    bool load_recovery_data(const std::uint8_t* bytes, std::size_t length);

private:
    AICH_hash_tree(std::uint64_t data_size, bool is_left_branch);

    // The data size of the left child by the split rule; only for nodes that
    // are not leaves.
    std::uint64_t left_size() const;
    AICH_hash_tree* left_child();
    AICH_hash_tree* right_child();

    bool set_hash_by_id(std::uint32_t id, const std::uint8_t* hash);
    void collect_leaves(std::uint64_t start, leaf_list& out) const;

    std::unique_ptr<AICH_hash_tree> _left_ptr;
    std::unique_ptr<AICH_hash_tree> _right_ptr;
    std::uint64_t _data_size;
    std::uint64_t _base_size;
    aich_hash _hash;
    bool _is_left_branch;
    bool _hash_valid = false;
};

// Builds the leaves of a tree from a file's bytes fed in order: each block
// of each part is hashed with SHA-1 and set in the tree; finish sets the
// last block and recalculates, after which the tree's root holds the file's
// AICH root.
class aich_file_hasher {
public:
    // `tree` covers the whole file and must outlive the hasher.
    explicit aich_file_hasher(AICH_hash_tree& tree);

    // The next `length` bytes of the file. Bytes beyond the tree's data size
    // make finish fail.
    void update(const void* data, std::size_t length);

    // True when exactly the tree's data size was fed and the root's hash is
    // valid.
    bool finish();

private:
    // The size of the block that starts at `offset`: 184320 bytes, or less
    // at the end of a part or of the file.
    std::uint64_t block_size_at(std::uint64_t offset) const;
    void finish_block();

    AICH_hash_tree& _tree;
    sha1_context _sha1;
    std::uint64_t _block_start = 0;
    std::uint64_t _block_fill = 0;
    bool _failed = false;
};
