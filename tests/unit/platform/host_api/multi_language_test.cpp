/*
 * Checks the binary contract of a language-detection interface: its id, three vtable positions and
 * the byte offsets of its result record.
 */
#include "platform/host_api/multi_language.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

// Pinning the placeholders at 3 and 21 shows where a shift began if DetectInputCodepage leaves 22.
TEST(multi_language, detect_input_codepage_sits_at_slot_22) {
    EXPECT_EQ(vtable_slot(&IMultiLanguage2::reserved_3), 3u);
    EXPECT_EQ(vtable_slot(&IMultiLanguage2::reserved_21), 21u);
    EXPECT_EQ(vtable_slot(&IMultiLanguage2::DetectInputCodepage), 22u);
}

TEST(multi_language, record_layout_and_iid) {
    EXPECT_EQ(offsetof(detect_encoding_info, language_id), 0u);
    EXPECT_EQ(offsetof(detect_encoding_info, code_page), 4u);
    EXPECT_EQ(offsetof(detect_encoding_info, document_percent), 8u);
    EXPECT_EQ(offsetof(detect_encoding_info, confidence), 12u);
    EXPECT_EQ(guid_to_string(IID_IMultiLanguage2), "{DCCFC164-2B38-11D2-B7EC-00C04F8F5D9A}");
}

}  // namespace
