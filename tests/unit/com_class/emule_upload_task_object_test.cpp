/*
 * Checks the host API for upload tasks and shared files, first on an API object made directly with
 * no kernel running, then through the built module, loaded as a host loads it. The first part pins
 * the fixed answers: result codes, each byte of the statistics, and which out parameters are
 * written or left alone. The second part writes a list file before the module loads, because the
 * kernel reads it at its start, and then works on the interface the module registered. The lists
 * it gets belong to the caller, who gives them back with FreeSharedFiles.
 */
#include "com_class/emule_upload_task_object.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "com_class/emule_interface.h"
#include "host/services/value_store.h"
#include "platform/host_api/travik.h"
#include "platform/win32/event.h"
#include "tests/unit/com_class/module_fixture.h"
#include "unit/runtime/temp_folder.h"

namespace {

const std::string link_text = "ed2k://|file|song.mp3|5000|00112233445566778899AABBCCDDEEFF|/";

// The paths and the name are fixed, and only their lengths vary: 2, 2 and 1 are the true ones, and
// 0 makes that argument count as missing.
HRESULT create(ITravik* travik, const std::string& link, std::uint32_t save_length, std::uint32_t cfg_length,
               std::uint32_t name_length, IEmuleTask** out) {
    return travik->CreateUploadTask(static_cast<std::uint32_t>(link.size()), link.c_str(), 0, 0, save_length, "/s",
                                    cfg_length, "/c", name_length, "n", out);
}

TEST(upload_task_object, host_api_checks_and_the_fixed_answers) {
    CEmuleInterface* api = new CEmuleInterface();
    ITravik* travik = api;
    IEmuleTask* task = nullptr;
    EXPECT_EQ(create(travik, link_text, 0, 2, 1, &task), travik_result_missing_argument);
    EXPECT_EQ(create(travik, link_text, 2, 0, 1, &task), travik_result_missing_argument);
    EXPECT_EQ(create(travik, link_text, 2, 2, 0, &task), travik_result_missing_argument);
    EXPECT_EQ(create(travik, link_text, 2, 2, 1, nullptr), travik_result_missing_argument);
    EXPECT_EQ(create(travik, "ed2k://|file|x|/", 2, 2, 1, &task), travik_result_bad_link);
    ASSERT_EQ(create(travik, link_text, 2, 2, 1, &task), S_OK);
    ASSERT_NE(task, nullptr);

    // The key is the hash of the link.
    auto* object = static_cast<CEmuleUploadTask*>(static_cast<IEmuleTask2*>(task));
    // The first byte of the key is zero, so the expected string needs its length of 16; without it
    // the string would be empty.
    EXPECT_EQ(object->file_key(), std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16));

    void* face = nullptr;
    // An upload task stops at the second version of both interfaces, while a download task also
    // answers ITask3. A host must therefore ask and not assume.
    EXPECT_EQ(task->QueryInterface(IID_IEmuleTask3, &face), E_NOINTERFACE);
    EXPECT_EQ(task->QueryInterface(IID_ITask3, &face), E_NOINTERFACE);
    ASSERT_EQ(task->QueryInterface(IID_ITask2, &face), S_OK);
    auto* task2 = static_cast<ITask2*>(face);
    EXPECT_EQ(task2->reserved_27(), S_OK);
    task2->Release();

    std::uintptr_t handle = 0;
    ASSERT_EQ(task->GetStopEvent(&handle), S_OK);
    // The handle is the address of the event as an integer. The test uses it only while it holds
    // the task.
    auto* stop = reinterpret_cast<manual_reset_event*>(handle);
    EXPECT_FALSE(stop->is_set());
    // The task was never started and no kernel runs, yet the stop must return and set the event.
    EXPECT_EQ(task->StopAndWait(), S_OK);
    EXPECT_TRUE(stop->is_set());
    EXPECT_EQ(task->IsStopping(), S_OK);

    task_statistics statistics;
    // Fills the structure with a pattern first, so a byte that the call leaves unwritten shows up
    // as 0xAB.
    std::memset(&statistics, 0xAB, sizeof(statistics));
    ASSERT_EQ(task->GetStatistics(&statistics), S_OK);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&statistics);
    for (std::size_t i = 0; i < sizeof(statistics); ++i) {
        std::uint8_t expected = 0;
        // Only the bytes at offsets 2072 and 2100 are not zero; the others, padding included, must
        // be cleared.
        if (i == 2072) expected = 11;
        if (i == 2100) expected = 1;
        ASSERT_EQ(bytes[i], expected) << "byte " << i;
    }

    std::uint8_t buffer[4] = {9, 9, 9, 9};
    std::uint32_t filled = 0;
    std::int32_t code = 7;
    // Three bytes cannot hold the 4-byte message count. The call itself still succeeds: the
    // failure comes back in code as -4, and filled gives the 4 bytes needed.
    EXPECT_EQ(task->GetMessages(buffer, 3, &filled, &code), S_OK);
    EXPECT_EQ(filled, 4u);
    EXPECT_EQ(code, -4);
    EXPECT_EQ(task->GetMessages(buffer, 4, &filled, &code), S_OK);
    EXPECT_EQ(code, 0);
    // The OR is zero only if all four bytes are, so the count of 0 has replaced each of the nines.
    EXPECT_EQ(buffer[0] | buffer[1] | buffer[2] | buffer[3], 0);
    std::uint32_t type = 0;
    task->GetTypeId(&type);
    EXPECT_EQ(type, 5213u);
    EXPECT_EQ(task->GetFileHash(nullptr), -779);

    // No kernel runs: no upload task, the list stays null.
    record_list* peers = reinterpret_cast<record_list*>(1);
    // The pointer starts at a value that is not null, so the null must come from the call.
    EXPECT_EQ(task->GetPeerInfoList(&peers), S_OK);
    EXPECT_EQ(peers, nullptr);
    task->Release();

    // The shared-file operations before the kernel made its sink.
    IUploadFileManager* files = api;
    record_list* list = reinterpret_cast<record_list*>(1);
    EXPECT_EQ(files->GetSharedFiles(&list, 0, 0), S_OK);
    // Unlike the peer list above, this pointer is left as it was although the call returns S_OK; a
    // caller must set it to null beforehand to tell whether it got a list.
    EXPECT_EQ(list, reinterpret_cast<record_list*>(1));
    std::uint32_t total = 5;
    // S_FALSE still writes the output: total goes from 5 to 0.
    EXPECT_EQ(files->GetUploadSpeedTotal(3, &total), S_FALSE);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(files->GetUploadSpeedTotal(4, nullptr), E_FAIL);
    EXPECT_EQ(files->SetFileEnabled(0, "x", 1), E_FAIL);
    // S_OK means only that the arguments were accepted, as there is no kernel here to change a
    // file. A path length of 0 is refused before that.
    EXPECT_EQ(files->SetFileEnabled(1, "x", 1), S_OK);
    EXPECT_EQ(files->FreeSharedFiles(nullptr), S_OK);
    // api, travik and files all point to one object and share the single reference from new, so it
    // is released once.
    static_cast<IUploadFileManager*>(api)->Release();
}

// The shared-file operations through the loaded module, over a list that
// the kernel reads at its start.
class shared_files_module : public module_fixture {
protected:
    void SetUp() override {
        // The module keeps its files in the folder it is loaded from, so a link in the temporary
        // folder gives each test a private one without a copy.
        ASSERT_EQ(::symlink(KP_PLUGIN_PATH, (_home / "libkp_plugin.so").c_str()), 0);
        ::setenv("KP_DATA_DIR", (_home / "common").c_str(), 1);
        // Must come before load_module, since the list is read when the kernel starts.
        write_list();

        // A fatal failure inside a helper ends only that helper; this macro makes SetUp stop as
        // well.
        ASSERT_NO_FATAL_FAILURE(
            load_module(_home.path(), [](value_store& settings) { settings.set_int("emule", "secure_ident", 0); }));
        void* out = nullptr;
        ASSERT_NO_FATAL_FAILURE(query_registered(IID_IUploadFileManager, &out));
        files = static_cast<IUploadFileManager*>(out);
    }
    void TearDown() override {
        // The interface goes back before the module is uninitialised. It is null if SetUp ended
        // early.
        if (files != nullptr) files->Release();
        unload_module();
        ::unsetenv("KP_DATA_DIR");
    }

    void write_list() {
        std::filesystem::create_directories(_home / "save");
        std::filesystem::create_directories(_home / "cfg");
        // The song has one byte where the link says 5000; it is still listed and enabled.
        std::ofstream(_home / "save/song.mp3") << "x";
        std::ofstream(_home / "cfg/00112233445566778899AABBCCDDEEFF.cfg") << "x";
        std::string body;
        // Each string is written as a 16-bit little-endian length and its characters. The link has
        // 61 characters and starts with 3D 00, the empty second string is just 00 00, and
        // "song.mp3" starts with 08 00.
        for (const std::string& s :
             {link_text, std::string(), _home / "save", _home / "cfg", std::string("song.mp3")}) {
            body.push_back(static_cast<char>(s.size() & 0xFF));
            body.push_back(static_cast<char>(s.size() >> 8));
            body += s;
        }
        // The body is preceded by its own length in 4 bytes, low byte first. Only the lower two
        // are filled, which is enough for a body under 65536 bytes.
        std::string bytes(4, '\0');
        bytes[0] = static_cast<char>(body.size());
        bytes[1] = static_cast<char>(body.size() >> 8);
        std::filesystem::create_directories(_home / "common/Morvane Network/Pelmora");
        ::chmod((_home / "common").c_str(), 0700);
        std::ofstream(_home / "common/Morvane Network/Pelmora/emule_upload_list.dat", std::ios::binary) << bytes + body;
    }

    // The caller owns the returned list and must free it; it stays null if none was made.
    record_list* list_files() {
        record_list* list = nullptr;
        EXPECT_EQ(files->GetSharedFiles(&list, 0, 0), S_OK);
        return list;
    }

    temp_folder _home;
    IUploadFileManager* files = nullptr;
};

TEST_F(shared_files_module, lists_enables_and_totals_the_shared_files) {
    ASSERT_NE(files, nullptr);
    record_list* list = list_files();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 1u);
    const auto* record = static_cast<const shared_file_record*>(list->items);
    const std::string path = _home / "save/song.mp3";
    EXPECT_EQ(std::string(shared_file_path(*list, *record)), path);
    // The stored size counts the terminating zero, hence one more than the path's length.
    EXPECT_EQ(record->path_size, path.size() + 1);
    EXPECT_EQ(record->enabled, 1u);
    EXPECT_EQ(record->upload_speed, 0u);
    EXPECT_EQ(files->FreeSharedFiles(list), S_OK);

    // Only running uploads: none runs.
    list = nullptr;
    // A query that matches nothing still gives a list, with a count of 0, and that list must be
    // freed too.
    EXPECT_EQ(files->GetSharedFiles(&list, 1, 0), S_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0u);
    files->FreeSharedFiles(list);

    // Enable 2 disables; the posted job runs before the next sent one.
    EXPECT_EQ(files->SetFileEnabled(static_cast<std::uint32_t>(path.size()), path.c_str(), 2), S_OK);
    // Fetches a new list, as the first one was freed and showed the state before the change.
    list = list_files();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(static_cast<const shared_file_record*>(list->items)->enabled, 0u);
    files->FreeSharedFiles(list);

    std::uint32_t total = 9;
    EXPECT_EQ(files->GetUploadSpeedTotal(4, &total), S_OK);
    EXPECT_EQ(total, 0u);
}

}  // namespace
