/*
 * Checks that resource_setting takes nine numbers from the installed settings or their defaults,
 * and that its entries are guarded by the owner's lock and an index check. The fake stores are
 * installed before an object is made and outlive the installation.
 */
#include "runtime/resource_setting.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/unit/runtime/fake_store.h"

namespace {

class counting_owner : public resource_setting_owner {
public:
    void lock() override {
        // locks counts how often the lock was taken and held tracks the balance, which must return
        // to zero.
        ++locks;
        ++held;
    }
    void unlock() override { --held; }
    int locks = 0;
    int held = 0;
};

TEST(resource_setting, values_come_from_the_settings_with_their_defaults) {
    {
        fake_setting_store settings;
        fake_stat_store stats;
        installed_stores installed(settings, stats);
        const resource_setting values(nullptr);
        const std::array<std::int32_t, 9> expected = {36, 36, 9, 5, 5, 20, 4, 4, 4};
        EXPECT_EQ(values.values(), expected);
    }
    {
        // step_count defaults to the value read for time_step_count.
        fake_setting_store settings;
        fake_stat_store stats;
        // This one setting changes the last three values from 4 to 7; the other two change the
        // third and the sixth.
        settings.put_number("socket_buffer", "time_step_count", 7);
        settings.put_number("p2p", "retry_times", 3);
        settings.put_number("p2p", "wait_seconds", 60);
        installed_stores installed(settings, stats);
        const std::array<std::int32_t, 9> expected = {36, 36, 3, 5, 5, 60, 7, 7, 7};
        EXPECT_EQ(resource_setting(nullptr).values(), expected);
        // A newly made object reads the settings again, so the explicit step_count now wins over
        // the 7.
        settings.put_number("p2p", "step_count", 2);
        EXPECT_EQ(resource_setting(nullptr).values()[8], 2);
    }
}

TEST(resource_setting, entries_are_set_under_the_owner_lock_and_indexes_are_checked) {
    fake_setting_store settings;
    fake_stat_store stats;
    installed_stores installed(settings, stats);
    counting_owner owner;
    resource_setting values(&owner);

    // Index 10 is the last valid one, and an entry never set reads as zero and empty text.
    EXPECT_EQ(values.get_entry(10).first_value, 0);
    EXPECT_TRUE(values.get_entry(0).first_text.empty());

    const resource_setting_entry entry{1, "one", 2, "two", "three"};
    values.set_entry(10, entry);
    const resource_setting_entry copy = values.get_entry(10);
    EXPECT_EQ(copy.first_value, 1);
    EXPECT_EQ(copy.first_text, "one");
    EXPECT_EQ(copy.second_value, 2);
    EXPECT_EQ(copy.second_text, "two");
    EXPECT_EQ(copy.third_text, "three");
    EXPECT_GE(owner.locks, 2);
    EXPECT_EQ(owner.held, 0);

    // The first index past the end, the first below zero and the two extremes of int.
    for (const int bad : {11, -1, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(bad);
        try {
            values.set_entry(bad, entry);
            ADD_FAILURE() << "no throw";
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), "resource_setting array index overflow");
        }
        EXPECT_THROW(values.get_entry(bad), std::logic_error);
    }
    // The throwing calls left no lock held, and the rejected writes did not land in entry 0.
    EXPECT_EQ(owner.held, 0);
    EXPECT_EQ(values.get_entry(0).first_value, 0);
}

}  // namespace
