/*
 * Drives download tasks through the host API's ITravik and IEmuleTask interfaces, with a kernel
 * started on the host's loop and real files in a temporary folder. SetUp builds the plug-in host,
 * the dispatcher, the kernel and the API object in that order, and TearDown takes them down in
 * reverse. A start is only a request to the loop, so the tests wait for the sink's event or turn
 * the loop before they read a task's state. Tasks are raw COM pointers that the test releases, and
 * the API object's task count shows whether one was left over.
 */
#include "com_class/emule_task_object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "com_class/emule_interface.h"
#include "com_class/kernel_control.h"
#include "host/services/connect_info_imp.h"
#include "host/services/plugin_host_imp.h"
#include "host/services/range_dispatcher.h"
#include "platform/host_api/range_dispatcher.h"
#include "platform/host_api/string_setter.h"
#include "plugin/qv_interface_manager.h"
#include "runtime/string_utility.h"
#include "task/ed2k_file_link.h"
#include "task/emule_download_task.h"
#include "tests/unit/platform/com/unowned_com_object.h"
#include "unit/emule/emule_data_manager/data_manager_host.h"
#include "unit/runtime/kernel_files.h"

namespace {

// The plain link that rhash writes for a 17-byte file "sample.txt", and its
// hash.
const char* const sample_link = "ed2k://|file|sample.txt|17|87f8348665351a75f2c35e6f73471d6e|/";
// The same hash as in the link, two hex digits to a byte and in the same order. The tests compare
// raw bytes with it and change its last byte to stand for another file.
const std::uint8_t sample_hash[16] = {0x87, 0xf8, 0x34, 0x86, 0x65, 0x35, 0x1a, 0x75,
                                      0xf2, 0xc3, 0x5e, 0x6f, 0x73, 0x47, 0x1d, 0x6e};

// A host's task-event sink: a future for the next start.
class start_sink : public unowned_com_object<IEmuleEvents> {
public:
    // A promise throws when it is set twice, so the flag lets only the first start after
    // next_start through; further starts are ignored.
    HRESULT OnTaskStarted(IEmuleTask*) override {
        std::lock_guard guard(_lock);
        if (!_set) _started.set_value();
        _set = true;
        return S_OK;
    }
    HRESULT OnTaskEnded(IEmuleTask*, std::int32_t) override { return S_OK; }

    // Call this before the start that is to be seen: it replaces the promise, so an earlier start
    // is forgotten. A future from an earlier call that was never fulfilled breaks at this point.
    std::future<void> next_start() {
        std::lock_guard guard(_lock);
        _started = std::promise<void>();
        _set = false;
        return _started.get_future();
    }

private:
    // Guards the promise and its flag together, as the event and next_start can run on different
    // threads.
    std::mutex _lock;
    std::promise<void> _started;
    bool _set = false;
};

// Keeps a string by its given length, not up to a zero byte, so it can take the raw 16-byte hash
// as well as text.
class string_keeper : public unowned_com_object<IStringSetter> {
public:
    std::string text;
    HRESULT assign(std::uint32_t length, const char* characters) override {
        text.assign(characters, length);
        return S_OK;
    }
};

// The API takes 32-bit lengths beside its pointers; the terminating zero is not counted.
std::uint32_t length_of(const std::string& text) { return static_cast<std::uint32_t>(text.size()); }

// The host API object on the host's real loop and file system. The test
// thread is a host thread; no server connection is posted.
class task_object_test : public ::testing::Test {
protected:
    void SetUp() override {
        // The host's range dispatcher, which a download task's start needs.
        plugin_host = CPelmoraPluginHost::create();
        IRangeDispatcherService* dispatcher = nullptr;
        ASSERT_EQ(kp_host_dispatch::create_range_dispatcher_service(
                      host.loop().io().service(), kp_host_dispatch::range_dispatcher_settings{}, &dispatcher),
                  S_OK);
        plugin_host->offer_service(IID_IRangeDispatcherService, dispatcher);
        // Gives up the test's own reference; from here on the dispatcher's life is a matter for
        // the plug-in host.
        dispatcher->Release();
        qv_interface_manager::create_if_absent(plugin_host);
        // The first server connection is posted once per process. Marking it as posted must come
        // before the kernel starts, or the kernel could still ask for one.
        mark_first_connect_posted();
        host.on_loop([] { ASSERT_TRUE(start_kernel()); });
        // Two references are held from here on, one from new and one from QueryInterface, and
        // TearDown gives back both.
        api = new CEmuleInterface();
        void* out = nullptr;
        ASSERT_EQ(api->QueryInterface(IID_ITravik, &out), S_OK);
        travik = static_cast<ITravik*>(out);
        ASSERT_EQ(travik->Advise(&sink), S_OK);
    }
    void TearDown() override {
        // The pointers are still null if an ASSERT ended SetUp early, since TearDown runs even
        // then.
        if (travik != nullptr) {
            travik->Unadvise(&sink);
            travik->Release();
        }
        if (api != nullptr) api->Release();
        host.on_loop([] { stop_kernel(); });
        host.on_loop([] { qv_interface_manager::destroy(); });
        plugin_host->clear();
        plugin_host->Release();
    }

    // Both operations have the same signature, so a member pointer picks one. The save folder is
    // the temporary folder itself. With an empty name the task takes the one in the link, so
    // sample_link gives "sample.txt".
    HRESULT create(const std::string& link, IEmuleTask** task, bool resume = false, const std::string& name = "") {
        const std::string save = folder.path();
        const std::string cfg = folder / "cfg";
        auto call = resume ? &ITravik::ResumeDownloadTask : &ITravik::CreateDownloadTask;
        return (travik->*call)(length_of(link), link.c_str(), 0, 0, length_of(save), save.c_str(), length_of(cfg),
                               cfg.c_str(), length_of(name), name.c_str(), task);
    }
    // Starts the task and waits for its start event.
    void start(IEmuleTask* task) {
        // The future is taken before Start because the event may arrive before Start returns;
        // taken afterwards, it could miss the event and wait in vain.
        auto started = sink.next_start();
        ASSERT_EQ(task->Start(), S_OK);
        ASSERT_TRUE(arrives(started));
    }
    // Uses EXPECT because ASSERT can only return from a void function; if the call fails, the
    // caller gets the zeroed structure.
    static task_statistics statistics_of(IEmuleTask* task) {
        task_statistics statistics{};
        EXPECT_EQ(task->GetStatistics(&statistics), S_OK);
        return statistics;
    }

    // Built first and destroyed last, so the kernel's files outlast the host and its loop.
    kernel_files_in_temp kernel_files;
    data_manager_host host;
    CPelmoraPluginHost* plugin_host = nullptr;
    temp_folder folder;
    start_sink sink;
    CEmuleInterface* api = nullptr;
    ITravik* travik = nullptr;
};

// Takes one download through its whole life: create, start, stop and release, then a refused and
// an accepted resume.
TEST_F(task_object_test, a_task_made_from_a_link_runs_stops_and_resumes_through_its_faces) {
    IEmuleTask* task = nullptr;
    ASSERT_EQ(create(sample_link, &task), S_OK);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(api->task_object_count(), 1u);

    // The faces as the host asks for them.
    void* face = nullptr;
    ASSERT_EQ(task->QueryInterface(IID_IUnknown, &face), S_OK);
    void* accelerate = nullptr;
    ASSERT_EQ(task->QueryInterface(IID_IAcceleratable, &accelerate), S_OK);
    // Compares untyped addresses, so it holds only while IUnknown and IAcceleratable are answered
    // from the same base of the object.
    EXPECT_EQ(face, accelerate);
    // Each answered query took a reference. All must go back, or the task count could not fall to
    // zero after the last Release.
    static_cast<IUnknown*>(face)->Release();
    static_cast<IUnknown*>(accelerate)->Release();
    ASSERT_EQ(task->QueryInterface(IID_ITask, &face), S_OK);
    EXPECT_EQ(face, static_cast<void*>(task));
    static_cast<IUnknown*>(face)->Release();
    ASSERT_EQ(task->QueryInterface(IID_ITask3, &face), S_OK);
    auto* task3 = static_cast<ITask3*>(face);
    EXPECT_EQ(task3->IsKindSupported(1), S_OK);
    // S_FALSE is a success code too, so a kind that is not supported shows only in an exact
    // comparison, not through SUCCEEDED.
    EXPECT_EQ(task3->IsKindSupported(2), S_FALSE);
    task3->Release();
    EXPECT_EQ(task->QueryInterface(IID_ITravik, &face), E_NOINTERFACE);

    start(task);
    task_statistics statistics = statistics_of(task);
    EXPECT_EQ(statistics.state, task_state_running);
    EXPECT_EQ(statistics.file_size, 17u);
    EXPECT_EQ(std::string(statistics.file_path), folder / "sample.txt");
    // The temporary path is the final path with ".emule.qx" added; the resume below looks for its
    // data file under this name.
    EXPECT_EQ(std::string(statistics.temp_file_path), folder / "sample.txt.emule.qx");
    EXPECT_EQ(std::memcmp(statistics.file_hash, sample_hash, 16), 0);

    string_keeper text;
    ASSERT_EQ(task->GetFileHash(&text), S_OK);
    // The answer is the 16 raw bytes, not 32 hex digits, so the expected string is built with an
    // explicit length.
    EXPECT_EQ(text.text, std::string(reinterpret_cast<const char*>(sample_hash), 16));
    ASSERT_EQ(task->GetFileLink(0, &text), S_OK);
    // sample_link is all lower case, so lowering the answer makes the comparison ignore the case
    // of its hex digits.
    to_lower_ascii(text.text);
    EXPECT_EQ(text.text, sample_link);
    auto* named = static_cast<IEmuleTask3*>(task);
    ASSERT_EQ(named->GetFileName(&text), S_OK);
    EXPECT_EQ(text.text, "sample.txt");
    // Starts at a value other than 0, so the 0 below must have been written by the call.
    std::int32_t error = 7;
    ASSERT_EQ(named->GetErrorCode(&error), S_OK);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(task->SetReportInfo(1, "a", 1, nullptr, 0), task_result_missing_argument);

    // A host thread stops it and waits.
    ASSERT_EQ(task->StopAndWait(), S_OK);
    // No event is awaited here: the stop is complete when StopAndWait returns.
    EXPECT_EQ(statistics_of(task).state, task_state_stopped);
    task->Release();
    EXPECT_EQ(api->task_object_count(), 0u);

    // The configuration file stays; with nothing received the data file is
    // not made yet, so the test puts an empty one in its place.
    EXPECT_TRUE(std::ifstream(folder / "cfg/87F8348665351A75F2C35E6F73471D6E.cfg").good());
    EXPECT_EQ(create(sample_link, &task, true), travik_result_no_data_file);
    // The temporary stream closes at the end of the statement, so the empty file is on disk before
    // the resume looks for it.
    std::ofstream(folder / "sample.txt.emule.qx").flush();
    ASSERT_EQ(create(sample_link, &task, true), S_OK);
    start(task);
    EXPECT_EQ(statistics_of(task).state, task_state_running);
    ASSERT_EQ(task->StopAndWait(), S_OK);
    EXPECT_EQ(statistics_of(task).state, task_state_stopped);
    task->Release();
    EXPECT_EQ(api->task_object_count(), 0u);
}

// A duplicate is not refused at creation, and Start itself still returns S_OK; the failure shows
// only in the task's state and error code, and the first task runs on.
TEST_F(task_object_test, a_second_task_for_a_running_file_fails_at_its_start) {
    IEmuleTask* first = nullptr;
    IEmuleTask* second = nullptr;
    ASSERT_EQ(create(sample_link, &first), S_OK);
    // Only the name differs. The tasks collide because their links name the same file, not because
    // their paths are equal.
    ASSERT_EQ(create(sample_link, &second, false, "other.txt"), S_OK);
    start(first);
    ASSERT_EQ(second->Start(), S_OK);
    // Lets the loop carry out the requested start; before that the second task's state says
    // nothing about the duplicate.
    host.turn();
    EXPECT_EQ(statistics_of(second).state, task_state_failed);
    std::int32_t error = 0;
    ASSERT_EQ(static_cast<IEmuleTask3*>(second)->GetErrorCode(&error), S_OK);
    EXPECT_EQ(error, emule_download_task::error_duplicate);
    EXPECT_EQ(statistics_of(first).state, task_state_running);
    second->StopAndWait();
    second->Release();
    first->StopAndWait();
    first->Release();
    EXPECT_EQ(api->task_object_count(), 0u);
}

TEST_F(task_object_test, a_task_hands_out_its_own_host_message_object_and_passes_get_messages_on) {
    std::vector<IConnectInfo*> made;
    plugin_host->offer_class(CLSID_ConnectInfo, [&made](const IID& iid, void** out) {
        const HRESULT hr = CConnectInfo::create(iid, out);
        // Stored without a reference, which is enough because the pointer is only compared, never
        // used. The cast from void relies on the object being asked for by its IConnectInfo
        // interface.
        if (SUCCEEDED(hr)) made.push_back(static_cast<IConnectInfo*>(*out));
        return hr;
    });
    // The plug-in host is set just around the creation, so the message object must be made
    // together with the task; GetConnectInfo later only hands it out.
    set_plugin_host(plugin_host);
    IEmuleTask* task = nullptr;
    ASSERT_EQ(create(sample_link, &task), S_OK);
    set_plugin_host(nullptr);
    ASSERT_EQ(made.size(), 1u);
    auto* task3 = static_cast<IEmuleTask3*>(task);
    IConnectInfo* object = nullptr;
    ASSERT_EQ(task3->GetConnectInfo(&object), S_OK);
    EXPECT_EQ(object, made[0]);
    EXPECT_EQ(task3->GetConnectInfo(nullptr), E_INVALIDARG);

    object->MessageWithText(2, 116, 2, "ok", -1, 0);
    std::uint8_t buffer[64] = {};
    std::uint32_t filled = 0;
    std::int32_t status = 0;
    ASSERT_EQ(task3->GetMessages(buffer, sizeof(buffer), &filled, &status), S_OK);
    // A 4-byte count, a 16-byte message header and the two characters of "ok" without a
    // terminating zero make 22 bytes. The id therefore lies 4 bytes into the header, at 4 + 4 = 8,
    // and the text starts at 4 + 16 = 20.
    EXPECT_EQ(filled, 4u + 16u + 2u);
    EXPECT_EQ(buffer[0], 1);     // one message
    EXPECT_EQ(buffer[8], 116);   // its id
    EXPECT_EQ(buffer[20], 'o');  // its text
    object->Release();
    task->Release();
}

TEST_F(task_object_test, the_task_operations_answer_their_result_codes) {
    const std::string save = folder.path();
    const std::string cfg = folder / "cfg";
    const std::string link = sample_link;
    // Lengths are kept apart from the texts, so a row can pass length 0 with a valid pointer; the
    // API must treat that as a missing argument.
    struct row {
        const char* what;
        std::uint32_t link_length, save_length, cfg_length;
        const char* link;
        HRESULT create, resume;
    };
    const row rows[] = {
        {"no link", 0, length_of(save), length_of(cfg), sample_link, -11, -11},
        {"no save folder", length_of(link), 0, length_of(cfg), sample_link, -11, -11},
        {"no configuration folder", length_of(link), length_of(save), 0, sample_link, -11, -11},
        {"a broken link", 21, length_of(save), length_of(cfg), "ed2k://|file|broken|/", -9, -9},
        // The resumed download has neither of its files.
        {"no files", length_of(link), length_of(save), length_of(cfg), sample_link, S_OK, -14},
    };
    for (const row& r : rows) {
        // Create runs before resume in each row. In the last row the created task is released
        // without a start and leaves no files, so the resume still answers -14.
        for (bool resume : {false, true}) {
            IEmuleTask* task = nullptr;
            auto call = resume ? &ITravik::ResumeDownloadTask : &ITravik::CreateDownloadTask;
            const HRESULT result = (travik->*call)(r.link_length, r.link, 0, 0, r.save_length, save.c_str(),
                                                   r.cfg_length, cfg.c_str(), 0, "", &task);
            EXPECT_EQ(result, resume ? r.resume : r.create) << r.what << (resume ? " (resume)" : "");
            if (task != nullptr) task->Release();
        }
    }
    // Ten calls were made and one gave a task, which was released; a refused call must not leave
    // an object behind.
    EXPECT_EQ(api->task_object_count(), 0u);

    // The data file alone is not enough to resume.
    std::ofstream(folder / "sample.txt.emule.qx") << "x";
    IEmuleTask* task = nullptr;
    // With the data file there but no configuration file the answer is -25, not the -14 of the row
    // that has neither.
    EXPECT_EQ(create(sample_link, &task, true), -25);
    EXPECT_EQ(task, nullptr);
}

// Receives the file list of GetDownloadFiles.
class list_keeper : public unowned_com_object<IStringListSetter> {
public:
    std::vector<std::string> entries;
    // Copies the strings by their lengths and appends them, so a keeper used for two answers would
    // hold both lists.
    HRESULT Assign(std::uint32_t count, const string_list_entry* list) override {
        for (std::uint32_t i = 0; i < count; ++i) entries.emplace_back(list[i].characters, list[i].length);
        return S_OK;
    }
};

// A temporary data file: 17 bytes of data, then the 28-byte identity
// trailer (u64 size, 16-byte hash, u32 24, little-endian).
std::string data_file_with_hash(const std::uint8_t* hash) {
    std::string bytes(17, 'd');
    // Writes the size 17 as a little-endian u64: the low byte first, then seven zero bytes.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(i == 0 ? 17 : 0));
    bytes.append(reinterpret_cast<const char*>(hash), 16);
    // The length must be given, since the literal has zero bytes and would otherwise end after the
    // first one. The whole file comes to 17 + 8 + 16 + 4 = 45 bytes.
    bytes.append("\x18\0\0\0", 4);
    return bytes;
}

TEST_F(task_object_test, the_file_operations_name_check_and_judge_a_downloads_files) {
    const std::string save = folder.path();
    const std::string cfg = folder / "cfg";
    const std::string link = sample_link;
    const std::string name = "sample.txt";
    // Takes only the name's length, so that a call can claim an empty name while the other
    // arguments stay good.
    auto check = [&](std::uint32_t name_length) {
        return travik->CheckDownloadFiles(length_of(link), link.c_str(), length_of(save), save.c_str(), length_of(cfg),
                                          cfg.c_str(), name_length, name.c_str());
    };

    list_keeper files;
    std::uint32_t count = 0;
    // Neither file exists yet: the paths are worked out from the arguments alone, the data file
    // first and the configuration file second.
    ASSERT_EQ(travik->GetDownloadFiles(length_of(link), link.c_str(), length_of(save), save.c_str(), length_of(cfg),
                                       cfg.c_str(), length_of(name), name.c_str(), &files, &count),
              S_OK);
    EXPECT_EQ(count, 2u);
    const std::string data_path = folder / "sample.txt.emule.qx";
    // The configuration file is named by the hash in upper-case hex, although the link has it in
    // lower case.
    const std::string cfg_path = folder / "cfg/87F8348665351A75F2C35E6F73471D6E.cfg";
    EXPECT_EQ(files.entries, (std::vector<std::string>{data_path, cfg_path}));
    EXPECT_EQ(travik->GetDownloadFiles(21, "ed2k://|file|broken|/", length_of(save), save.c_str(), length_of(cfg),
                                       cfg.c_str(), length_of(name), name.c_str(), &files, &count),
              S_FALSE);
    EXPECT_EQ(travik->GetDownloadFiles(length_of(link), link.c_str(), length_of(save), save.c_str(), length_of(cfg),
                                       cfg.c_str(), length_of(name), name.c_str(), nullptr, &count),
              E_INVALIDARG);

    EXPECT_EQ(check(0), E_INVALIDARG);
    // The same broken link that GetDownloadFiles answers with S_FALSE is an invalid argument here.
    // S_FALSE from this call means that the files do not fit.
    EXPECT_EQ(travik->CheckDownloadFiles(21, "ed2k://|file|broken|/", length_of(save), save.c_str(), length_of(cfg),
                                         cfg.c_str(), length_of(name), name.c_str()),
              E_INVALIDARG);
    EXPECT_EQ(check(length_of(name)), S_FALSE);  // neither file

    // A file stream does not make missing folders, so the folder must exist before the file is
    // written.
    std::filesystem::create_directories(cfg);
    std::ofstream(cfg_path) << "c";
    std::uint8_t other_hash[16];
    std::memcpy(other_hash, sample_hash, 16);
    // Turns 0x6e into 0x6f. With the size still right and a single bit of the hash different, only
    // a comparison of the full hash can refuse the file.
    other_hash[15] ^= 1;
    std::ofstream(data_path, std::ios::binary) << data_file_with_hash(other_hash);
    EXPECT_EQ(check(length_of(name)), S_FALSE);  // the data file of another file
    // Opening the stream for writing empties the file first, so this replaces the wrong data file
    // instead of adding to it.
    std::ofstream(data_path, std::ios::binary) << data_file_with_hash(sample_hash);
    EXPECT_EQ(check(length_of(name)), S_OK);
    // The data file is still good, so the S_FALSE that follows shows that both files are required.
    std::filesystem::remove(cfg_path);
    EXPECT_EQ(check(length_of(name)), S_FALSE);
}

}  // namespace
