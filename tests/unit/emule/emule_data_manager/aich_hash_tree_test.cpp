/*
 * Checks the AICH hash tree from its shape up to the recovery data that peers exchange. A tree
 * splits a file into parts and each part into blocks; hashes are set on nodes by byte range, and
 * recalculate combines children into their parents up to the root. Nodes are created on demand
 * when a range is looked up for writing, so several tests depend on which nodes have been reached
 * so far. Recovery data written from a filled tree is loaded into an empty one of the same file
 * size, and the two are then compared. Roots are also compared with those of the external rhash
 * program.
 */
#include "emule/emule_data_manager/aich_hash_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/base32.h"
#include "runtime/block_size.h"
#include "unit/task/link_test_files.h"

namespace {

// A distinct hash for each value of `seed`.
std::vector<std::uint8_t> fake_hash(std::uint32_t seed) {
    // Setters receive only a pointer, so the buffer must have the full 20 bytes of a SHA-1 hash.
    // The cast keeps the low eight bits: seed 1 gives 31, 38, 45 and so on.
    std::vector<std::uint8_t> hash(20);
    for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (seed >> 8));
    return hash;
}

std::string as_string(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Sets every leaf of the tree (every block of every part) to a distinct
// hash and recalculates.
void fill_leaves(AICH_hash_tree& tree) {
    std::uint32_t seed = 1;
    for (std::uint64_t part = 0; part < tree.get_data_size(); part += emule_part_size) {
        // Both ends are clipped, because a range must match a node exactly. For a file of three
        // parts and 5 bytes the last part is a single block of 5 bytes.
        const std::uint64_t part_end = std::min(tree.get_data_size(), part + emule_part_size);
        for (std::uint64_t block = part; block < part_end; block += aich_block_size) {
            const std::uint64_t size = std::min(aich_block_size, part_end - block);
            // A failed assertion returns from this helper only, not from the calling test, so
            // callers go on to check the tree's state themselves.
            ASSERT_TRUE(tree.set_block_hash(block, size, fake_hash(seed++).data())) << block;
        }
    }
    tree.recalculate();
}

TEST(aich_hash_tree, splits_parts_then_blocks) {
    struct sample {
        std::uint64_t size;
        // The unit in which the node is divided: parts while the node is larger than one part,
        // blocks from exactly one part downwards.
        std::uint64_t base;
        std::uint64_t left;  // 0: a leaf
    };
    // The last sample counts as 4 units, since the 5 extra bytes open a new part: (4 + 1) / 2 = 2
    // parts go left. The root rounds up like a left branch, which gives 27 of 53 blocks.
    const sample samples[] = {
        {1, aich_block_size, 0},
        {aich_block_size, aich_block_size, 0},
        {aich_block_size + 1, aich_block_size, aich_block_size},
        {emule_part_size, aich_block_size, 27 * aich_block_size},  // 53 blocks: (53 + 1) / 2
        {emule_part_size + 1, emule_part_size, emule_part_size},   // 2 parts: (2 + 1) / 2
        {3 * emule_part_size + 5, emule_part_size, 2 * emule_part_size},
    };
    for (const auto& s : samples) {
        AICH_hash_tree tree(s.size);
        EXPECT_EQ(tree.get_base_size(), s.base) << s.size;
        EXPECT_EQ(tree.is_leaf(), s.left == 0) << s.size;
        if (s.left == 0) {
            EXPECT_EQ(tree.find_node(0, s.size), &tree);
            // For a file of one byte the shortened range would be empty, so the check is made for
            // larger sizes only.
            if (s.size > 1) {
                EXPECT_EQ(tree.find_node(0, s.size - 1), nullptr);
            }
            continue;
        }
        AICH_hash_tree* left = tree.find_node(0, s.left);
        ASSERT_NE(left, nullptr) << s.size;
        EXPECT_TRUE(left->is_left_branch());
        AICH_hash_tree* right = tree.find_node(s.left, s.size - s.left);
        ASSERT_NE(right, nullptr) << s.size;
        EXPECT_FALSE(right->is_left_branch());
    }

    // Of an odd number of units a left branch keeps the larger half, a
    // right branch the smaller: 6 blocks split 3 + 3, the left 3 split 2 + 1
    // and the right 3 split 1 + 2.
    AICH_hash_tree tree(6 * aich_block_size);
    // Blocks 0 and 1 form the left child of the left half. The next check asks for blocks 1 and 2,
    // which would be a node only if that half split 1 + 2.
    EXPECT_NE(tree.find_node(0, 2 * aich_block_size), nullptr);
    EXPECT_EQ(tree.find_node(aich_block_size, 2 * aich_block_size), nullptr);
    EXPECT_NE(tree.find_node(3 * aich_block_size, aich_block_size), nullptr);
    EXPECT_NE(tree.find_node(4 * aich_block_size, 2 * aich_block_size), nullptr);
    EXPECT_EQ(tree.find_node(3 * aich_block_size, 2 * aich_block_size), nullptr);
    // A range that crosses a node boundary, or leaves the file, has no node.
    EXPECT_EQ(tree.find_node(aich_block_size, 3 * aich_block_size), nullptr);
    EXPECT_EQ(tree.find_node(5 * aich_block_size, 2 * aich_block_size), nullptr);
}

// The published layout, checked against rhash's AICH over the same files.
TEST(aich_hash_tree, roots_match_rhash) {
    const link_test_files files;
    for (const auto& file : files.files()) {
        // The path is quoted for the shell. If rhash is not installed, the pipe still opens but
        // delivers no line, so the test fails at the read rather than here.
        std::FILE* pipe = ::popen(("rhash --aich '" + file.path + "'").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[256] = {};
        ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
        ::pclose(pipe);
        // The root is printed first on the line. Its 20 bytes are 160 bits, and at 5 bits a
        // character that makes 32 base32 characters.
        const std::string root_text = std::string(line).substr(0, 32);
        std::string root;
        ASSERT_TRUE(base32_decode(root_text, root)) << line;

        const file_link_hashes hashes = hash_link_file(file.path);
        EXPECT_TRUE(hashes.aich_valid) << file.path;
        EXPECT_EQ(hashes.aich_root.to_string(), root) << file.path;
    }
}

TEST(aich_hash_tree, hasher_needs_exactly_the_file) {
    // Ten bytes more than a block, so the data ends inside a second, short block.
    const std::vector<char> data(aich_block_size + 10, 'x');
    AICH_hash_tree short_tree(data.size());
    aich_file_hasher too_little(short_tree);
    too_little.update(data.data(), data.size() - 1);
    EXPECT_FALSE(too_little.finish());

    // The tree is sized one byte below the data, so the last byte fed has no place in it.
    AICH_hash_tree tree(data.size() - 1);
    aich_file_hasher too_much(tree);
    too_much.update(data.data(), data.size());
    EXPECT_FALSE(too_much.finish());
}

TEST(aich_hash_tree, recalculate_and_lookups) {
    AICH_hash_tree tree(emule_part_size + 1);
    tree.set_hash(fake_hash(99).data());
    // Without both children the root keeps its hash.
    tree.recalculate();
    EXPECT_EQ(tree.get_hash().to_string(), as_string(fake_hash(99)));

    // The second part is one byte long and a node of its own, so its hash can be set directly.
    // This creates the right child and leaves the left one absent.
    ASSERT_TRUE(tree.set_block_hash(emule_part_size, 1, fake_hash(2).data()));
    aich_hash found;
    // The first part's node exists only once something reaches it.
    EXPECT_FALSE(tree.get_block_hash(0, emule_part_size, found));
    EXPECT_EQ(tree.get_left(), nullptr);
    ASSERT_TRUE(tree.set_block_hash(0, emule_part_size, fake_hash(1).data()));
    tree.recalculate();

    // A parent's hash is the SHA-1 of its children's hashes, left before right. The children here
    // have none below them, so recalculating keeps the hashes they were given.
    sha1_context sha1;
    sha1_update(&sha1, fake_hash(1).data(), 20);
    sha1_update(&sha1, fake_hash(2).data(), 20);
    std::uint8_t expected[20];
    sha1_finish(&sha1, expected);
    EXPECT_EQ(tree.get_hash().to_string(), std::string(reinterpret_cast<char*>(expected), 20));
    ASSERT_TRUE(tree.get_block_hash(emule_part_size, 1, found));
    EXPECT_EQ(found.to_string(), as_string(fake_hash(2)));
    // Looking up a hash never creates nodes: the question about the first block fails, and the
    // part's node still has no child afterwards.
    EXPECT_FALSE(tree.get_block_hash(0, aich_block_size, found));
    EXPECT_EQ(tree.get_left()->get_left(), nullptr);

    AICH_hash_tree::leaf_list leaves;
    // A leaf here is a node with a hash and nothing below it, whatever its size, so both parts are
    // listed. Each entry starts with its offset in the file, and they come in file order.
    tree.collect_leaves(leaves);
    ASSERT_EQ(leaves.size(), 2u);
    EXPECT_EQ(leaves[0].first, 0u);
    EXPECT_EQ(leaves[1].first, emule_part_size);

    // Drops the hash and the children but keeps the size, so the tree can be filled again for the
    // same file.
    tree.reset();
    EXPECT_FALSE(tree.is_hash_valid());
    EXPECT_EQ(tree.get_left(), nullptr);
    EXPECT_EQ(tree.get_data_size(), emule_part_size + 1);
}

// A peer's recovery data for one part, loaded into a tree that knows
// nothing, rebuilds that part's leaves and, with the siblings of its path,
// the same root.
TEST(aich_hash_tree, recovery_data_rebuilds_a_part_and_the_root) {
    // Four units, split 2 + 2, so the second part lies two levels below the root.
    const std::uint64_t size = 3 * emule_part_size + 5;
    AICH_hash_tree tree(size);
    fill_leaves(tree);
    ASSERT_TRUE(tree.is_hash_valid());

    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "32-bit identifiers" : "16-bit identifiers");
        const std::uint64_t part = emule_part_size;
        // Path: root -> left (2 parts) -> its right child, the part: two
        // siblings, then the part's 53 blocks.
        const std::uint32_t data_size = tree.get_recovery_data_size(part, emule_part_size, wide);
        // Two counts of 2 bytes each, then 55 entries of identifier and 20-byte hash: 4 + 55 * 22
        // = 1214 bytes, or 4 + 55 * 24 = 1324 with wide identifiers.
        EXPECT_EQ(data_size, 4 + (2 + 53) * (wide ? 24u : 22u));
        std::vector<std::uint8_t> data(data_size);
        // A buffer one byte too short is refused.
        EXPECT_FALSE(tree.write_recovery_data(part, emule_part_size, wide, data.data(), data.size() - 1));
        ASSERT_TRUE(tree.write_recovery_data(part, emule_part_size, wide, data.data(), data.size()));
        if (wide) {
            // Numbers are little-endian, and the shift binds tighter than the or. The wide layout
            // opens with an empty 16-bit count, followed by the 32-bit count and its entries.
            EXPECT_EQ(data[0] | data[1] << 8, 0);
            EXPECT_EQ(data[2] | data[3] << 8, 55);
            // The first sibling is the root's right child: identifier 2.
            EXPECT_EQ(data[4] | data[5] << 8 | data[6] << 16 | data[7] << 24, 2);
        } else {
            // The narrow layout has its count and entries first and ends with the empty 32-bit
            // count.
            EXPECT_EQ(data[0] | data[1] << 8, 55);
            EXPECT_EQ(data[2] | data[3] << 8, 2);
            EXPECT_EQ(data[data.size() - 2] | data[data.size() - 1] << 8, 0);
        }

        AICH_hash_tree rebuilt(size);
        ASSERT_TRUE(rebuilt.load_recovery_data(data.data(), data.size()));
        for (std::uint64_t block = part; block < part + emule_part_size; block += aich_block_size) {
            // The last block of a part is shorter than the others, and asking for a full one would
            // find no node.
            const std::uint64_t block_size = std::min(aich_block_size, part + emule_part_size - block);
            aich_hash original;
            aich_hash loaded;
            ASSERT_TRUE(tree.get_block_hash(block, block_size, original));
            ASSERT_TRUE(rebuilt.get_block_hash(block, block_size, loaded)) << block;
            EXPECT_EQ(loaded, original);
        }
        // The 53 blocks give the part's hash, this with its sibling gives the left branch, and
        // that with the root's right child gives the root.
        rebuilt.recalculate();
        EXPECT_EQ(rebuilt.get_hash(), tree.get_hash());
    }
}

TEST(aich_hash_tree, recovery_data_needs_every_hash_it_carries) {
    AICH_hash_tree tree(2 * emule_part_size);
    // The size follows from the tree's shape alone, so it can be asked before any hash is known:
    // one sibling and 53 blocks.
    std::vector<std::uint8_t> data(tree.get_recovery_data_size(0, emule_part_size, false));
    // Nothing known yet.
    EXPECT_FALSE(tree.write_recovery_data(0, emule_part_size, false, data.data(), data.size()));
    fill_leaves(tree);
    ASSERT_TRUE(tree.write_recovery_data(0, emule_part_size, false, data.data(), data.size()));
    // No node covers half a part.
    EXPECT_EQ(tree.get_recovery_data_size(0, emule_part_size / 2, false), 4u);
    EXPECT_FALSE(tree.write_recovery_data(0, emule_part_size / 2, false, data.data(), data.size()));
}

// Deep in a file of 2^38 bytes the identifiers pass 16 bits: the data is
// written with 32-bit identifiers only, never with cut ones.
TEST(aich_hash_tree, identifiers_beyond_16_bits_need_the_wide_layout) {
    const std::uint64_t size = std::uint64_t{1} << 38;
    // Subtracting one first keeps the last part from being empty when the size is an exact
    // multiple: for two full parts it gives the start of the second, not the end of the file.
    const std::uint64_t last_part = (size - 1) / emule_part_size * emule_part_size;
    const std::uint64_t part_size = size - last_part;
    AICH_hash_tree tree(size);
    // Besides checking the range, this lookup creates the nodes on the way to the part, and the
    // walk below relies on them.
    ASSERT_NE(tree.find_node(last_part, part_size), nullptr);
    // Give every sibling on the path a hash: walk down, hashing the other child.
    std::uint64_t start = 0;
    const AICH_hash_tree* node = &tree;
    std::uint32_t seed = 1;
    // Both size and offset are compared, since a node shares its start with its left child.
    while (node->get_data_size() != part_size || start != last_part) {
        const AICH_hash_tree* right = node->get_right();
        const AICH_hash_tree* left = node->get_left();
        // Only the child on the path exists so far, so whichever is present shows the way. The
        // missing sibling's size is the node's size less that of the present child.
        if (right != nullptr && left == nullptr) {
            ASSERT_TRUE(
                tree.set_block_hash(start, node->get_data_size() - right->get_data_size(), fake_hash(seed++).data()));
            // Going right skips the bytes of the left child; going left keeps the offset.
            start += node->get_data_size() - right->get_data_size();
            node = right;
        } else {
            ASSERT_NE(left, nullptr);
            ASSERT_TRUE(tree.set_block_hash(start + left->get_data_size(),
                                            node->get_data_size() - left->get_data_size(), fake_hash(seed++).data()));
            node = left;
        }
    }
    for (std::uint64_t block = last_part; block < size; block += aich_block_size) {
        ASSERT_TRUE(tree.set_block_hash(block, std::min(aich_block_size, size - block), fake_hash(seed++).data()));
    }
    std::vector<std::uint8_t> data(tree.get_recovery_data_size(last_part, part_size, true));
    // The buffer was sized for wide entries and has room to spare for narrow ones, so the
    // identifiers are what makes this fail. Each level of the tree adds one bit to them.
    EXPECT_FALSE(tree.write_recovery_data(last_part, part_size, false, data.data(), data.size()));
    ASSERT_TRUE(tree.write_recovery_data(last_part, part_size, true, data.data(), data.size()));
    AICH_hash_tree rebuilt(size);
    EXPECT_TRUE(rebuilt.load_recovery_data(data.data(), data.size()));
}

TEST(aich_hash_tree, loading_checks_counts_entries_and_identifiers) {
    // Builds a narrow entry whose hash is derived from its identifier, so a later lookup shows
    // which entry landed on which node.
    const auto entry16 = [](std::uint16_t id) {
        std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8)};
        const auto hash = fake_hash(id);
        bytes.insert(bytes.end(), hash.begin(), hash.end());
        return bytes;
    };
    // The count's high byte is fixed at zero, so up to 255 entries can be described. Leaving out
    // the closing count gives data that ends after its last entry.
    const auto data16 = [&](std::vector<std::uint16_t> ids, bool closing_count) {
        std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(ids.size()), 0};
        for (const auto id : ids) {
            const auto entry = entry16(id);
            bytes.insert(bytes.end(), entry.begin(), entry.end());
        }
        if (closing_count) bytes.insert(bytes.end(), {0, 0});
        return bytes;
    };
    struct sample {
        std::vector<std::uint8_t> bytes;
        bool loads;
    };
    // Below the root, 2 is the right child and 3 the left; a node's children take twice its
    // number, plus one for the left. So 4 would lie under 2, while 0 names no node and 1 would be
    // the root, which is refused.
    const sample samples[] = {
        {{0, 0, 0, 0}, true},
        {{0, 0, 0, 0, 0xFF}, true},  // bytes after the last entry
        {{0}, false},
        {{0, 0}, false},  // the 32-bit count is missing
        {data16({2, 3}, true), true},
        {data16({2, 3}, false), false},
        {data16({0}, true), false},
        {data16({1}, true), false},
        // 2 parts: the right child (2) is a leaf of one byte; its children
        // do not exist.
        {data16({4}, true), false},
        {{1, 0, 2, 0, 1, 2, 3}, false},              // an entry cut short
        {{0, 0, 1, 0, 3, 0, 0, 0, 9, 9, 9}, false},  // a 32-bit entry cut short
    };
    for (const auto& s : samples) {
        // A new tree for each sample keeps hashes loaded by one from affecting the next.
        AICH_hash_tree tree(emule_part_size + 1);
        EXPECT_EQ(tree.load_recovery_data(s.bytes.data(), s.bytes.size()), s.loads) << s.bytes.size();
        // Four bytes is the length of one sample only, the two empty counts: it loads successfully
        // and must leave the tree without leaves.
        if (s.bytes.size() == 4) {
            AICH_hash_tree::leaf_list leaves;
            tree.collect_leaves(leaves);
            EXPECT_TRUE(leaves.empty());
        }
    }
    AICH_hash_tree tree(emule_part_size + 1);
    const auto both = data16({2, 3}, true);
    ASSERT_TRUE(tree.load_recovery_data(both.data(), both.size()));
    aich_hash found;
    // Identifier 2 must land on the second part, the single last byte, and 3 on the first; a
    // swapped numbering would exchange the two hashes.
    ASSERT_TRUE(tree.get_block_hash(emule_part_size, 1, found));
    EXPECT_EQ(found.to_string(), as_string(fake_hash(2)));
    ASSERT_TRUE(tree.get_block_hash(0, emule_part_size, found));
    EXPECT_EQ(found.to_string(), as_string(fake_hash(3)));
}

}  // namespace
