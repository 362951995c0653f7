/*
 * Checks that a new speed limiter takes a reference to the host's default group and gives it back
 * when released, and that creation fails when no I/O service is installed. The fixture installs
 * the service, then a host offering the counted group, and the tests read the group's reference
 * count.
 */
#include "task/download_speed_limit.h"

#include <gtest/gtest.h>

#include "host/services/asyn_io_service.h"
#include "host/services/plugin_host_imp.h"
#include "plugin/asyn_io_service.h"
#include "plugin/qv_interface_manager.h"
#include "tests/unit/platform/com/counted_com_object.h"

namespace {

// The host's default group; it counts the references its members keep.
class counted_group final : public counted_com_object<ISpeedLimiterGroup, IID_ISpeedLimiterGroup> {};

class SpeedLimiterTest : public ::testing::Test {
protected:
    void SetUp() override {
        asyn_io_service::replace(io.service());
        host = CPelmoraPluginHost::create();
        host->offer_speed_limiter_group(ID_DefaultSpeedLimiterGroup, &group);
        set_plugin_host(host);
    }
    void TearDown() override {
        set_plugin_host(nullptr);
        host->clear();
        host->Release();
        asyn_io_service::destroy();
        // Back to the single initial reference: neither the cleared host nor a limiter still holds
        // the group.
        EXPECT_EQ(group.refs, 1u);
    }
    host_io_service io;
    counted_group group;
    CPelmoraPluginHost* host = nullptr;
};

TEST_F(SpeedLimiterTest, ANewLimiterJoinsTheHostsDefaultGroup) {
    const ULONG before = group.refs;
    ISpeedLimiter* limiter = nullptr;
    ASSERT_TRUE(create_speed_limiter(&limiter));
    ASSERT_NE(limiter, nullptr);
    // The host's limiter keeps a reference to the group it joined.
    EXPECT_EQ(group.refs, before + 1);
    limiter->Release();
    EXPECT_EQ(group.refs, before);

    {
        // The inner scope destroys the object, which must release its limiter before the count is
        // read again.
        const download_speed_limit made(nullptr);
        ASSERT_NE(made.get_limiter(), nullptr);
        EXPECT_EQ(group.refs, before + 1);
    }
    EXPECT_EQ(group.refs, before);
}

TEST_F(SpeedLimiterTest, WithoutAServiceThereIsNoLimiter) {
    asyn_io_service::destroy();
    // Starts as a non-null dummy that is never dereferenced, so the null check below proves that a
    // failed creation overwrites the output.
    ISpeedLimiter* limiter = reinterpret_cast<ISpeedLimiter*>(&group);
    EXPECT_FALSE(create_speed_limiter(&limiter));
    EXPECT_EQ(limiter, nullptr);
    const download_speed_limit made(nullptr);
    EXPECT_EQ(made.get_limiter(), nullptr);
    EXPECT_FALSE(create_speed_limiter(nullptr));
}

}  // namespace
