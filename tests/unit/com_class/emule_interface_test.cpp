#include "com_class/emule_interface.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "com_class/record_list_memory.h"
#include "emule/emule_server_link.h"
#include "emule/emule_server_link_state.h"
#include "kp_common/com_utility/string_setter.h"
#include "platform/host_api/resource_reporter.h"
#include "runtime/string_utility.h"
#include "tests/unit/com_class/module_fixture.h"
#include "tests/unit/platform/com/unowned_com_object.h"
#include "unit/com_class/fake_emule_task.h"
#include "unit/runtime/temp_folder.h"

namespace {

// A host's task-event sink that records what it gets. The test owns it.
class recording_sink : public IEmuleEvents {
public:
    // One recorded call. The reference count is taken during the event, since afterwards the
    // fan-out has given its own reference back.
    struct event {
        IEmuleTask* task;
        std::int32_t state;  // -1 for a start
        ULONG task_references;
    };
    std::vector<event> events;
    // Runs inside OnTaskEnded (the host dropping its reference there).
    std::function<void(IEmuleTask*)> inside_ended;

    // Refuses every id, even IUnknown, so Advise cannot depend on a successful query of the sink.
    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Counts from 0 and never deletes the sink, so the number is exactly what the kernel holds: 1
    // after Advise, 0 after Unadvise.
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; }
    HRESULT OnTaskStarted(IEmuleTask* task) override {
        events.push_back({task, -1, references_of(task)});
        return S_OK;
    }
    HRESULT OnTaskEnded(IEmuleTask* task, std::int32_t state) override {
        // Recorded before the callback runs, because the callback may give up a reference on the
        // task.
        events.push_back({task, state, references_of(task)});
        if (inside_ended) inside_ended(task);
        return E_FAIL;  // ignored by the kernel
    }
    ULONG references = 0;

private:
    static ULONG references_of(IEmuleTask* task) {
        // Release returns the new count, so a pair of AddRef and Release reads the count without
        // changing it. With 2 references held, AddRef makes 3 and Release returns 2.
        task->AddRef();
        return task->Release();
    }
};

// A setter of the host that answers a fixed result and keeps the text.
class answering_setter : public unowned_com_object<IStringSetter> {
public:
    // The fixed answer lets a test see whether the setter's result is passed back to the caller of
    // MakeFileLink.
    explicit answering_setter(HRESULT answer) : _answer(answer) {}
    std::string text;
    int calls = 0;
    HRESULT assign(std::uint32_t length, const char* characters) override {
        ++calls;
        text.assign(characters, length);
        return _answer;
    }

private:
    HRESULT _answer;
};

class host_api : public ::testing::Test {
protected:
    void TearDown() override {
        // Only the fixture's own reference may be left at the end of a test, so any reference
        // leaked on the way shows up here. The Release that follows is the last one.
        EXPECT_EQ(object->ref_count(), 1u);
        travik->Release();
    }
    CEmuleInterface* object = new CEmuleInterface();
    // Both faces point into the same object and share its one count. They are separate base
    // classes, so their addresses may differ, and the tests compare them as such.
    ITravik* travik = object;
    IUploadFileManager* uploads = object;
};

TEST_F(host_api, query_interface_hands_out_the_travik_face_for_the_four_kernel_ids) {
    for (const IID* iid : {&IID_IEmule, &IID_IEmule2, &IID_IEmule3, &IID_ITravik}) {
        void* out = nullptr;
        ASSERT_EQ(uploads->QueryInterface(*iid, &out), S_OK);
        EXPECT_EQ(out, static_cast<void*>(travik));
        // A query made through the other face raises the same shared count, from 1 to 2.
        EXPECT_EQ(object->ref_count(), 2u);
        static_cast<ITravik*>(out)->Release();
    }
    // IUnknown is the IUploadFileManager face, from either face.
    for (IUnknown* asked : {static_cast<IUnknown*>(travik), static_cast<IUnknown*>(uploads)}) {
        // COM identifies an object by its IUnknown pointer, so both faces have to answer with the
        // same address; a host could otherwise take one object for two.
        void* out = nullptr;
        ASSERT_EQ(asked->QueryInterface(IID_IUnknown, &out), S_OK);
        EXPECT_EQ(out, static_cast<void*>(uploads));
        static_cast<IUnknown*>(out)->Release();
        ASSERT_EQ(asked->QueryInterface(IID_IUploadFileManager, &out), S_OK);
        EXPECT_EQ(out, static_cast<void*>(uploads));
        static_cast<IUnknown*>(out)->Release();
    }
    // Starts non-null so that the failed query has to clear it. The count below shows that the
    // failure took no reference.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(travik->QueryInterface(IID_IEmuleTask, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(object->ref_count(), 1u);
}

TEST_F(host_api, a_sink_is_advised_once_and_hears_each_event_once) {
    recording_sink sink;
    EXPECT_EQ(travik->Advise(&sink), S_OK);
    EXPECT_EQ(travik->Advise(&sink), E_UNEXPECTED);
    // The refused second Advise must not add a reference, or the single Unadvise below could not
    // bring the count back to 0.
    EXPECT_EQ(sink.references, 1u);
    EXPECT_EQ(travik->Advise(nullptr), E_INVALIDARG);

    // A made-up address that serves as a lookup key. No task lives there, so nothing on this path
    // may dereference it.
    auto* task_key = reinterpret_cast<emule_download_task*>(0x1000);
    auto* task_object = new fake_emule_task();
    // The map takes no reference of its own: the count is still 1 after the events below, and that
    // one belongs to this test, which releases it at the end.
    object->add_task_object(task_key, task_object);
    object->on_task_started(task_key);
    object->on_task_ended(task_key, 11);
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].task, task_object);
    EXPECT_EQ(sink.events[0].state, -1);
    EXPECT_EQ(sink.events[1].state, 11);
    // The fan-out holds a reference on the task object for each call.
    EXPECT_EQ(sink.events[0].task_references, 2u);
    EXPECT_EQ(task_object->references(), 1u);

    EXPECT_EQ(travik->Unadvise(&sink), S_OK);
    EXPECT_EQ(travik->Unadvise(&sink), E_UNEXPECTED);
    EXPECT_EQ(sink.references, 0u);
    // The task is still in the map, so it is the missing sink that keeps this event from being
    // recorded.
    object->on_task_ended(task_key, 10);
    EXPECT_EQ(sink.events.size(), 2u);
    task_object->Release();
}

TEST_F(host_api, a_removed_task_raises_no_event_and_has_no_object) {
    recording_sink sink;
    ASSERT_EQ(travik->Advise(&sink), S_OK);
    auto* kept = reinterpret_cast<emule_download_task*>(0x1000);
    auto* removed = reinterpret_cast<emule_download_task*>(0x2000);
    auto* kept_object = new fake_emule_task();
    auto* removed_object = new fake_emule_task();
    object->add_task_object(kept, kept_object);
    object->add_task_object(removed, removed_object);
    // Takes the key out of the map but leaves the object alive; the test still holds its reference
    // and releases it at the end.
    object->on_task_removed(removed);
    EXPECT_EQ(object->task_object_count(), 1u);
    object->on_task_ended(removed, 12);
    EXPECT_TRUE(sink.events.empty());

    // Starts with a valid pointer so that the lookup of the removed task has to overwrite it with
    // nullptr.
    IEmuleTask* out = kept_object;
    object->get_task_object(removed, &out);
    EXPECT_EQ(out, nullptr);
    object->get_task_object(kept, &out);
    EXPECT_EQ(out, kept_object);
    // The lookup hands out its own reference, 2 in all, and the caller has to release it.
    EXPECT_EQ(kept_object->references(), 2u);
    out->Release();
    // A null out pointer is accepted and must not leave a reference behind.
    object->get_task_object(kept, nullptr);

    travik->Unadvise(&sink);
    kept_object->Release();
    removed_object->Release();
}

TEST_F(host_api, the_host_may_drop_its_task_object_inside_the_ended_event) {
    recording_sink sink;
    ASSERT_EQ(travik->Advise(&sink), S_OK);
    auto* task_key = reinterpret_cast<emule_download_task*>(0x1000);
    auto* task_object = new fake_emule_task();
    bool destroyed_inside_event = false;
    bool destroyed = false;
    bool in_event = false;
    // As the kernel's task object does: it leaves the map when it goes.
    task_object->on_destroy = [&] {
        destroyed = true;
        destroyed_inside_event = in_event;
        object->on_task_removed(task_key);
    };
    object->add_task_object(task_key, task_object);
    sink.inside_ended = [&](IEmuleTask* task) {
        in_event = true;
        task->Release();  // the host's own, last reference
        in_event = false;
    };
    // The count goes from 1 to 2 for the call, back to 1 when the sink releases the host's
    // reference, and to 0 when the fan-out releases its own. By then the sink has returned, so
    // in_event is false again.
    object->on_task_ended(task_key, 11);
    // The fan-out's reference kept the object alive through the event.
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(destroyed_inside_event);
    EXPECT_EQ(object->task_object_count(), 0u);
    travik->Unadvise(&sink);
}

// ---------------------------------------------------------------------------
// Links

// From rhash 1.4 over the 17 bytes "hello eD2k world\n".
constexpr const char* rhash_link =
    "ed2k://|file|sample.txt|17|87f8348665351a75f2c35e6f73471d6e|h=2qzjizff6kprekki6xir7uxquwdr7xmc|/";
// The hash of the link above as bytes, two hex digits to each byte, in the order they are written.
constexpr std::uint8_t sample_hash[16] = {0x87, 0xf8, 0x34, 0x86, 0x65, 0x35, 0x1a, 0x75,
                                          0xf2, 0xc3, 0x5e, 0x6f, 0x73, 0x47, 0x1d, 0x6e};

HRESULT parse(ITravik* travik, const std::string& link, emule_file_record* record) {
    // Passes the length without the terminating NUL, as the interface takes counted text.
    return travik->ParseFileLink(static_cast<std::uint32_t>(link.size()), link.data(), record);
}

TEST_F(host_api, parse_file_link_fills_size_name_and_hash_and_leaves_the_source_count) {
    emule_file_record record;
    // Fills the record with a pattern so that fields the parser leaves alone can be told from
    // fields it writes, even from those it would set to 0.
    std::memset(&record, 0x5A, sizeof(record));
    ASSERT_EQ(parse(travik, rhash_link, &record), S_OK);
    EXPECT_EQ(record.file_size, 17u);
    EXPECT_STREQ(record.file_name, "sample.txt");
    EXPECT_EQ(std::memcmp(record.file_hash, sample_hash, 16), 0);
    EXPECT_EQ(record.source_count, 0x5A5A5A5Au);

    // Without a record the call just tells whether the link is valid, and both outcomes are
    // checked this way.
    EXPECT_EQ(parse(travik, rhash_link, nullptr), S_OK);
    // In order: no text at all, a file size of 0, a hash one digit short at 31 digits, and a
    // different scheme.
    for (const std::string bad : {"", "ed2k://|file|a|0|87f8348665351a75f2c35e6f73471d6e|/",
                                  "ed2k://|file|a|17|87f8348665351a75f2c35e6f73471d6|/", "http://example/"}) {
        SCOPED_TRACE(bad);
        emule_file_record untouched;
        std::memset(&untouched, 0x5A, sizeof(untouched));
        EXPECT_EQ(parse(travik, bad, &untouched), E_FAIL);
        // A failed parse must not leave a half-filled record, so the size still shows the fill
        // pattern.
        EXPECT_EQ(untouched.file_size, 0x5A5A5A5A5A5A5A5Au);
        EXPECT_EQ(parse(travik, bad, nullptr), E_FAIL);
    }
    // A null text with a length of 40 has to be refused before a byte of it is read.
    EXPECT_EQ(travik->ParseFileLink(40, nullptr, &record), E_FAIL);
}

TEST_F(host_api, a_long_name_is_cut_before_a_split_character_and_terminated) {
    // "a" and 400 times U+4E2D (3 bytes each): 1201 bytes of UTF-8.
    std::string name = "a";
    for (int i = 0; i < 400; ++i) name += "\xE4\xB8\xAD";
    std::string link = "ed2k://|file|";
    for (const char c : name) {
        char escaped[4];
        // The cast matters where char is signed: a byte such as 0xE4 would otherwise be widened to
        // a negative int and printed with eight digits. With it the output is %E4, three
        // characters and the NUL, which fits the buffer of 4.
        std::snprintf(escaped, sizeof(escaped), "%%%02X", static_cast<unsigned char>(c));
        link += (c == 'a') ? std::string("a") : std::string(escaped);
    }
    link += "|17|87f8348665351a75f2c35e6f73471d6e|/";
    emule_file_record record;
    std::memset(&record, 0x5A, sizeof(record));
    ASSERT_EQ(parse(travik, link, &record), S_OK);
    // 1 + 340 * 3 bytes fit before the NUL; the 341st character would not.
    EXPECT_EQ(strnlen(record.file_name, sizeof(record.file_name)), 1021u);
    EXPECT_EQ(std::string(record.file_name), name.substr(0, 1021));
    // The name ends at 1021, yet the last byte of the field is 0 too, although the record was
    // filled with a pattern before.
    EXPECT_EQ(record.file_name[1023], '\0');
}

TEST_F(host_api, make_file_link_writes_the_plain_link_that_rhash_names) {
    emule_file_record record{};
    record.file_size = 17;
    std::strcpy(record.file_name, "sample.txt");
    std::memcpy(record.file_hash, sample_hash, 16);
    std::string text;
    {
        CStringSetter setter(&text);
        ASSERT_EQ(travik->MakeFileLink(record, &setter), S_OK);
    }
    // rhash's link without its AICH part, the hash in either case.
    std::string expected = rhash_link;
    // Removes the part from h= up to and including its closing bar, so that the bar after the file
    // hash is followed directly by the final slash.
    expected.erase(expected.find("h="), std::strlen("h=2qzjizff6kprekki6xir7uxquwdr7xmc|"));
    std::string lowered = text;
    // Lowering the whole link is harmless to the comparison, since the scheme and the file name
    // are lower case already and only the hash can change.
    to_lower_ascii(lowered);
    EXPECT_EQ(lowered, expected);

    // And back again.
    emule_file_record parsed{};
    ASSERT_EQ(parse(travik, text, &parsed), S_OK);
    EXPECT_EQ(parsed.file_size, 17u);
    EXPECT_STREQ(parsed.file_name, "sample.txt");
    EXPECT_EQ(std::memcmp(parsed.file_hash, sample_hash, 16), 0);
}

TEST_F(host_api, make_file_link_checks_its_arguments_and_answers_the_setters_result) {
    emule_file_record record{};
    record.file_size = 17;
    std::strcpy(record.file_name, "sample.txt");
    answering_setter refusing(E_OUTOFMEMORY);
    // The setter's failure comes back unchanged, after exactly one call.
    EXPECT_EQ(travik->MakeFileLink(record, &refusing), E_OUTOFMEMORY);
    EXPECT_EQ(refusing.calls, 1);
    EXPECT_EQ(travik->MakeFileLink(record, nullptr), E_INVALIDARG);

    answering_setter setter(S_OK);
    record.file_size = 0;
    EXPECT_EQ(travik->MakeFileLink(record, &setter), E_INVALIDARG);
    // A size of 0 is refused before the setter is called, so a host never receives text for a
    // record that failed the check.
    EXPECT_EQ(setter.calls, 0);

    // A name without a NUL in its field is read up to the field's end.
    record.file_size = 5;
    std::memset(record.file_name, 'n', sizeof(record.file_name));
    EXPECT_EQ(travik->MakeFileLink(record, &setter), S_OK);
    EXPECT_EQ(setter.text.find("|file|" + std::string(1024, 'n') + "|5|"), 7u);
}

// ---------------------------------------------------------------------------
// Operations of the calling thread

TEST_F(host_api, the_no_operation_slots_answer_0_and_memory_goes_back_through_the_free_slots) {
    // The arguments given to these slots are arbitrary; what counts is that each call succeeds.
    EXPECT_EQ(travik->reserved_26(), S_OK);
    EXPECT_EQ(travik->reserved_33(1, 2), S_OK);
    EXPECT_EQ(travik->reserved_45(1, 2), S_OK);
    EXPECT_EQ(travik->reserved_46(3), S_OK);
    EXPECT_EQ(travik->reserved_47(4), S_OK);
    EXPECT_EQ(travik->reserved_48(5, 6), S_OK);
    EXPECT_EQ(travik->reserved_51(7), S_OK);

    std::uint32_t flag = 0;
    EXPECT_EQ(uploads->GetFlag(&flag), S_OK);
    EXPECT_EQ(flag, 1u);
    // The out pointer is optional here, and a null one still succeeds.
    EXPECT_EQ(uploads->GetFlag(nullptr), S_OK);

    EXPECT_EQ(travik->FreeRecordList(nullptr), S_OK);
    // The two free slots differ on null: FreeRecordList accepts it, while this one reports a bad
    // argument.
    EXPECT_EQ(travik->FreeRecordList2(nullptr), E_INVALIDARG);
    EXPECT_EQ(uploads->FreeSharedFiles(nullptr), S_OK);
    EXPECT_EQ(travik->FreeMemory(nullptr), S_OK);
    // Lists the kernel hands out (the sanitizer build sees each freed once).
    EXPECT_EQ(travik->FreeRecordList(allocate_record_list(3, sizeof(emule_file_record))), S_OK);
    // An empty list is still an allocation and has to be freed like any other.
    EXPECT_EQ(travik->FreeRecordList2(allocate_record_list(0, sizeof(emule_file_record))), S_OK);
    EXPECT_EQ(uploads->FreeSharedFiles(allocate_record_list(2, sizeof(shared_file_record), 64)), S_OK);
}

TEST(record_list_memory, refuses_sizes_that_overflow_and_zeroes_what_it_hands_out) {
    // The product of count and record size does not fit in size_t. A wrapped product would give a
    // block far smaller than the count promises.
    EXPECT_EQ(allocate_record_list(0xFFFFFFFF, SIZE_MAX / 2), nullptr);
    // The product is fine here, but adding the extra bytes overflows: 16 plus SIZE_MAX - 8 wraps
    // round to 7.
    EXPECT_EQ(allocate_record_list(1, 16, SIZE_MAX - 8), nullptr);
    record_list* list = allocate_record_list(4, sizeof(emule_file_record), 10);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 4u);
    const auto* bytes = static_cast<const unsigned char*>(list->items);
    // Covers the four records and the 10 extra bytes behind them, so the extra space has to be
    // zeroed as well.
    for (std::size_t i = 0; i < 4 * sizeof(emule_file_record) + 10; ++i) ASSERT_EQ(bytes[i], 0) << i;
    free_record_list(list);
    record_list* empty = allocate_record_list(0, sizeof(emule_file_record));
    // An empty list is a real list with no items, which keeps it apart from nullptr, the answer
    // for a failed allocation.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->items, nullptr);
    free_record_list(empty);
}

// ---------------------------------------------------------------------------
// Through the built module, as a host uses it: loaded from a folder of its
// own (where it keeps its files), over the host's real asynchronous I/O
// service, host object and stores, Init and Uninit on the loop thread.

class module_host : public module_fixture {
protected:
    // The module is loaded once per process, and lies where the link lies:
    // its files go to the suite's home.
    static void SetUpTestSuite() {
        // Made once for the suite and shared by its tests, so the files the module writes there
        // persist from one test to the next.
        _home = new temp_folder();
        if (::symlink(KP_PLUGIN_PATH, (*_home / "libkp_plugin.so").c_str()) != 0) ADD_FAILURE() << "no link";
    }
    static void TearDownTestSuite() {
        delete _home;
        _home = nullptr;
    }

    // Secure identification stays on: the kernel makes its key.
    void SetUp() override {
        // A fatal failure in loading ends SetUp early and leaves travik null. That is why the
        // tests assert on it first and TearDown checks it before releasing.
        ASSERT_NO_FATAL_FAILURE(load_module(home().path()));
        void* out = nullptr;
        ASSERT_NO_FATAL_FAILURE(query_registered(IID_ITravik, &out));
        travik = static_cast<ITravik*>(out);
    }
    void TearDown() override {
        // The interface has to go before the module is shut down, or the object would still be
        // alive when can_unload_now is asked below.
        if (travik != nullptr) travik->Release();
        unload_module();
        // Every object of the module is gone.
        if (can_unload_now != nullptr) {
            EXPECT_EQ(can_unload_now(), S_OK);
        }
        // The module stays loaded until the process ends.
    }

    static const temp_folder& home() { return *_home; }

    ITravik* travik = nullptr;

private:
    static inline temp_folder* _home = nullptr;
};

TEST_F(module_host, a_host_advises_its_sink_and_parses_and_builds_links) {
    ASSERT_NE(travik, nullptr);
    recording_sink sink;
    EXPECT_EQ(travik->Advise(&sink), S_OK);
    EXPECT_EQ(travik->Advise(&sink), E_UNEXPECTED);

    emule_file_record record{};
    ASSERT_EQ(parse(travik, rhash_link, &record), S_OK);
    EXPECT_EQ(record.file_size, 17u);
    EXPECT_STREQ(record.file_name, "sample.txt");
    EXPECT_EQ(std::memcmp(record.file_hash, sample_hash, 16), 0);
    // The failed parse reuses the filled record, and MakeFileLink below then builds the expected
    // link from it. This works because a failed parse leaves the record as it was.
    EXPECT_EQ(parse(travik, "ed2k://|file|broken|/", &record), E_FAIL);

    answering_setter setter(S_OK);
    ASSERT_EQ(travik->MakeFileLink(record, &setter), S_OK);
    std::string expected = rhash_link;
    expected.erase(expected.find("h="), std::strlen("h=2qzjizff6kprekki6xir7uxquwdr7xmc|"));
    to_lower_ascii(setter.text);
    EXPECT_EQ(setter.text, expected);

    EXPECT_EQ(travik->Unadvise(&sink), S_OK);
    EXPECT_EQ(sink.references, 0u);
}

TEST_F(module_host, the_kernel_keeps_its_key_and_credits_beside_the_module) {
    ASSERT_NE(travik, nullptr);
    // Shutting down comes before the files are looked at, so the checks see what the kernel leaves
    // on disk after Uninit.
    io.call([this] { plugin->Uninit(); });
    plugin->Release();
    // Cleared because the reference was given up here; the teardown must not work with the
    // released pointer.
    plugin = nullptr;
    struct stat info {};
    ASSERT_EQ(::stat((home() / "cryptkey.dat").c_str(), &info), 0);
    // The mask keeps the permission bits alone. The key file must be readable and writable by its
    // owner and by nobody else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // An empty credit list: version 18, no records.
    EXPECT_EQ(read_whole_file(home() / "credits.met"), std::string("\x12\0\0\0\0", 5));
}

// A host's resource reporter that keeps the texts it is told.
class recording_reporter : public IResourceReporter {
public:
    std::vector<std::string> texts;
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IResourceReporter) {
            *out = static_cast<IResourceReporter*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are fixed because the reporter is a static object that is never deleted through
    // Release.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT reserved_3() override { return S_OK; }
    HRESULT reserved_4() override { return S_OK; }
    HRESULT reserved_5() override { return S_OK; }
    HRESULT reserved_6() override { return S_OK; }
    HRESULT reserved_7() override { return S_OK; }
    HRESULT ReportFile(std::uint64_t, std::uint32_t, const char*, std::uint32_t, const char*, std::uint32_t,
                       const char*) override {
        return S_OK;
    }
    HRESULT reserved_9() override { return S_OK; }
    HRESULT reserved_10() override { return S_OK; }
    HRESULT ReportText(std::uint32_t length, const char* text) override {
        texts.emplace_back(text, length);
        return S_OK;
    }
};

TEST_F(module_host, delete_download_files_reports_the_data_file_and_deletes_both_files) {
    ASSERT_NE(travik, nullptr);
    // Outlives the host's hold on it (released at the host's clear).
    static recording_reporter reporter;
    // The reporter is static and keeps its texts between runs of this test in one process, so it
    // has to start empty.
    reporter.texts.clear();
    host->offer_object(IID_IResourceReporter, &reporter);
    temp_folder work;
    const std::string save = work.path() + "save";
    const std::string cfg = work.path() + "cfg";
    ASSERT_EQ(::mkdir(save.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(cfg.c_str(), 0700), 0);
    const std::string link = "ed2k://|file|movie.avi|1000|0123456789ABCDEF0123456789ABCDEF|/";
    // The data file is named after the name argument plus a suffix, and the cfg file after the
    // link's hash. The name in the link and the one passed below are the same here.
    const std::string data_path = save + "/movie.avi.emule.qx";
    const std::string cfg_path = cfg + "/0123456789ABCDEF0123456789ABCDEF.cfg";
    for (const std::string& path : {data_path, cfg_path}) {
        // Creates empty files. The link speaks of 1000 bytes, but the deletion below succeeds all
        // the same, so it does not depend on the size on disk.
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    const auto remove = [&](const std::string& text, const char* save_folder, const char* name) {
        return travik->DeleteDownloadFiles(static_cast<std::uint32_t>(text.size()), text.c_str(),
                                           static_cast<std::uint32_t>(std::strlen(save_folder)), save_folder,
                                           static_cast<std::uint32_t>(cfg.size()), cfg.c_str(),
                                           static_cast<std::uint32_t>(std::strlen(name)), name);
    };
    // An empty name is a bad argument, while an unreadable link with good arguments gives S_FALSE.
    // S_FALSE still passes a SUCCEEDED check, so a host has to compare the value itself.
    EXPECT_EQ(remove(link, save.c_str(), ""), E_INVALIDARG);
    EXPECT_EQ(remove("ed2k://|file|broken|/", save.c_str(), "movie.avi"), S_FALSE);
    // Neither refused call may have told the reporter about a file.
    EXPECT_TRUE(reporter.texts.empty());

    EXPECT_EQ(remove(link, save.c_str(), "movie.avi"), S_OK);
    EXPECT_FALSE(std::filesystem::exists(data_path));
    EXPECT_FALSE(std::filesystem::exists(cfg_path));
    // Just the data file is reported; the cfg file disappears without a text of its own.
    EXPECT_EQ(reporter.texts, std::vector<std::string>{data_path});
    // Nothing left to delete: still 0, and the kernel's job runs again.
    EXPECT_EQ(remove(link, save.c_str(), "movie.avi"), S_OK);
    // The second call reports the path again although the file is already gone, so a report does
    // not prove that a file was there.
    EXPECT_EQ(reporter.texts.size(), 2u);
}

// 127.0.0.N as the server list keys it (network byte order).
constexpr std::uint32_t loopback(std::uint8_t n) { return 0x7F | (std::uint32_t{n} << 24); }

std::uint32_t add_link(ITravik* travik, const std::string& link, HRESULT expected) {
    std::uint32_t ip = 0;
    EXPECT_EQ(travik->AddServerByLink(static_cast<std::uint32_t>(link.size()), link.c_str(), &ip), expected) << link;
    return ip;
}

TEST_F(module_host, the_server_list_operations_edit_server_met_beside_the_module) {
    ASSERT_NE(travik, nullptr);
    std::uint32_t state = 9;
    std::uint32_t kad = 9;
    EXPECT_EQ(travik->GetNetworkState(&state, &kad, 0), S_OK);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(kad, 0u);
    EXPECT_EQ(travik->GetServerCount(nullptr), S_OK);
    std::uint32_t count = 99;
    EXPECT_EQ(travik->GetServerCount(&count), S_OK);
    EXPECT_EQ(count, 0u);

    // Arguments.
    std::uint32_t ip = 0;
    EXPECT_EQ(travik->AddServer("127.0.0.9", 0x10000, 0, nullptr, &ip), E_INVALIDARG);
    EXPECT_EQ(travik->AddServer(nullptr, 4661, 0, nullptr, &ip), E_INVALIDARG);
    EXPECT_EQ(travik->AddServer("127.0.0.9", 4661, 0, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(travik->AddServer("no-such-server.invalid", 4661, 0, nullptr, &ip), S_FALSE);
    EXPECT_EQ(travik->AddServerByLink(0, "x", &ip), E_INVALIDARG);
    EXPECT_EQ(travik->GetServers(nullptr, &count), E_INVALIDARG);
    EXPECT_EQ(travik->GetServer(loopback(9), nullptr), E_INVALIDARG);
    EXPECT_EQ(travik->GetServerLink(loopback(9), nullptr), E_INVALIDARG);
    answering_setter message(S_OK);
    EXPECT_EQ(travik->GetServerMessage(nullptr, &count), E_INVALIDARG);
    EXPECT_EQ(travik->GetServerMessage(&message, nullptr), E_INVALIDARG);
    // No server link, so no message.
    EXPECT_EQ(travik->GetServerMessage(&message, &count), S_FALSE);

    // Adding.
    ASSERT_EQ(travik->AddServer("127.0.0.9", 0x11235, 4, "nine and more", &ip), S_OK);
    EXPECT_EQ(ip, loopback(9));
    EXPECT_EQ(travik->AddServer("127.0.0.9", 4661, 0, nullptr, &ip), S_FALSE);
    ASSERT_EQ(travik->AddServer("LocalHost", 4242, 0, nullptr, &ip), S_OK);
    EXPECT_EQ(ip, loopback(1));
    EXPECT_EQ(add_link(travik, "ed2k://|server|127.0.0.8|4661|/", S_OK), loopback(8));
    add_link(travik, "ED2K://|SERVER|127.0.0.8|4661|/", S_FALSE);
    add_link(travik, "ed2k://|server|127.1|4661|/", S_FALSE);
    add_link(travik, "ed2k://|server|127.0.0.7|70000|/", S_FALSE);
    // The widest address text is cut to its 19 characters.
    ASSERT_EQ(travik->AddServer("255.255.255.254", 65535, 0, nullptr, &ip), S_OK);

    // The snapshot.
    count = 0;
    emule_server_record records[8] = {};
    EXPECT_EQ(travik->GetServers(records, &count), S_OK);
    EXPECT_EQ(count, 0u);
    count = 8;
    ASSERT_EQ(travik->GetServers(records, &count), S_OK);
    ASSERT_EQ(count, 4u);
    // Ascending by the stored word: 127.0.0.1, .8, .9, then 255.255.255.254.
    EXPECT_EQ(records[0].ip, loopback(1));
    EXPECT_STREQ(records[0].address, "127.0.0.1:4242");
    EXPECT_STREQ(records[1].name, "127.0.0.8");  // a link's server is named by its address
    EXPECT_STREQ(records[2].name, "nine");
    EXPECT_STREQ(records[2].address, "127.0.0.9:4661");  // the low 16 bits of 0x11235
    EXPECT_STREQ(records[3].address, "255.255.255.254:655");
    emule_server_record one{};
    ASSERT_EQ(travik->GetServer(loopback(8), &one), S_OK);
    EXPECT_STREQ(one.address, "127.0.0.8:4661");
    EXPECT_EQ(travik->GetServer(loopback(200), &one), S_FALSE);

    answering_setter link(S_OK);
    ASSERT_EQ(travik->GetServerLink(loopback(9), &link), S_OK);
    EXPECT_EQ(link.text, "ed2k://|server|127.0.0.9|4661|/");
    EXPECT_EQ(travik->GetServerLink(loopback(200), &link), S_FALSE);

    // Priority and removal are posted; the next snapshot shows them.
    EXPECT_EQ(travik->SetServerPriority(loopback(9), 1), S_OK);
    EXPECT_EQ(travik->SetServerPriority(loopback(8), 3), S_OK);
    EXPECT_EQ(travik->RemoveServer(loopback(1)), S_OK);
    ASSERT_EQ(travik->GetServer(loopback(9), &one), S_OK);
    EXPECT_EQ(one.priority, 1u);
    ASSERT_EQ(travik->GetServer(loopback(8), &one), S_OK);
    EXPECT_EQ(one.priority, 0u);
    EXPECT_EQ(travik->GetServer(loopback(1), &one), S_FALSE);
    EXPECT_EQ(travik->GetServerCount(&count), S_OK);
    EXPECT_EQ(count, 3u);

    // server.met beside the module: version, count, first record's address.
    std::ifstream in(home() / "server.met", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GE(bytes.size(), 9u);
    EXPECT_EQ(bytes.substr(0, 9), std::string("\x0E\x03\x00\x00\x00\x7F\x00\x00\x08", 9));
}

TEST_F(module_host, parse_server_link_hands_out_the_dotted_address_and_the_port) {
    ASSERT_NE(travik, nullptr);
    answering_setter address(S_OK);
    std::uint16_t port = 0;
    std::string link = "ed2k://|server|10.0.0.1|4661|/";
    ASSERT_EQ(travik->ParseServerLink(static_cast<std::uint32_t>(link.size()), link.c_str(), &address, &port), S_OK);
    EXPECT_EQ(address.text, "10.0.0.1");
    EXPECT_EQ(port, 4661);
    EXPECT_EQ(travik->ParseServerLink(static_cast<std::uint32_t>(link.size()), link.c_str(), nullptr, nullptr), S_OK);
    const std::string bad = "ed2k://|server|10.0.0.1|0|/";
    EXPECT_EQ(travik->ParseServerLink(static_cast<std::uint32_t>(bad.size()), bad.c_str(), &address, &port), S_FALSE);
    EXPECT_EQ(travik->ParseServerLink(0, link.c_str(), &address, &port), E_INVALIDARG);
    EXPECT_EQ(travik->ParseServerLink(4, nullptr, &address, &port), E_INVALIDARG);
    // 10240 characters parse (the pieces after the port are not read);
    // 10241 are refused before parsing.
    link += std::string(10240 - link.size(), 'x');
    EXPECT_EQ(travik->ParseServerLink(10240, link.c_str(), nullptr, &port), S_OK);
    link += "x";
    EXPECT_EQ(travik->ParseServerLink(10241, link.c_str(), nullptr, &port), E_INVALIDARG);
}

}  // namespace

namespace {

class fixed_link_state : public emule_server_link_state {
public:
    std::uint32_t state = connected;
    std::uint32_t connection_state() const override { return state; }
    std::uint32_t attached_server() const override { return 0; }
    std::uint32_t client_id() const override { return 0; }
    connect_info* messages() override { return nullptr; }
};

}  // namespace

TEST_F(host_api, get_network_state_reads_the_installed_link_state_and_makes_no_server_link) {
    std::uint32_t server = 7;
    std::uint32_t kad = 7;
    EXPECT_EQ(travik->GetNetworkState(&server, &kad, 0), 0);
    EXPECT_EQ(server, emule_server_link_state::disconnected);
    EXPECT_EQ(kad, 0u);
    EXPECT_EQ(emule_server::existing(), nullptr);
    fixed_link_state state;
    set_server_link_state(&state);
    for (std::uint32_t value : {emule_server_link_state::connecting, emule_server_link_state::connected}) {
        state.state = value;
        EXPECT_EQ(travik->GetNetworkState(&server, nullptr, 0), 0);
        EXPECT_EQ(server, value);
    }
    EXPECT_EQ(travik->GetNetworkState(nullptr, nullptr, 0), 0);
    set_server_link_state(nullptr);
    EXPECT_EQ(emule_server::existing(), nullptr);
}
