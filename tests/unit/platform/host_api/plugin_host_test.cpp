/*
 * Pins the ids and vtable layout of the plugin host, the plugin and its event interface. Ids are
 * compared as braced text from a table, and slots are compared with their expected numbers, either
 * as a consecutive run or one by one. No plugin or host object is created: each check works on
 * constants and member pointers alone.
 */
#include "platform/host_api/plugin_host.h"

#include <gtest/gtest.h>

#include <iterator>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(plugin_host, ids_match_their_braced_texts) {
    // The id is held by reference, so each row names the real constant and not a copy of it.
    const struct {
        const GUID& id;
        const char* text;
    } cases[] = {
        {CLSID_PelmoraPlugin, "{34B2E147-6B19-47BA-99C8-0755C2AFD066}"},
        {IID_IPelmoraPluginHost, "{43EC148B-6A5B-42BC-955C-247F09F60251}"},
        {IID_IPelmoraPluginHost2, "{BDB926E0-3F37-4710-B379-BBD9CEB14E9C}"},
        {IID_IPelmoraPlugin, "{D2D3CA33-E582-49E9-83D8-A7CBAC3BB187}"},
        {IID_IPelmoraEvents, "{555E564D-991B-4440-A5AB-FC0905B7D4EB}"},
        {ID_DefaultSpeedLimiterGroup, "{00C8A828-7FBF-4AFB-84A6-FD0BD0336624}"},
    };
    for (const auto& c : cases) EXPECT_EQ(guid_to_string(c.id), c.text);
}

TEST(plugin_host, host_object_slots) {
    const std::size_t host[] = {
        vtable_slot(&IPelmoraPluginHost::Advise),
        vtable_slot(&IPelmoraPluginHost::Unadvise),
        vtable_slot(&IPelmoraPluginHost::reserved_5),
        vtable_slot(&IPelmoraPluginHost::reserved_6),
        vtable_slot(&IPelmoraPluginHost::reserved_7),
        vtable_slot(&IPelmoraPluginHost::RegisterInterface),
        vtable_slot(&IPelmoraPluginHost::UnregisterInterface),
        vtable_slot(&IPelmoraPluginHost::GetService),
        vtable_slot(&IPelmoraPluginHost::GetObject),
        vtable_slot(&IPelmoraPluginHost::CreateInstance),
    };
    // Index 0 maps to slot 3, the first after IUnknown, and index 9, CreateInstance, to slot 12.
    // The placeholder rows must stay, because dropping one would shift the expected number of each
    // row after it.
    for (std::size_t i = 0; i < std::size(host); ++i) EXPECT_EQ(host[i], i + 3) << "entry " << i;

    // Numbering starts again at 3 here, so this interface has its own table and does not continue
    // the one above, which ends at 12.
    EXPECT_EQ(vtable_slot(&IPelmoraPluginHost2::CreateObject), 3u);
    EXPECT_EQ(vtable_slot(&IPelmoraPluginHost2::reserved_9), 9u);
    EXPECT_EQ(vtable_slot(&IPelmoraPluginHost2::GetSpeedLimiterGroup), 10u);
}

TEST(plugin_host, plugin_faces_slots) {
    EXPECT_EQ(vtable_slot(&IPelmoraPlugin::GetFlags), 3u);
    EXPECT_EQ(vtable_slot(&IPelmoraPlugin::Init), 4u);
    EXPECT_EQ(vtable_slot(&IPelmoraPlugin::Uninit), 5u);
    EXPECT_EQ(vtable_slot(&IPelmoraPlugin::reserved_6), 6u);
    EXPECT_EQ(vtable_slot(&IPelmoraEvents::reserved_3), 3u);
    EXPECT_EQ(vtable_slot(&IPelmoraEvents::OnEvent), 4u);
    EXPECT_EQ(vtable_slot(&IPelmoraEvents::reserved_5), 5u);
    EXPECT_EQ(vtable_slot(&IPelmoraEvents::reserved_6), 6u);
}

}  // namespace
