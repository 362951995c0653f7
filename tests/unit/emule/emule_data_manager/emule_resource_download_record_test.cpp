#include "emule/emule_data_manager/emule_resource_download_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::uint32_t part = 9728000;

range_queue q(std::uint64_t start, std::uint64_t length) { return range_queue(range(start, length)); }

TEST(emule_resource_download_record, overlapping_deliveries_credit_both_resources) {
    emule_resource_download_record record(3 * part, part);
    record.add("emule://1.2.3.4:4662", q(0, 1000));
    record.add("emule://5.6.7.8:4662", q(500, 1000));
    // Without a filter the resources are summed, 1000 + 1000, so bytes 500 to 999 count twice.
    // With the wide filter the union is 0 to 1499, and the 600-byte one gives 600 although both
    // resources cover 500 to 599.
    EXPECT_EQ(record.bytes_by_kind(resource_kind_emule), 2000u);
    // With a filter the union counts once.
    const range_queue filter(range(0, 10000));
    EXPECT_EQ(record.bytes_by_kind(resource_kind_emule, &filter), 1500u);
    const range_queue head(range(0, 600));
    EXPECT_EQ(record.bytes_by_kind(resource_kind_emule, &head), 600u);
}

TEST(emule_resource_download_record, a_range_across_a_part_boundary_is_split_between_the_parts) {
    emule_resource_download_record record(3 * part, part);
    record.add("bt://x", q(part - 10, 30));
    ASSERT_NE(record.part_resources(0), nullptr);
    ASSERT_NE(record.part_resources(1), nullptr);
    EXPECT_EQ(record.part_resources(0)->at("bt://x"), q(part - 10, 10));
    EXPECT_EQ(record.part_resources(1)->at("bt://x"), q(part, 20));
    // A part that received nothing has no entry, and the lookup gives null instead of an empty
    // map.
    EXPECT_EQ(record.part_resources(2), nullptr);

    emule_resource_download_record copy(3 * part, part);
    record.copy_range_to(copy, range(part, 5));
    ASSERT_EQ(copy.resources().size(), 1u);
    EXPECT_EQ(copy.resources().at("bt://x"), q(part, 5));
}

TEST(emule_resource_download_record, removing_everything_a_resource_delivered_drops_it_everywhere) {
    emule_resource_download_record record(3 * part, part);
    record.add("peer://a", q(part - 10, 30));
    record.add("peer://b", q(0, 5));
    record.remove(range(part - 20, 100));
    std::vector<std::string> ids;
    record.collect_resource_ids(ids);
    EXPECT_EQ(ids, std::vector<std::string>{"peer://b"});
    EXPECT_EQ(record.part_resources(1), nullptr);
    EXPECT_EQ(record.part_resources(0)->count("peer://a"), 0u);
}

// Packet after packet of one resource, then another, a removal that drops
// the entries credited last and a copy: each credit lands where it belongs.
TEST(emule_resource_download_record, runs_of_credits_survive_removals_and_copies) {
    emule_resource_download_record record(3 * part, part);
    for (std::uint64_t at = part - 30000; at < part + 30000; at += 10240) record.add("emule://a", q(at, 10240));
    record.add("emule://b", q(0, 100));
    record.add("emule://a", q(2 * part, 100));
    EXPECT_EQ(record.resources().at("emule://a").total_length(), 6u * 10240 + 100);
    EXPECT_EQ(record.part_resources(0)->at("emule://a"), q(part - 30000, 30000));
    EXPECT_EQ(record.part_resources(1)->at("emule://a"), q(part, 30000 + 1440));
    record.remove(range(0, 3 * part));
    EXPECT_TRUE(record.empty());
    record.add("emule://a", q(10, 10));
    record.add("emule://a", q(20, 10));
    EXPECT_EQ(record.part_resources(0)->at("emule://a"), q(10, 20));
    emule_resource_download_record copy = record;
    copy.add("emule://a", q(30, 10));
    record.add("emule://a", q(100, 10));
    EXPECT_EQ(copy.part_resources(0)->at("emule://a"), q(10, 30));
    EXPECT_EQ(record.resources().at("emule://a").total_length(), 30u);
    record.clear();
    record.add("emule://a", q(0, 1));
    EXPECT_EQ(record.part_resources(0)->at("emule://a"), q(0, 1));
}

TEST(emule_resource_download_record, bytes_past_the_file_are_not_credited) {
    // An open-ended range would otherwise name every part index there is.
    emule_resource_download_record record(2 * part, part);
    // The open range is cut at the end of the two-part file, which leaves exactly part 1. The next
    // delivery starts past the end and must not even create its resource.
    record.add("emule://x", q(part, range::open_length));
    record.add("emule://y", q(5 * part, 10));
    EXPECT_EQ(record.resources().size(), 1u);
    EXPECT_EQ(record.resources().at("emule://x"), q(part, part));
    record.remove(range(0, range::open_length));
    EXPECT_TRUE(record.empty());
}

TEST(emule_resource_download_record, kinds_follow_the_resource_id) {
    struct row {
        const char* id;
        bool emule, bt, other, peer, oversi, lorq;
    };
    const row rows[] = {
        {"emule://1.2.3.4:1", true, false, false, false, false, false},
        {"bt://abc", false, true, false, false, false, false},
        {"http://host/file", false, false, true, false, false, false},
        {"oversi://node", false, false, true, false, true, false},
        {"peer://1", false, false, false, true, false, false},
        {"peer://lorq/1", false, false, false, true, false, true},
        {"lorq://peer", false, false, true, false, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(is_resource_of_kind(r.id, resource_kind_emule), r.emule);
        EXPECT_EQ(is_resource_of_kind(r.id, resource_kind_bt), r.bt);
        EXPECT_EQ(is_resource_of_kind(r.id, resource_kind_other), r.other);
        EXPECT_EQ(is_resource_of_kind(r.id, resource_kind_peer), r.peer);
        EXPECT_EQ(is_resource_of_kind(r.id, resource_kind_oversi), r.oversi);
        EXPECT_EQ(is_resource_of_kind(r.id, resource_kind_lorq), r.lorq);
    }
}

}  // namespace
