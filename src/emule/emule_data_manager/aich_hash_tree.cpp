/*
 * Divides a file size into a binary tree of hashes, fills in leaves from file bytes or hashes from
 * recovery data, and combines them towards the root. One split rule, left_size_of, fixes the
 * shape, so a walk by size alone and a walk over real nodes reach the same place. aich_file_hasher
 * sets block hashes in file order and calls recalculate once at the end. write_recovery_data needs
 * the path's siblings and the part's leaves to be present with valid hashes, while
 * load_recovery_data only stores hashes, without combining them or comparing them with the root.
 */
#include "emule/emule_data_manager/aich_hash_tree.h"

#include <algorithm>

#include "runtime/block_size.h"

namespace {

// A walk goes at most this many levels below the node it starts at.
constexpr int max_descent = 22;

// The two widths of an entry of recovery data: identifier and hash.
constexpr std::size_t entry_size_16 = 2 + aich_hash::size;
constexpr std::size_t entry_size_32 = 4 + aich_hash::size;

std::uint64_t base_size_of(std::uint64_t data_size) {
    // The comparison is strict, so a node of exactly one part already splits along blocks.
    return data_size > emule_part_size ? emule_part_size : aich_block_size;
}

// The split rule: the data size of the left child of a node that is not a
// leaf.
std::uint64_t left_size_of(std::uint64_t data_size, bool is_left_branch) {
    // Must not be used on a leaf. Above the base size there are at least 2 units, so both children
    // are non-empty. For 20000000 bytes there are 3 units of 9728000: a left branch gives its left
    // child 2 units (19456000 bytes), a right branch gives it 1.
    const std::uint64_t base = base_size_of(data_size);
    const std::uint64_t units = data_size / base + (data_size % base != 0 ? 1 : 0);
    return ((is_left_branch ? units + 1 : units) / 2) * base;
}

// The steps from a node of `data_size` down to the node covering exactly
// [start, start + size), by the split rule alone; -1 when no node covers it.
int steps_to(std::uint64_t data_size, bool is_left_branch, std::uint64_t start, std::uint64_t size) {
    for (int steps = 0;; ++steps) {
        // Testing size first keeps the subtraction from wrapping and avoids computing start +
        // size, which could overflow.
        if (size > data_size || start > data_size - size) return -1;
        if (start == 0 && size == data_size) return steps;
        // Comes after the exact match, so that a leaf can itself be the node looked for.
        if (data_size <= base_size_of(data_size) || steps == max_descent) return -1;
        const std::uint64_t left = left_size_of(data_size, is_left_branch);
        if (start < left) {
            // The range straddles the split, so no single node covers it. A range that runs past
            // the end of the right child is caught by the first test of the next round.
            if (size > left - start) return -1;
            data_size = left;
            is_left_branch = true;
        } else {
            start -= left;
            data_size -= left;
            is_left_branch = false;
        }
    }
}

// Writes the low byte first and moves the caller's pointer on, so successive calls lay fields end
// to end.
void put_u16(std::uint8_t*& out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out += 2;
}

void put_u32(std::uint8_t*& out, std::uint32_t value) {
    put_u16(out, value & 0xFFFF);
    put_u16(out, value >> 16);
}

std::uint32_t get_u16(const std::uint8_t* in) { return in[0] | (std::uint32_t{in[1]} << 8); }

std::uint32_t get_u32(const std::uint8_t* in) { return get_u16(in) | (get_u16(in + 2) << 16); }

struct recovery_entry {
    std::uint64_t id;
    const aich_hash* hash;
};

// Appends the leaves below `node` (identifier `id`), left to right. False
// when a leaf's hash is not valid or a node that is no leaf lacks a child:
// the part's data would be incomplete.
bool collect_part_leaves(const AICH_hash_tree& node, std::uint64_t id, std::vector<recovery_entry>& out) {
    // is_leaf goes by size, not by missing children, so an inner node whose children were never
    // made fails below instead of passing for a leaf.
    if (node.is_leaf()) {
        if (!node.is_hash_valid()) return false;
        // Keeps a pointer into the tree, so the entries are good only while the tree's nodes stay.
        out.push_back({id, &node.get_hash()});
        return true;
    }
    if (node.get_left() == nullptr || node.get_right() == nullptr) return false;
    return collect_part_leaves(*node.get_left(), 2 * id + 1, out) &&
           collect_part_leaves(*node.get_right(), 2 * id, out);
}

}  // namespace

AICH_hash_tree::AICH_hash_tree(std::uint64_t data_size, bool is_left_branch)
    : _data_size(data_size), _base_size(base_size_of(data_size)), _is_left_branch(is_left_branch) {}

// Pointers to nodes below this one, from find_node, get_left or collect_leaves, dangle afterwards.
void AICH_hash_tree::reset() {
    _left_ptr.reset();
    _right_ptr.reset();
    _hash = aich_hash();
    _hash_valid = false;
}

void AICH_hash_tree::set_hash(const std::uint8_t* hash) {
    _hash.assign(hash, aich_hash::size);
    _hash_valid = true;
}

std::uint64_t AICH_hash_tree::left_size() const { return left_size_of(_data_size, _is_left_branch); }

AICH_hash_tree* AICH_hash_tree::left_child() {
    // The two-argument constructor is private, which make_unique could not call. Only the child
    // asked for is made, so a node may have one child without the other.
    if (!_left_ptr) _left_ptr.reset(new AICH_hash_tree(left_size(), true));
    return _left_ptr.get();
}

AICH_hash_tree* AICH_hash_tree::right_child() {
    // Callers test is_leaf first: for a 100000-byte leaf on a left branch, left_size would be
    // 184320 and this subtraction would wrap.
    if (!_right_ptr) _right_ptr.reset(new AICH_hash_tree(_data_size - left_size(), false));
    return _right_ptr.get();
}

AICH_hash_tree* AICH_hash_tree::find_node(std::uint64_t start, std::uint64_t size) {
    // Follows the same path as steps_to but makes the nodes it passes. In a 20000000-byte tree,
    // the part at 9728000 is reached by going left (19456000 bytes) and then right, with start
    // reduced to 0.
    AICH_hash_tree* node = this;
    for (int steps = 0;; ++steps) {
        if (size > node->_data_size || start > node->_data_size - size) return nullptr;
        if (start == 0 && size == node->_data_size) return node;
        if (node->is_leaf() || steps == max_descent) return nullptr;
        const std::uint64_t left = node->left_size();
        if (start < left) {
            if (size > left - start) return nullptr;
            node = node->left_child();
        } else {
            start -= left;
            node = node->right_child();
        }
    }
}

bool AICH_hash_tree::set_block_hash(std::uint64_t start, std::uint64_t size, const std::uint8_t* hash) {
    AICH_hash_tree* node = find_node(start, size);
    if (node == nullptr) return false;
    node->set_hash(hash);
    return true;
}

bool AICH_hash_tree::get_block_hash(std::uint64_t start, std::uint64_t size, aich_hash& out) const {
    const AICH_hash_tree* node = this;
    for (int steps = 0;; ++steps) {
        if (size > node->_data_size || start > node->_data_size - size) return false;
        if (start == 0 && size == node->_data_size) break;
        if (node->is_leaf() || steps == max_descent) return false;
        const std::uint64_t left = node->left_size();
        if (start < left) {
            // No straddle test is needed here: a range that crosses the split fails the bounds
            // test against the left child in the next round.
            node = node->_left_ptr.get();
        } else {
            start -= left;
            node = node->_right_ptr.get();
        }
        if (node == nullptr) return false;
    }
    if (!node->_hash_valid) return false;
    out = node->_hash;
    return true;
}

void AICH_hash_tree::recalculate() {
    // A node without both children keeps its hash, which lets a sibling hash taken from recovery
    // data stand in for a whole subtree.
    if (!_left_ptr || !_right_ptr) return;
    _left_ptr->recalculate();
    _right_ptr->recalculate();
    // The node's earlier hash and valid flag survive here, so a valid root hash alone does not
    // prove that it was recomputed from the leaves.
    if (!_left_ptr->_hash_valid || !_right_ptr->_hash_valid) return;
    sha1_context sha1;
    sha1_update(&sha1, _left_ptr->_hash.data(), aich_hash::size);
    sha1_update(&sha1, _right_ptr->_hash.data(), aich_hash::size);
    std::uint8_t digest[sha1_digest_size];
    sha1_finish(&sha1, digest);
    set_hash(digest);
}

void AICH_hash_tree::collect_leaves(leaf_list& out) const { collect_leaves(0, out); }

void AICH_hash_tree::collect_leaves(std::uint64_t start, leaf_list& out) const {
    // Unlike is_leaf, this goes by missing children, so an inner node that was given a hash but no
    // children is listed as one long stretch.
    if (!_left_ptr && !_right_ptr) {
        if (_hash_valid) out.emplace_back(start, this);
        return;
    }
    if (_left_ptr) _left_ptr->collect_leaves(start, out);
    // The right child ends where its parent ends, so its start follows from the two sizes:
    // 20000000 - 544000 = 19456000 in the example above.
    if (_right_ptr) _right_ptr->collect_leaves(start + (_data_size - _right_ptr->_data_size), out);
}

std::uint32_t AICH_hash_tree::get_recovery_data_size(std::uint64_t part_start, std::uint64_t part_size,
                                                     bool use_32bit_ids) const {
    // Works from sizes alone, so the answer is the same for an empty tree and a filled one.
    const int steps = steps_to(_data_size, _is_left_branch, part_start, part_size);
    if (steps < 0) return 4;
    const std::uint64_t blocks = part_size / aich_block_size + (part_size % aich_block_size != 0 ? 1 : 0);
    const std::uint64_t entries = static_cast<std::uint64_t>(steps) + blocks;
    // The count is a u16.
    if (entries > 0xFFFF) return 4;
    // For the second part of a 20000000-byte file there are 2 steps and 53 blocks, so 55 entries:
    // 4 + 55 * 22 = 1214 bytes with 16-bit identifiers.
    return static_cast<std::uint32_t>(4 + entries * (use_32bit_ids ? entry_size_32 : entry_size_16));
}

bool AICH_hash_tree::write_recovery_data(std::uint64_t part_start, std::uint64_t part_size, bool use_32bit_ids,
                                         std::uint8_t* buffer, std::size_t capacity) const {
    const std::uint32_t size = get_recovery_data_size(part_start, part_size, use_32bit_ids);
    if (size <= 4 || buffer == nullptr || capacity < size) return false;

    std::vector<recovery_entry> entries;
    // The siblings of the path, top down.
    const AICH_hash_tree* node = this;
    std::uint64_t id = 1;
    std::uint64_t start = part_start;
    // The size call above has shown that a node covers the part, so this walk can only fail on
    // missing nodes or hashes.
    while (!(start == 0 && part_size == node->_data_size)) {
        if (node->is_leaf() || !node->_left_ptr || !node->_right_ptr) return false;
        const std::uint64_t left = node->left_size();
        const AICH_hash_tree* next;
        const AICH_hash_tree* sibling;
        std::uint64_t sibling_id;
        if (start < left) {
            if (part_size > left - start) return false;
            next = node->_left_ptr.get();
            sibling = node->_right_ptr.get();
            // For that second part the path is 1, 3, 6, and the siblings recorded are 2 and then
            // 7.
            sibling_id = 2 * id;
            id = 2 * id + 1;
        } else {
            start -= left;
            next = node->_right_ptr.get();
            sibling = node->_left_ptr.get();
            sibling_id = 2 * id + 1;
            id = 2 * id;
        }
        if (!sibling->_hash_valid) return false;
        entries.push_back({sibling_id, &sibling->_hash});
        node = next;
    }
    if (!collect_part_leaves(*node, id, entries)) return false;

    const std::uint64_t entry_size = use_32bit_ids ? entry_size_32 : entry_size_16;
    // Guards the promised size before any byte is written. The two can differ for a span of
    // several parts: five whole parts have 5 * 53 = 265 leaves, but their total size divides into
    // 264 blocks.
    if (4 + entries.size() * entry_size != size) return false;
    // Identifiers at depth d run from 2^d to 2^(d+1) - 1, so 16 bits reach 15 levels below the
    // root and no further.
    const std::uint64_t id_limit = use_32bit_ids ? 0xFFFFFFFFu : 0xFFFFu;
    for (const auto& entry : entries) {
        if (entry.id > id_limit) return false;
    }

    std::uint8_t* out = buffer;
    // The zero is the count of an empty 16-bit list; the trailing zero below is that of an empty
    // 32-bit list. Both forms thus read as two lists in a fixed order.
    if (use_32bit_ids) put_u16(out, 0);
    put_u16(out, static_cast<std::uint32_t>(entries.size()));
    for (const auto& entry : entries) {
        if (use_32bit_ids) {
            put_u32(out, static_cast<std::uint32_t>(entry.id));
        } else {
            put_u16(out, static_cast<std::uint32_t>(entry.id));
        }
        std::copy(entry.hash->data(), entry.hash->data() + aich_hash::size, out);
        out += aich_hash::size;
    }
    if (!use_32bit_ids) put_u16(out, 0);
    return true;
}

bool AICH_hash_tree::load_recovery_data(const std::uint8_t* bytes, std::size_t length) {
    if (bytes == nullptr || length < 2) return false;
    std::size_t at = 0;
    // One pass for each identifier width. A count of 0 skips straight to the next list, so either
    // form of recovery data parses without a flag.
    for (const std::size_t id_size : {std::size_t{2}, std::size_t{4}}) {
        if (length - at < 2) return false;
        const std::uint32_t count = get_u16(bytes + at);
        at += 2;
        for (std::uint32_t i = 0; i < count; ++i) {
            // Since at advances only past bytes already checked, length - at cannot wrap.
            if (length - at < id_size + aich_hash::size) return false;
            const std::uint32_t id = id_size == 2 ? get_u16(bytes + at) : get_u32(bytes + at);
            if (!set_hash_by_id(id, bytes + at + id_size)) return false;
            at += id_size + aich_hash::size;
        }
    }
    return true;
}

bool AICH_hash_tree::set_hash_by_id(std::uint32_t id, const std::uint8_t* hash) {
    if (id <= 1) return false;
    // The highest set bit stands for the root and each lower bit picks a child, 1 for left and 0
    // for right. Identifier 6 is binary 110: root, left, right. With id at least 2 the search for
    // that bit ends.
    int depth = 31;
    while ((id >> depth) == 0) --depth;
    AICH_hash_tree* node = this;
    for (int bit = depth - 1; bit >= 0; --bit) {
        // Must precede making a child, because the split rule does not hold for a leaf.
        if (node->is_leaf()) return false;
        node = (id >> bit) & 1 ? node->left_child() : node->right_child();
    }
    node->set_hash(hash);
    return true;
}

aich_file_hasher::aich_file_hasher(AICH_hash_tree& tree) : _tree(tree) {}

std::uint64_t aich_file_hasher::block_size_at(std::uint64_t offset) const {
    // The offset must lie below the data size, or left_in_file wraps. At offset 9584640, after 52
    // whole blocks, 143360 bytes remain in the part, and that is the block size unless the file
    // ends sooner.
    const std::uint64_t left_in_part = emule_part_size - offset % emule_part_size;
    const std::uint64_t left_in_file = _tree.get_data_size() - offset;
    return std::min({aich_block_size, left_in_part, left_in_file});
}

void aich_file_hasher::update(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        // Reached only while bytes remain, so feeding exactly the data size does not set the flag.
        if (_block_start >= _tree.get_data_size()) {
            _failed = true;
            return;
        }
        const std::uint64_t block = block_size_at(_block_start);
        // Callers may cut the file at any point: a block is filled across calls, and one call may
        // complete several blocks.
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length, block - _block_fill));
        sha1_update(&_sha1, bytes, take);
        bytes += take;
        length -= take;
        _block_fill += take;
        if (_block_fill == block) finish_block();
    }
}

void aich_file_hasher::finish_block() {
    const std::uint64_t block = block_size_at(_block_start);
    std::uint8_t digest[sha1_digest_size];
    // The same context hashes the next block with no reset here, so this relies on sha1_finish
    // leaving it ready to start again.
    sha1_finish(&_sha1, digest);
    if (!_tree.set_block_hash(_block_start, block, digest)) _failed = true;
    _block_start += block;
    _block_fill = 0;
}

bool aich_file_hasher::finish() {
    // A non-zero fill means the last block is incomplete. With a data size of 0 this test passes
    // although no block was hashed, so the result is whatever the root's flag already was.
    if (_failed || _block_fill != 0 || _block_start != _tree.get_data_size()) return false;
    _tree.recalculate();
    return _tree.is_hash_valid();
}
