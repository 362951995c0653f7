#include "platform/host_api/stat_collector.h"

#include <gtest/gtest.h>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(stat_collector, ids_match_their_braced_texts) {
    EXPECT_EQ(guid_to_string(IID_IStatCollector), "{772D1C1A-319C-4433-9DCE-2499CCBC503A}");
    EXPECT_EQ(guid_to_string(IID_IQvData), "{93BAD8F6-48DB-4FC8-8508-6B99CB17A997}");
    EXPECT_EQ(guid_to_string(IID_IStatObject), "{44396E3B-BD1E-4CEC-B2DD-7F926D82A557}");
    EXPECT_EQ(guid_to_string(CLSID_QvData), "{2CDAD45E-494F-41D1-A1BD-AE5A9797E629}");
    EXPECT_EQ(guid_to_string(EVENT_ActiveStatReport), "{6FCCB245-C64A-44CC-B121-19B2BD9D023B}");
}

TEST(stat_collector, slots) {
    EXPECT_EQ(vtable_slot(&IQvData::SetName), 3u);
    EXPECT_EQ(vtable_slot(&IQvData::SetInt64), 5u);
    EXPECT_EQ(vtable_slot(&IQvData::SetString), 7u);
    EXPECT_EQ(vtable_slot(&IQvData::Clear), 14u);
    EXPECT_EQ(vtable_slot(&IStatObject::GetName), 3u);
    EXPECT_EQ(vtable_slot(&IStatObject::GetData), 4u);
    EXPECT_EQ(vtable_slot(&IStatObject::OnReportDone), 5u);
    const std::size_t collector[] = {
        vtable_slot(&IStatCollector::AddStatObject),
        vtable_slot(&IStatCollector::RemoveStatObject),
        vtable_slot(&IStatCollector::AddActiveStatObject),
        vtable_slot(&IStatCollector::RemoveActiveStatObject),
        vtable_slot(&IStatCollector::Fire),
    };
    for (std::size_t i = 0; i < std::size(collector); ++i) EXPECT_EQ(collector[i], i + 3) << "entry " << i;
}

}  // namespace
