/*
 * Checks the binary contract of the main eMule kernel interface and the types around it. Ids and
 * slots are compared with fixed tables, and record layouts are compared with literal byte offsets.
 * Two tests go further: one calls an event sink through raw vtable entries to show which method
 * each slot reaches, and one builds a shared-file list by hand and lets shared_file_path resolve
 * the paths in it. Each test sets up its own data, so their order does not matter.
 */
#include "platform/host_api/travik.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

// The tests below move records with memcpy and read them at fixed offsets, which needs types that
// can be copied as bytes and have a predictable member order.
static_assert(std::is_trivially_copyable_v<emule_file_record> && std::is_standard_layout_v<emule_file_record>);
static_assert(std::is_trivially_copyable_v<emule_server_record> && std::is_standard_layout_v<emule_server_record>);
static_assert(std::is_trivially_copyable_v<shared_file_record> && std::is_standard_layout_v<shared_file_record>);

TEST(travik, interface_ids_match_their_braced_texts) {
    const struct {
        const IID& iid;
        const char* text;
    } cases[] = {
        {IID_IEmule, "{8AD53FEB-080D-49A5-B983-721B04B4EBB4}"},
        {IID_IEmule2, "{7AC36314-5575-4668-8387-230DF8859056}"},
        {IID_IEmule3, "{0BDBC5E0-3263-4996-BA4A-751B523FEF59}"},
        {IID_ITravik, "{3AF87CAA-BADE-43D7-9F35-DDB6438A83BA}"},
        {IID_IUploadFileManager, "{44DB0E7F-603F-4C9F-962A-3CA4276AEF76}"},
    };
    for (const auto& c : cases) EXPECT_EQ(guid_to_string(c.iid), c.text);
}

TEST(travik, all_52_slots_follow_the_host_table) {
    // Slots 3 to 51 in order; with IUnknown's three, 52 slots.
    const std::size_t slots[] = {
        vtable_slot(&ITravik::Advise),
        vtable_slot(&ITravik::Unadvise),
        vtable_slot(&ITravik::ParseFileLink),
        vtable_slot(&ITravik::ParseServerLink),
        vtable_slot(&ITravik::CreateDownloadTaskV1),
        vtable_slot(&ITravik::ResumeDownloadTaskV1),
        vtable_slot(&ITravik::CreateUploadTaskV1),
        vtable_slot(&ITravik::CreateSubTask),
        vtable_slot(&ITravik::CheckDownloadFilesV1),
        vtable_slot(&ITravik::DeleteDownloadFilesV1),
        vtable_slot(&ITravik::GetDownloadFilesV1),
        vtable_slot(&ITravik::FreeRecordList),
        vtable_slot(&ITravik::LoadCreditsFile),
        vtable_slot(&ITravik::GetNetworkState),
        vtable_slot(&ITravik::GetServerCount),
        vtable_slot(&ITravik::GetServers),
        vtable_slot(&ITravik::GetServer),
        vtable_slot(&ITravik::GetServerLink),
        vtable_slot(&ITravik::AddServer),
        vtable_slot(&ITravik::AddServerByLink),
        vtable_slot(&ITravik::RemoveServer),
        vtable_slot(&ITravik::ConnectServer),
        vtable_slot(&ITravik::GetServerMessage),
        vtable_slot(&ITravik::reserved_26),
        vtable_slot(&ITravik::SetServerPriority),
        vtable_slot(&ITravik::StartImportV1),
        vtable_slot(&ITravik::GetImportStatus),
        vtable_slot(&ITravik::GetImportLink),
        vtable_slot(&ITravik::CancelImport),
        vtable_slot(&ITravik::GetImportFileNames),
        vtable_slot(&ITravik::reserved_33),
        vtable_slot(&ITravik::FreeMemory),
        vtable_slot(&ITravik::CreateDownloadTask),
        vtable_slot(&ITravik::ResumeDownloadTask),
        vtable_slot(&ITravik::CreateUploadTask),
        vtable_slot(&ITravik::CheckDownloadFiles),
        vtable_slot(&ITravik::DeleteDownloadFiles),
        vtable_slot(&ITravik::GetDownloadFiles),
        vtable_slot(&ITravik::StartImport),
        vtable_slot(&ITravik::StartKeywordSearch),
        vtable_slot(&ITravik::StopKeywordSearch),
        vtable_slot(&ITravik::GetSearchResults),
        vtable_slot(&ITravik::reserved_45),
        vtable_slot(&ITravik::reserved_46),
        vtable_slot(&ITravik::reserved_47),
        vtable_slot(&ITravik::reserved_48),
        vtable_slot(&ITravik::FreeRecordList2),
        vtable_slot(&ITravik::MakeFileLink),
        vtable_slot(&ITravik::reserved_51),
    };
    // Stops the build if a row is missing or added: 52 slots less the three of IUnknown leave 49
    // rows. The loop alone would not notice a row missing at the end.
    static_assert(std::size(slots) == 52 - 3);
    // Index 48, reserved_51, must give slot 51, the last of the table.
    for (std::size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 3) << "entry " << i;
}

// Five methods from 3 to 7 plus the three of IUnknown make the eight slots.
TEST(travik, upload_file_manager_has_8_slots) {
    EXPECT_EQ(vtable_slot(&IUploadFileManager::GetFlag), 3u);
    EXPECT_EQ(vtable_slot(&IUploadFileManager::GetSharedFiles), 4u);
    EXPECT_EQ(vtable_slot(&IUploadFileManager::FreeSharedFiles), 5u);
    EXPECT_EQ(vtable_slot(&IUploadFileManager::SetFileEnabled), 6u);
    EXPECT_EQ(vtable_slot(&IUploadFileManager::GetUploadSpeedTotal), 7u);
    EXPECT_EQ(vtable_slot(&IStringListSetter::Assign), 3u);
}

// A host sink that records what reached it, called the way the kernel's
// event fan-out reaches it: through the vtable entry of each slot.
struct recording_events : IEmuleEvents {
    // COM expects the out pointer to be null when an interface is refused, so it is cleared before
    // the error is returned.
    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The count is fixed because the sink is a local variable of the test: its scope ends its
    // life, and Release must not delete it.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT OnTaskStarted(IEmuleTask* task) override {
        started = task;
        return S_OK;
    }
    HRESULT OnTaskEnded(IEmuleTask* task, std::int32_t state) override {
        ended = task;
        ended_state = state;
        return S_OK;
    }
    IEmuleTask* started = nullptr;
    IEmuleTask* ended = nullptr;
    // Starts at a value the test does not send, so a state of 11 can come from OnTaskEnded alone.
    std::int32_t ended_state = -1;
};

TEST(travik, events_arrive_at_slots_3_and_4) {
    recording_events sink;
    // The vtable must be read through the interface type, since its slot order is the one under
    // test.
    IEmuleEvents* face = &sink;
    // A made-up address that serves as a marker. It must not be dereferenced, and the sink's
    // methods do no more than store it.
    auto* task = reinterpret_cast<IEmuleTask*>(0x1000);
    // Takes the first pointer-sized word of the object as the address of its vtable. This follows
    // the platform's C++ ABI and not the language itself, as do the casts of the entries to plain
    // functions below.
    void** vtable = *reinterpret_cast<void***>(face);

    using started_fn = HRESULT (*)(IEmuleEvents*, IEmuleTask*);
    using ended_fn = HRESULT (*)(IEmuleEvents*, IEmuleTask*, std::int32_t);
    // Slot 3 is the first after IUnknown's three. The object is passed by hand as the first
    // argument, where a member function expects its this pointer.
    EXPECT_EQ(reinterpret_cast<started_fn>(vtable[3])(face, task), S_OK);
    EXPECT_EQ(sink.started, task);
    // Still null, which shows that slot 3 reached OnTaskStarted and not its neighbour.
    EXPECT_EQ(sink.ended, nullptr);
    EXPECT_EQ(reinterpret_cast<ended_fn>(vtable[4])(face, task, 11), S_OK);
    EXPECT_EQ(sink.ended, task);
    EXPECT_EQ(sink.ended_state, 11);
}

TEST(travik, shared_file_paths_live_in_the_items_block_after_the_records) {
    // The block the kernel builds: two records, then their paths.
    const char* paths[] = {"/srv/a.iso", "/srv/sub/b.avi"};
    // Space for both records is reserved up front, so the first path starts at byte 2 *
    // sizeof(shared_file_record).
    std::vector<std::uint8_t> block(2 * sizeof(shared_file_record));
    shared_file_record records[2]{};
    for (int i = 0; i < 2; ++i) {
        // The size counts the terminator: "/srv/a.iso" has 10 characters and gets 11, and the
        // second path has 14 and gets 15.
        records[i].path_size = static_cast<std::uint32_t>(std::strlen(paths[i]) + 1);
        // Must be taken before the insert below, while the block's size is still the position
        // where this path will start. The second offset is therefore the first plus 11.
        records[i].path_offset = static_cast<std::uint32_t>(block.size());
        records[i].enabled = static_cast<std::uint32_t>(i);
        // Growing the vector may move its storage, which an offset from the start survives and a
        // pointer would not.
        block.insert(block.end(), paths[i], paths[i] + records[i].path_size);
    }
    // The records are copied in once their offsets are known, over the space kept for them at the
    // front.
    std::memcpy(block.data(), records, sizeof records);
    // Takes the block's address after the last insert, and it stays valid just as long as the
    // block is neither resized nor destroyed.
    const record_list list{2, block.data()};

    const auto* items = static_cast<const shared_file_record*>(list.items);
    // The list is passed along with the record because the path offset counts from the start of
    // the list's block, not from the record.
    EXPECT_STREQ(shared_file_path(list, items[0]), "/srv/a.iso");
    EXPECT_STREQ(shared_file_path(list, items[1]), "/srv/sub/b.avi");
    EXPECT_EQ(items[1].path_size, 15u);
    EXPECT_EQ(items[1].enabled, 1u);
}

TEST(travik, server_record_fields_land_at_the_host_offsets) {
    emule_server_record r{};
    r.ip = 0x0100007Fu;
    std::strcpy(r.address, "127.0.0.1:4661");
    r.last_ping_time = 0x11111111u;
    r.tcp_flag_0x100 = 1;
    r.priority = 2;
    std::uint8_t b[444];
    std::memcpy(b, &r, sizeof b);
    EXPECT_EQ(b[0], 0x7F);
    // Fifteen bytes cover the 14 characters and the terminator.
    EXPECT_EQ(0, std::memcmp(&b[132], "127.0.0.1:4661", 15));
    EXPECT_EQ(b[408], 0x11);
    // The small values 1 and 2 sit in the first byte of their fields because the layout is
    // little-endian, so one byte is enough to find each field.
    EXPECT_EQ(b[432], 1);
    EXPECT_EQ(b[440], 2);
}

}  // namespace
