#include "platform/host_api/data_objects.h"

#include <gtest/gtest.h>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(data_objects, interface_ids_match_their_braced_texts) {
    EXPECT_EQ(guid_to_string(IID_IRangesSetter), "{36DC7768-7952-42DA-A1BC-EC449880B532}");
    EXPECT_EQ(guid_to_string(IID_IDataInputEvents), "{B8DC147C-2CB4-4FF2-ABE4-3A3D19012224}");
    EXPECT_EQ(guid_to_string(IID_IDataInput), "{1F0F5060-4E3F-4864-879E-FFD87986EAA7}");
    EXPECT_EQ(guid_to_string(IID_IDataOutput), "{CA511127-C81F-40D9-AD3C-5E543766669E}");
    // The Windows memory layout: Data1 to Data3 as numbers, Data4 as bytes.
    EXPECT_EQ(IID_IDataInput.Data1, 0x1F0F5060u);
    // The second and third text groups are 16-bit numbers, so on a little-endian machine 0x4E3F is
    // stored as 3F 4E.
    EXPECT_EQ(IID_IDataInput.Data2, 0x4E3Fu);
    EXPECT_EQ(IID_IDataInput.Data3, 0x4864u);
    // Data4 keeps the order of the text across the last dash: 87 9E, then FF D8 79 86 EA A7. Index
    // 0 is therefore 0x87 and index 7 is 0xA7.
    EXPECT_EQ(IID_IDataInput.Data4[0], 0x87u);
    EXPECT_EQ(IID_IDataInput.Data4[7], 0xA7u);
}

TEST(data_objects, slots) {
    EXPECT_EQ(vtable_slot(&IRangesSetter::SetRanges), 3u);
    EXPECT_EQ(vtable_slot(&IDataInputEvents::OnReadComplete), 3u);
    EXPECT_EQ(vtable_slot(&IDataInputEvents::OnRangesChanged), 4u);

    const std::size_t input[] = {
        vtable_slot(&IDataInput::Advise),       vtable_slot(&IDataInput::Unadvise),
        vtable_slot(&IDataInput::GetInputType), vtable_slot(&IDataInput::GetAvailableRanges),
        vtable_slot(&IDataInput::GetFileSize),  vtable_slot(&IDataInput::Read),
        vtable_slot(&IDataInput::Hint),         vtable_slot(&IDataInput::GetFileName),
    };
    for (std::size_t i = 0; i < std::size(input); ++i) EXPECT_EQ(input[i], i + 3) << "IDataInput entry " << i;

    const std::size_t output[] = {
        vtable_slot(&IDataOutput::PassValueA),  vtable_slot(&IDataOutput::PassValueB),
        vtable_slot(&IDataOutput::Write),       vtable_slot(&IDataOutput::IsWriteStopped),
        vtable_slot(&IDataOutput::GetFileName),
    };
    for (std::size_t i = 0; i < std::size(output); ++i) EXPECT_EQ(output[i], i + 3) << "IDataOutput entry " << i;
}

}  // namespace
