#include "emule/emule_data_manager/emule_verify_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "data_manager_host.h"
#include "emule/emule_data_manager/emule_cfg_info.h"

namespace {

constexpr std::uint64_t part = 9728000;

// A repair object that holds the parts it is given and records what reaches
// it; like ICH it marks a part it takes corrupt.
class fake_recovery : public emule_part_recovery {
public:
    fake_recovery(std::vector<std::string>& log, const char* name, emule_cfg_info* info)
        : _log(log), _name(name), _info(info) {}

    // Public so that the test can take a part out by hand, as if its repair had ended.
    std::set<range> parts;
    std::uint64_t repair_bytes = 0;

    bool has_part(const range& p) const override { return parts.count(p) != 0; }
    bool has_parts() const override { return !parts.empty(); }
    void start(const range& p) override {
        parts.insert(p);
        _info->corrupt_ranges().add_range(p);
        _log.push_back(std::string(_name) + " start " + std::to_string(p.start / part));
    }
    void apply(const range& p, const std::uint8_t*, std::uint32_t length) override {
        parts.insert(p);
        _info->corrupt_ranges().add_range(p);
        _log.push_back(std::string(_name) + " apply " + std::to_string(p.start / part) + " " + std::to_string(length));
    }
    void feed(const range& p, const range& r, const std::uint8_t* data, const std::string& id) override {
        // Logs the offset within the file and whether bytes came along, which shows both the
        // routing and the cut at part boundaries.
        _log.push_back(std::string(_name) + " feed " + std::to_string(p.start / part) + " " + std::to_string(r.start) +
                       "+" + std::to_string(r.length) + (data == nullptr ? " none " : " data ") + id);
    }
    // Claims the first 1000 bytes of each held part, a mark that the test can find again in the
    // needed ranges.
    range_queue get_recovering_ranges() const override {
        range_queue q;
        for (const range& p : parts) q.add_range(range(p.start, 1000));
        return q;
    }
    std::uint64_t get_repair_bytes() const override { return repair_bytes; }
    // The name serves as resource id, so the caller's list tells which repair answered. Parts that
    // are not wholly inside r are passed over.
    void get_part_resources(const range& r, std::map<std::string, range_queue>& out) const override {
        for (const range& p : parts)
            if (r.is_contain(p)) out[_name].add_range(range(p.start, 10));
    }

private:
    std::vector<std::string>& _log;
    const char* _name;
    emule_cfg_info* _info;
};

TEST(emule_verify_manager_test, repairs_are_routed_and_ich_runs_at_most_its_limit_of_parts) {
    data_manager_host host;
    temp_folder folder;
    test_download d(host);
    const std::uint64_t size = 8 * part;
    ASSERT_EQ(d.open(folder / "f", folder / "f.emule.qx", folder / "f.cfg", size, std::string(16, '\x11'), 0), 0);
    std::vector<std::string> log;
    fake_recovery* aich = nullptr;
    fake_recovery* ich = nullptr;
    d.with([&](emule_data_manager_imp& dm) {
        auto a = std::make_unique<fake_recovery>(log, "aich", dm.cfg_info());
        auto i = std::make_unique<fake_recovery>(log, "ich", dm.cfg_info());
        aich = a.get();
        ich = i.get();
        dm.verify_manager()->set_recoveries(std::move(a), std::move(i));
        EXPECT_EQ(dm.verify_manager()->ich_limit(), 5u);

        for (std::uint64_t p = 0; p < 7; ++p) dm.start_ich(range(p * part, part));
        dm.start_ich(range(2 * part, part));  // held already
        dm.start_aich_recovery(range(6 * part, part), reinterpret_cast<const std::uint8_t*>("xy"), 2);
        dm.start_ich(range(6 * part, part));                        // under AICH now
        dm.start_aich_recovery(range(3 * part, part), nullptr, 0);  // under ICH
        EXPECT_EQ(dm.verify_manager()->ich_waiting(), (std::set<range>{range(5 * part, part)}));
        EXPECT_TRUE(aich->has_part(range(6 * part, part)));

        // A delivery without bytes for a part under repair goes to its
        // recovery, cut to the part.
        dm.write_received_data(range(3 * part - 100, 300), nullptr, "emule://127.0.0.2:1");
        dm.write_received_data(range(6 * part + 10, 20), nullptr, "emule://127.0.0.3:1");

        range_queue needed;
        std::uint64_t file_size = 0;
        dm.get_needed_ranges(needed, file_size);
        range_queue expected(range(0, size));
        for (std::uint64_t p : {0, 1, 2, 3, 4, 6}) expected.remove_range(range(p * part, 1000));
        EXPECT_EQ(needed, expected);
        ich->repair_bytes = 1234;
        EXPECT_EQ(dm.get_downloaded_bytes(), 1234u);

        emule_data_manager::part_resource_list resources;
        dm.get_part_resources(range(0, size), resources);
        ASSERT_EQ(resources.size(), 2u);
        EXPECT_EQ(resources[0].second, "aich");
        EXPECT_EQ(resources[1].second, "ich");

        // A repaired part leaves ICH; the lowest waiting part starts.
        ich->parts.erase(range(part, part));
        dm.verify_manager()->on_ich_part_repaired(range(part, part), "emule://127.0.0.2:1", {});
        EXPECT_TRUE(dm.verify_manager()->ich_waiting().empty());
        EXPECT_TRUE(dm.is_range_verified(part, 2 * part));
    });
    EXPECT_EQ(log, (std::vector<std::string>{"ich start 0", "ich start 1", "ich start 2", "ich start 3", "ich start 4",
                                             "aich apply 6 2", "ich feed 2 29183900+100 none emule://127.0.0.2:1",
                                             "ich feed 3 29184000+200 none emule://127.0.0.2:1",
                                             "aich feed 6 58368010+20 none emule://127.0.0.3:1", "ich start 5"}));
    EXPECT_EQ(d.verified(), std::vector<range>{range(part, part)});
}

}  // namespace
