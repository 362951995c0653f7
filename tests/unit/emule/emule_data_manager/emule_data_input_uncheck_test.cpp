/*
 * Compares, on one running download, what the normal data input offers with what the unchecked
 * input built on top of it offers, then checks the latter's type, file size, refusal of a read and
 * reference counting.
 */
#include "emule/emule_data_manager/emule_data_input_uncheck.h"

#include <string>

#include <gtest/gtest.h>

#include "com_class/data_objects.h"
#include "data_manager_host.h"
#include "emule/emule_data_manager/emule_data_input_imp.h"
#include "emule/emule_data_manager/emule_data_manager_imp.h"
#include "unit/runtime/temp_folder.h"

namespace {

// A download of which only the first 20000 bytes are written: nothing is
// verified, and the unchecked input offers what was written (the normal
// input offers nothing) and refuses reads beyond it.
TEST(emule_data_input_uncheck, offers_and_reads_written_unverified_data) {
    data_manager_host host;
    temp_folder folder;
    const std::string content = make_content(300000, 3);
    write_whole_file(folder / "source", content);
    const reference_hashes reference = hash_with_tools(folder / "source");
    test_download d(host);
    const std::string final_path = folder / "file.bin";
    ASSERT_EQ(d.open(final_path, final_path + ".emule.qx", folder / "x.cfg", content.size(), reference.file_hash,
                     emule_data_manager::mode_new),
              0);
    ASSERT_TRUE(d.start());
    // 20000 of 300000 bytes leave the file's single part unfinished, so no hash can be checked
    // yet.
    d.write(content, {range(0, 20000)});

    d.with([&](emule_data_manager_imp& dm) {
        auto* kernel_input = static_cast<emule_data_input_imp*>(dm.get_data_input());
        auto* uncheck = new emule_data_input_uncheck(kernel_input);
        range_queue verified;
        range_queue written;
        // Each setter fills the queue it points at, which is how the COM call hands its ranges
        // back.
        CRangesSetter verified_setter(&verified);
        CRangesSetter written_setter(&written);
        kernel_input->host_object()->GetAvailableRanges(&verified_setter);
        uncheck->GetAvailableRanges(&written_setter);
        EXPECT_TRUE(verified.empty());
        EXPECT_EQ(written.ranges(), std::vector<range>{range(0, 20000)});

        std::uint32_t type = 0;
        uncheck->GetInputType(&type);
        EXPECT_EQ(type, 4u);
        std::uint64_t size = 0;
        uncheck->GetFileSize(&size);
        EXPECT_EQ(size, content.size());
        std::string bytes(1000, '\0');
        std::int32_t result = 7;
        result = 0;
        // Offset 20000 is the first byte after the written range, which ends at 19999, so even 10
        // bytes are refused with -1.
        uncheck->Read(20000, reinterpret_cast<std::uint8_t*>(bytes.data()), 10, 0, &result);
        EXPECT_EQ(result, -1);
        void* face = nullptr;
        EXPECT_EQ(uncheck->QueryInterface(IID_IDataInput, &face), S_OK);
        // One release answers the reference added by QueryInterface, the other the one held since
        // creation; uncheck must not be used after the second.
        uncheck->Release();
        uncheck->Release();
    });
}

}  // namespace
