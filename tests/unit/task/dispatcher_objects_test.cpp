/*
 * Checks the four COM objects through which a task's logic answers the range dispatcher: error
 * correction, priority ranges, undownloaded ranges and task info. The fixture takes one reference
 * to each from a fake logic, whose fields supply the answers and whose call counter shows when it
 * is asked. Results come back through setter objects that write into local variables. The tests
 * cover interface lookup, the passing on of data, and the state after forget(), when the objects
 * still exist but have no logic to ask.
 */
#include "task/dispatcher_objects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com_class/data_objects.h"
#include "kp_common/com_utility/string_setter.h"
#include "platform/host_api/range_dispatcher.h"
#include "tests/unit/platform/com/unowned_com_object.h"
#include "tests/unit/task/download_pipe_support.h"

namespace {

using pipe_test::fake_logic;
using pipe_test::fake_resource;

// The dispatcher's handle of one resource.
class fake_handle final : public unowned_com_object<IDispatchedResource_reserved_stubs> {
public:
    // Takes no reference of its own, so the resource must outlive the handle; the tests declare
    // the resource first.
    explicit fake_handle(IResource* resource) : _resource(resource) {}
    HRESULT GetResource(IResource** out) override {
        *out = _resource;
        // By COM rules a returned interface carries a reference that the caller releases. The refs
        // check in the ranges test depends on this.
        _resource->AddRef();
        return S_OK;
    }

private:
    IResource* _resource;
};

class part_recorder final : public unowned_com_object<IPartResourcesSetter> {
public:
    HRESULT SetResourceRanges(std::uint32_t url_length, const char* url, std::uint32_t count,
                              const range_record* first) override {
        range_queue ranges;
        array_to_ranges(count, first, ranges);
        // The url is copied by its given length, so it needs no terminating zero, and entries keep
        // the order of the calls.
        entries.emplace_back(std::string(url, url_length), ranges);
        return S_OK;
    }
    std::vector<std::pair<std::string, range_queue>> entries;
};

class DispatcherObjectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each getter hands over a reference, which TearDown gives back. TearDown runs before the
        // members are destroyed, so the logic is still alive at that point.
        error_correct = logic.get_error_correct_object();
        priority = logic.get_priority_ranges_object();
        undownload = logic.get_undownload_ranges_object();
        task_info = logic.get_task_info_object();
    }
    void TearDown() override {
        error_correct->Release();
        priority->Release();
        undownload->Release();
        task_info->Release();
    }

    fake_logic logic{1000000};
    IErrorCorrect* error_correct = nullptr;
    IPriorityRangesGetter* priority = nullptr;
    IUndownloadRangesGetter* undownload = nullptr;
    ITaskInfoForDispatcher* task_info = nullptr;
};

TEST_F(DispatcherObjectsTest, EachAnswersItsOwnInterfaceAndTheHelpersFindIt) {
    IUnknown* objects[] = {error_correct, priority, undownload, task_info};
    const IID* ids[] = {&IID_IErrorCorrect, &IID_IPriorityRangesGetter, &IID_IUndownloadRangesGetter,
                        &IID_ITaskInfoForDispatcher};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            // Starts as a non-null value, so the null check below proves that a refused query
            // clears the pointer.
            void* out = &out;
            const HRESULT result = objects[i]->QueryInterface(*ids[j], &out);
            if (i == j) {
                EXPECT_EQ(result, S_OK);
                EXPECT_EQ(out, objects[i]);
                // A successful query added a reference; without this release the count at the end
                // of the test would be too high.
                objects[i]->Release();
            } else {
                EXPECT_EQ(result, E_NOINTERFACE);
                EXPECT_EQ(out, nullptr);
            }
        }
    }
    IErrorCorrect* a = query_error_correct(error_correct);
    IPriorityRangesGetter* b = query_priority_ranges_getter(priority);
    IUndownloadRangesGetter* c = query_undownload_ranges_getter(undownload);
    ITaskInfoForDispatcher* d = query_task_info_for_dispatcher(task_info);
    EXPECT_EQ(a, error_correct);
    EXPECT_EQ(b, priority);
    EXPECT_EQ(c, undownload);
    EXPECT_EQ(d, task_info);
    a->Release();
    b->Release();
    c->Release();
    d->Release();
    // A wrong object and a null one both give null, so there is nothing to release.
    EXPECT_EQ(query_error_correct(priority), nullptr);
    EXPECT_EQ(query_task_info_for_dispatcher(nullptr), nullptr);
    // The references from the loop and from the helper are all returned by now. The fixture's own
    // is one of the two that remain.
    EXPECT_EQ(logic.error_correct()->ref_count(), 2u);
}

TEST_F(DispatcherObjectsTest, RangesAndTextsReachTheHostAsTheLogicGivesThem) {
    logic.received = range_queue(range(0, 400000));
    logic.priority = range_queue(range(500000, 1000));
    logic.corrupt = {range(184320, 184320), range(0, 1000)};

    range_queue got;
    CRangesSetter setter(&got);
    // The size pointer is optional; null must not make the call fail.
    EXPECT_EQ(undownload->GetUndownloadRanges(&setter, nullptr), S_OK);
    std::uint64_t size = 0;
    EXPECT_EQ(undownload->GetUndownloadRanges(&setter, &size), S_OK);
    // The file has 1000000 bytes and the first 400000 are received, which leaves 600000 from
    // offset 400000.
    EXPECT_EQ(got, range_queue(range(400000, 600000)));
    EXPECT_EQ(size, 1000000u);
    EXPECT_EQ(priority->GetPriorityRanges(&setter), S_OK);
    // The setter replaces what got held: the undownloaded range from the call before is gone.
    EXPECT_EQ(got, range_queue(range(500000, 1000)));

    // Corrupt ranges go out as an array: sorted and merged.
    EXPECT_EQ(error_correct->GetCorruptRanges(&setter), S_OK);
    EXPECT_EQ(got, range_queue(std::vector<range>{range(0, 1000), range(184320, 184320)}));
    // Without a setter the ranges are computed and nothing else is called.
    const int calls = logic.calls;
    EXPECT_EQ(error_correct->GetCorruptRanges(nullptr), S_OK);
    EXPECT_EQ(logic.calls, calls + 1);

    fake_resource guilty("emule://10.0.0.1:4662");
    fake_resource other("emule://10.0.0.2:4662");
    fake_handle guilty_handle(&guilty);
    fake_handle other_handle(&other);
    logic.blamed[guilty.url] = {range(184320, 184320)};
    // Neither 0 nor 1, so each answer must really be written. Only the blamed resource with the
    // blamed range gives 0; another resource, or the range 0 to 1000 of the same one, gives 1.
    std::uint32_t clear = 7;
    EXPECT_EQ(error_correct->IsResourceClear(184320, 184320, &guilty_handle, &clear), S_OK);
    EXPECT_EQ(clear, 0u);
    EXPECT_EQ(error_correct->IsResourceClear(184320, 184320, &other_handle, &clear), S_OK);
    EXPECT_EQ(clear, 1u);
    EXPECT_EQ(error_correct->IsResourceClear(0, 1000, &guilty_handle, &clear), S_OK);
    EXPECT_EQ(clear, 1u);
    EXPECT_EQ(guilty.refs, 1u) << "the url is read and the resource let go";

    logic.delivered[guilty.url] = range_queue(range(0, 100000));
    logic.delivered[other.url] = range_queue(range(100000, 900000));
    part_recorder parts;
    // Asks for bytes 50000 to 150000. The first resource delivered up to 100000, so its share is
    // 50000 bytes from 50000; the second delivered from there on and gets the other 50000. Each
    // share is cut to the range asked for.
    EXPECT_EQ(error_correct->GetPartResources(50000, 100000, &parts), S_OK);
    ASSERT_EQ(parts.entries.size(), 2u);
    EXPECT_EQ(parts.entries[0].first, guilty.url);
    EXPECT_EQ(parts.entries[0].second, range_queue(range(50000, 50000)));
    EXPECT_EQ(parts.entries[1].first, other.url);
    EXPECT_EQ(parts.entries[1].second, range_queue(range(100000, 50000)));

    std::uint32_t type = 0;
    EXPECT_EQ(task_info->GetTaskType(&type), S_OK);
    EXPECT_EQ(type, 2u);
    std::string text;
    CStringSetter text_setter(&text);
    EXPECT_EQ(task_info->GetLink(&text_setter), S_OK);
    EXPECT_EQ(text, logic.link);
    EXPECT_EQ(task_info->GetFilePath(&text_setter), S_OK);
    EXPECT_EQ(text, "/downloads/a.bin");
    // No content id, and never an extra text: 1, the setter untouched.
    text = "untouched";
    // S_FALSE also passes SUCCEEDED, so a caller must compare with S_OK to know that a text was
    // set.
    EXPECT_EQ(task_info->GetContentId(&text_setter), S_FALSE);
    EXPECT_EQ(task_info->GetExtraText(&text_setter), S_FALSE);
    EXPECT_EQ(text, "untouched");
    logic.cid = "0123456789abcdef0123";
    EXPECT_EQ(task_info->GetContentId(&text_setter), S_OK);
    EXPECT_EQ(text, logic.cid);
    EXPECT_EQ(task_info->SetValue(5), S_OK);
    // Preset to another value to show that the call writes the 0.
    std::uint32_t nine = 9;
    EXPECT_EQ(task_info->QueryValue9(&nine), S_OK);
    EXPECT_EQ(nine, 0u);
}

TEST_F(DispatcherObjectsTest, OnceTheLogicIsGoneEverySlotFailsAndCallsNothing) {
    // The fixture's references keep the objects alive past this point, so late calls still reach
    // valid objects and get E_FAIL.
    logic.forget();
    // Read after forget(), so that only calls made by the objects below could change it.
    const int calls = logic.calls;

    // This and the values below are markers: a failing call must leave its outputs as they were.
    range_queue got(range(1, 1));
    CRangesSetter setter(&got);
    std::uint64_t size = 77;
    std::uint32_t value = 77;
    std::string text = "untouched";
    CStringSetter text_setter(&text);
    fake_resource resource("emule://10.0.0.1:4662");
    fake_handle handle(&resource);
    part_recorder parts;

    EXPECT_EQ(error_correct->GetCorruptRanges(&setter), E_FAIL);
    EXPECT_EQ(error_correct->IsResourceClear(0, 10, &handle, &value), E_FAIL);
    EXPECT_EQ(error_correct->GetPartResources(0, 10, &parts), E_FAIL);
    EXPECT_EQ(priority->GetPriorityRanges(&setter), E_FAIL);
    EXPECT_EQ(undownload->GetUndownloadRanges(&setter, &size), E_FAIL);
    EXPECT_EQ(task_info->GetTaskType(&value), E_FAIL);
    EXPECT_EQ(task_info->GetLink(&text_setter), E_FAIL);
    EXPECT_EQ(task_info->GetContentId(&text_setter), E_FAIL);
    EXPECT_EQ(task_info->GetExtraText(&text_setter), E_FAIL);
    EXPECT_EQ(task_info->GetFilePath(&text_setter), E_FAIL);
    EXPECT_EQ(task_info->SetValue(1), E_FAIL);

    EXPECT_EQ(logic.calls, calls);
    EXPECT_EQ(got, range_queue(range(1, 1)));
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(parts.entries.empty());
    // The failed IsResourceClear must not keep a reference to the resource.
    EXPECT_EQ(resource.refs, 1u);
}

}  // namespace
