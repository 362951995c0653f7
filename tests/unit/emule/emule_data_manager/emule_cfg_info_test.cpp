/*
 * Tests the in-memory state of a download: part hashes, block ids, the AICH root, ranges and byte
 * counts. A common rule runs through them: values are accepted only if they fit the download's
 * size and can be proven, by the file hash for part hashes and by verified ranges for the block id
 * list. Ids that a server supplies are held apart as claims until computed ones replace them.
 * Other tests fix what each kind of reset keeps and what it drops.
 */
#include "emule/emule_data_manager/emule_cfg_info.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/hash/hash.h"
#include "runtime/block_size.h"
#include "tests/unit/emule/emule_data_manager/data_manager_test_support.h"

namespace {

// Gives raw bytes, so that results can be joined and hashed again to form a file hash.
std::string md4_string(const std::string& bytes) {
    std::uint8_t digest[16];
    md4(bytes.data(), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), 16);
}

// Expected value for the block id digest and the AICH root, both of which are SHA-1 over joined
// 20-byte values.
std::string sha1_string(const std::string& bytes) {
    sha1_context ctx;
    std::uint8_t digest[20];
    sha1_update(&ctx, bytes.data(), bytes.size());
    sha1_finish(&ctx, digest);
    return std::string(reinterpret_cast<const char*>(digest), 20);
}

TEST(emule_cfg_info, part_arithmetic_at_the_part_size_edges) {
    struct row {
        std::uint64_t size;
        std::uint32_t parts;
        bool complete;
        std::size_t known_hashes;
    };
    // Below one part the count is 0 and the hash set is complete with no entries. From one part on
    // the count is the quotient plus one: 9728000 gives 2, 9728001 also 2, and three whole parts
    // give 4. Only exact multiples end in an empty part, so only they start with one known hash.
    const row rows[] = {
        {0, 0, true, 0},
        {9727999, 0, true, 0},
        // One whole part and an empty one, whose hash is known.
        {9728000, 2, false, 1},
        {9728001, 2, false, 0},
        {3 * 9728000, 4, false, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        emule_cfg_info info(r.size, emule_part_size, std::string(16, '\x01'));
        EXPECT_EQ(info.part_count(), r.parts);
        EXPECT_EQ(info.is_hash_set_complete(), r.complete);
        EXPECT_EQ(info.part_hashes().size(), r.known_hashes);
    }
    emule_cfg_info one_part(9728000, emule_part_size, std::string(16, '\x01'));
    std::string hash;
    // Part 1 starts at byte 9728000, where the file ends, so its hash is the MD4 of empty input.
    ASSERT_TRUE(one_part.get_part_hash(1, hash));
    EXPECT_EQ(lower_hex(hash), "31d6cfe0d16ae931b73c59d7e0c089c0");
}

TEST(emule_cfg_info, a_hash_set_is_kept_only_when_it_proves_the_file_hash) {
    const std::string h0(16, '\x0a'), h1(16, '\x0b'), h2(16, '\x0c');
    const std::string file_hash = md4_string(h0 + h1 + h2);
    // Two whole parts and one of 5 bytes. The file hash above is built from three hashes to match.
    emule_cfg_info info(2 * emule_part_size + 5, emule_part_size, file_hash);
    ASSERT_EQ(info.part_count(), 3u);
    // Parts that do not exist and hashes of the wrong length are ignored.
    info.set_part_hash(3, h0);
    info.set_part_hash(0, "short");
    EXPECT_TRUE(info.part_hashes().empty());

    // The right hashes in the wrong order. MD4 depends on the order, so the result differs from
    // the file hash and the whole list is dropped, including the correct entry for part 0.
    info.set_part_hashes({{0, h0}, {1, h2}, {2, h1}});
    EXPECT_FALSE(info.is_hash_set_complete());
    EXPECT_TRUE(info.part_hashes().empty());

    info.set_part_hash(0, h0);
    info.set_part_hash(1, h1);
    EXPECT_FALSE(info.is_hash_set_complete());
    // Hashes may also arrive singly; the set becomes complete with the last one, once all three
    // together give the file hash.
    info.set_part_hash(2, h2);
    EXPECT_TRUE(info.is_hash_set_complete());
    EXPECT_EQ(info.compute_file_hash(), file_hash);
}

TEST(emule_cfg_info, the_block_id_list_needs_the_whole_file_verified_and_every_block) {
    // 600000 bytes: blocks of 262144, the third shorter.
    emule_cfg_info info(600000, emule_part_size, std::string(16, '\x01'));
    ASSERT_EQ(info.bcid_block_count(), 3u);
    std::string list;
    for (std::uint32_t i = 0; i < 3; ++i) info.set_bcid(emule_bcid_entry{0, i, std::string(20, char('a' + i))});
    // All three ids are set by now, so the one missing byte is the only reason for the refusal
    // below.
    info.verified_ranges().add_range(range(0, 599999));
    EXPECT_FALSE(info.get_bcid_list(list));
    info.verified_ranges().add_range(range(599999, 1));
    ASSERT_TRUE(info.get_bcid_list(list));
    EXPECT_EQ(list, std::string(20, 'a') + std::string(20, 'b') + std::string(20, 'c'));
    // The digest is the SHA-1 of the joined ids in block order, available under the same
    // conditions as the list.
    const auto digest = info.get_bcid_digest();
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, sha1_string(list));
    // A changed block id changes the digest.
    info.set_bcid(emule_bcid_entry{0, 1, std::string(20, 'z')});
    EXPECT_EQ(info.get_bcid_digest(), sha1_string(std::string(20, 'a') + std::string(20, 'z') + std::string(20, 'c')));
    // Blocks that do not exist get no id.
    info.set_bcid(emule_bcid_entry{0, 3, std::string(20, 'q')});
    EXPECT_EQ(info.bcid_count(), 3u);
}

TEST(emule_cfg_info, a_server_block_id_list_is_taken_only_for_the_own_content_id_and_never_handed_out) {
    emule_cfg_info info(600000, emule_part_size, std::string(16, '\x01'));
    const std::string cid(20, '\x42');
    const std::string list = std::string(20, 'a') + std::string(20, 'b') + std::string(20, 'c');
    // Without a content id of its own the download cannot tell whose list it is.
    EXPECT_FALSE(info.set_bcid_list(cid, list));
    info.add_cid(emule_cid_entry{0, cid});
    // A list for another content id is refused even though its length fits.
    EXPECT_FALSE(info.set_bcid_list(std::string(20, '\x43'), list));
    // The length must be exactly 60, 20 bytes for each of the three blocks. 61 bytes and 40 bytes
    // are both refused.
    EXPECT_FALSE(info.set_bcid_list(cid, list + "x"));
    EXPECT_FALSE(info.set_bcid_list(cid, list.substr(20)));
    ASSERT_TRUE(info.set_bcid_list(cid, list));

    // Held as claims: the list and the digest stay those of proven ids.
    info.verified_ranges().add_range(range(0, 600000));
    std::string out;
    EXPECT_FALSE(info.get_bcid_list(out));
    EXPECT_FALSE(info.get_bcid_digest().has_value());
    EXPECT_FALSE(info.get_bcid(0, out));
    // Claims have a getter of their own, which keeps a caller from mistaking them for computed
    // ids.
    ASSERT_TRUE(info.get_claimed_bcid(2, out));
    EXPECT_EQ(out, std::string(20, 'c'));

    // Ids computed from the data replace the claims.
    for (std::uint32_t i = 0; i < 3; ++i) info.set_bcid(emule_bcid_entry{0, i, std::string(20, char('k' + i))});
    EXPECT_FALSE(info.get_claimed_bcid(2, out));
    ASSERT_TRUE(info.get_bcid_list(out));
    EXPECT_EQ(out, std::string(20, 'k') + std::string(20, 'l') + std::string(20, 'm'));
    // And a later list never overwrites them.
    ASSERT_TRUE(info.set_bcid_list(cid, list));
    ASSERT_TRUE(info.get_bcid(0, out));
    EXPECT_EQ(out, std::string(20, 'k'));
}

TEST(emule_cfg_info, a_fresh_data_file_resets_ranges_and_counters_but_keeps_ids) {
    emule_cfg_info info(600000, emule_part_size, std::string(16, '\x01'));
    const std::string cid(20, '\x42');
    info.add_cid(emule_cid_entry{0, cid});
    // Sixty equal bytes make three claims with the same id, which is enough to see whether claims
    // survive.
    ASSERT_TRUE(info.set_bcid_list(cid, std::string(60, 'a')));
    info.set_aich_root(std::string(20, '\x07'));
    info.written_ranges().add_range(range(0, 10));
    info.resource_record().add("emule://x", range_queue(range(0, 10)));
    info.set_elapsed_ms(50);

    // Drops what describes the old data file: ranges, resource record and elapsed time. Ids
    // describe the content, which stays the same when the data file is started afresh.
    info.reset_range_state();
    EXPECT_TRUE(info.written_ranges().empty());
    EXPECT_TRUE(info.resource_record().empty());
    EXPECT_EQ(info.elapsed_ms(), 0u);
    std::string out;
    EXPECT_TRUE(info.get_claimed_bcid(0, out));
    EXPECT_TRUE(info.get_cid(out));
    EXPECT_EQ(info.get_aich_root(), std::string(20, '\x07'));

    // A full reset forgets what came from data, not the identity.
    info.reset();
    EXPECT_FALSE(info.get_claimed_bcid(0, out));
    EXPECT_FALSE(info.get_cid(out));
    // The root was set from outside as part of the identity, so it outlives the full reset, unlike
    // the claims and the content id.
    EXPECT_EQ(info.get_aich_root(), std::string(20, '\x07'));
}

TEST(emule_cfg_info, cached_byte_counts_survive_a_cleared_record) {
    emule_cfg_info info(3 * emule_part_size, emule_part_size, std::string(16, '\x01'));
    info.resource_record().add("emule://1.1.1.1:1", range_queue(range(0, 100)));
    // This resource counts twice, once among all peer bytes and once under its own getter.
    info.resource_record().add("peer://lorq/1", range_queue(range(100, 50)));
    // A scheme without a counter of its own falls under the other bytes.
    info.resource_record().add("oversi://1", range_queue(range(200, 7)));
    info.resource_record().add("bt://1", range_queue(range(300, 3)));
    EXPECT_EQ(info.get_emule_bytes(), 100u);
    EXPECT_EQ(info.get_peer_bytes(), 50u);
    EXPECT_EQ(info.get_lorq_bytes(), 50u);
    EXPECT_EQ(info.get_other_bytes(), 7u);
    EXPECT_EQ(info.get_bt_bytes(), 3u);
    // The counts were read before this point. They must keep their last values and not drop to
    // zero with the record.
    info.resource_record().clear();
    EXPECT_EQ(info.get_emule_bytes(), 100u);
    EXPECT_EQ(info.get_other_bytes(), 7u);
}

TEST(emule_cfg_info, the_aich_root_comes_from_the_tree_once_complete) {
    const std::uint64_t size = 2 * aich_block_size;
    emule_cfg_info info(size, emule_part_size, std::string(16, '\x01'));
    info.set_aich_root(std::string(20, '\x07'));
    // Ignored for its length; the 20-byte root set before it is still returned below.
    info.set_aich_root("short");
    const std::string left(20, '\x01'), right(20, '\x02');
    info.aich_tree().set_block_hash(0, aich_block_size, reinterpret_cast<const std::uint8_t*>(left.data()));
    info.aich_tree().set_block_hash(aich_block_size, aich_block_size,
                                    reinterpret_cast<const std::uint8_t*>(right.data()));
    // Both leaves are present, but no part is verified yet, so the root set from outside still
    // holds.
    EXPECT_EQ(info.get_aich_root(), std::string(20, '\x07'));
    // With the whole file verified the tree takes over. Two leaves have one parent, so the root is
    // the SHA-1 of the left hash followed by the right one.
    info.set_verified_parts(range_queue(range(0, size)));
    EXPECT_EQ(info.get_aich_root(), sha1_string(left + right));
}

}  // namespace
