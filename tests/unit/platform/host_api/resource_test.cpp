#include "platform/host_api/resource.h"

#include <gtest/gtest.h>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(resource, interface_id_matches_its_braced_text) {
    EXPECT_EQ(guid_to_string(IID_IResource), "{26D5D7B8-A363-423F-A488-B0FC3ED17781}");
}

TEST(resource, slots_3_to_20) {
    const std::size_t slots[] = {
        vtable_slot(&IResource::GetDataPipe),  vtable_slot(&IResource::CloseDataPipe),
        vtable_slot(&IResource::QueryValue5),  vtable_slot(&IResource::QueryValue6),
        vtable_slot(&IResource::GetKind),      vtable_slot(&IResource::GetAddressText),
        vtable_slot(&IResource::GetUrl),       vtable_slot(&IResource::QueryFlag10),
        vtable_slot(&IResource::QueryFlag11),  vtable_slot(&IResource::QueryValue12),
        vtable_slot(&IResource::QueryValue13), vtable_slot(&IResource::GetTimeout),
        vtable_slot(&IResource::QueryValue15), vtable_slot(&IResource::Mark),
        vtable_slot(&IResource::IsMarked),     vtable_slot(&IResource::QueryFlag18),
        vtable_slot(&IResource::NextSequence), vtable_slot(&IResource::QueryValues20),
    };
    for (std::size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 3) << "entry " << i;
}

}  // namespace
