// Stand-ins for what surrounds a download pipe: its peer (the requests it
// would send, the notices it would raise), the peer's IResource, and a
// download logic behind the four dispatcher faces that answers from a set
// of received bytes. Shared by the pipe tests and the dispatch benchmark;
// free of any test framework.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kp_common/com_utility/string_setter.h"
#include "platform/host_api/range_dispatcher.h"
#include "platform/host_api/resource.h"
#include "platform/host_api/string_setter.h"
#include "task/dispatcher_faces.h"
#include "task/dispatcher_objects.h"
#include "task/emule_download_pipe.h"
#include "tests/unit/platform/com/counted_com_object.h"

namespace pipe_test {

using request = std::array<range, 3>;

// Calls from the pipe are logged or counted, and no reply follows by itself. connect, for one,
// leaves connected as it was, so the test decides when the link is up.
class fake_peer final : public download_pipe_peer {
public:
    bool has_task() override { return task; }
    // Without a task the size reads 0, while the file_size field keeps its value for when task is
    // set again.
    std::uint64_t get_file_size() override { return task ? file_size : 0; }
    std::uint64_t get_window_offset() override { return window_offset; }
    std::uint32_t get_client_id() override { return client_id; }
    std::uint32_t get_source_type() override { return source_type; }
    void set_state(std::uint32_t value) override { state = value; }
    void connect() override { ++connects; }
    bool is_connected() override { return connected; }
    void send_request_parts(const range& first, const range& second, const range& third) override {
        // The three ranges of one request stay together, so a test can check how the pipe groups
        // them as well as what it asks for.
        requests.push_back({first, second, third});
    }
    void send_cancel_transfer() override { ++cancels; }
    bool is_waiting_for_upload() override { return waiting; }
    // Handed out without AddRef: the pointer is borrowed, and the resource must outlive its use by
    // the pipe.
    IResource* get_resource_object() override { return resource; }
    void add_downloaded_bytes(std::uint32_t length) override { downloaded += length; }
    void raise_ranges_notice(std::uint64_t start, std::uint32_t length) override {
        // Recorded first, so the handler already finds its own notice in the list. The handler
        // runs inside the pipe's call.
        notices.push_back(range(start, length));
        // Calling an empty std::function throws, so the handler is tested first and tests may
        // leave it unset.
        if (on_notice) on_notice(start, length);
    }

    bool task = true;
    std::uint64_t file_size = 3 * 9728000ull;
    std::uint64_t window_offset = 0;
    std::uint32_t client_id = 0x0100007F;
    std::uint32_t source_type = 0;
    std::uint32_t state = 0;
    bool connected = false;
    bool waiting = false;
    IResource* resource = nullptr;
    int connects = 0;
    int cancels = 0;
    std::uint64_t downloaded = 0;
    std::vector<request> requests;
    std::vector<range> notices;
    // The logic's answer to a notice (it treats the range as received).
    std::function<void(std::uint64_t, std::uint32_t)> on_notice;
};

// The IResource of one peer: it hands out its pipe once, as a peer record
// does, and knows its url. Owned by the test; a count falling to 0 is a
// fault the tests look for, not a deletion.
class fake_resource final : public counted_com_object<IResource, IID_IResource> {
public:
    explicit fake_resource(std::string resource_url) : url(std::move(resource_url)) {}

    HRESULT GetDataPipe(IDataPipe** out) override {
        *out = nullptr;
        // Having no pipe, or having given it already, is still S_OK with a null pointer. Callers
        // must test the pointer and not the result code.
        if (pipe == nullptr || pipe_given) return S_OK;
        pipe_given = true;
        *out = pipe->query_data_pipe();
        return S_OK;
    }
    // pipe_given stays set, so closing does not make the pipe available again; a test that wants
    // that clears the flag.
    HRESULT CloseDataPipe(IDataPipe*) override { return S_OK; }
    HRESULT QueryValue5(std::uint32_t* v) override { return *v = 1, S_OK; }
    HRESULT QueryValue6(std::uint32_t* v) override { return *v = 400, S_OK; }
    HRESULT GetKind(std::uint32_t* v) override { return *v = 0, S_OK; }
    HRESULT GetAddressText(IStringSetter*) override { return S_OK; }
    HRESULT GetUrl(IStringSetter* setter) override {
        // Passed with its size, so the setter need not look for a terminator.
        setter->assign(static_cast<std::uint32_t>(url.size()), url.data());
        return S_OK;
    }
    // S_FALSE is a success code, so SUCCEEDED is true for it. A caller that wants the yes or no
    // has to compare with S_OK; IsMarked answers in the same way.
    HRESULT QueryFlag10() override { return S_FALSE; }
    HRESULT QueryFlag11() override { return S_FALSE; }
    HRESULT QueryValue12(std::int32_t* v) override { return *v = -1, S_OK; }
    HRESULT QueryValue13(std::int32_t* v) override { return *v = -1, S_OK; }
    HRESULT GetTimeout(std::uint32_t* v) override { return *v = resource_timeout_idle_ms, S_OK; }
    HRESULT QueryValue15(std::int32_t* v) override { return *v = -1, S_OK; }
    HRESULT Mark() override { return marked = true, S_OK; }
    HRESULT IsMarked() override { return marked ? S_OK : S_FALSE; }
    HRESULT QueryFlag18() override { return S_FALSE; }
    HRESULT NextSequence(std::uint32_t* v) override { return *v = 0, S_OK; }
    HRESULT QueryValues20(std::uint64_t* a, std::uint64_t* b) override {
        *a = *b = 0;
        return S_OK;
    }

    std::string url;
    // Set by the test and not owned: nothing in this class releases it.
    emule_download_pipe* pipe = nullptr;
    bool pipe_given = false;
    bool marked = false;
};

// A download logic reduced to its dispatcher faces: needed is the file
// less what was received, and corrupt ranges are blamed on the urls the
// test names.
class fake_logic final : public error_correct_interface,
                         public priority_ranges_getter,
                         public uncomplete_ranges_getter,
                         public task_info_for_dispatcher {
public:
    explicit fake_logic(std::uint64_t size) : file_size(size) {}
    ~fake_logic() override {
        // The four pointers have different types, and a braced list needs one, hence the casts to
        // the shared base.
        for (auto* object :
             {static_cast<CUnknownSingleThread*>(_error_correct_ptr), static_cast<CUnknownSingleThread*>(_priority_ptr),
              static_cast<CUnknownSingleThread*>(_undownload_ptr),
              static_cast<CUnknownSingleThread*>(_task_info_ptr)}) {
            // Gives up the logic's own reference. An object that a dispatcher still holds lives
            // on, so forget() must come first in that case to cut it off from this logic. Pointers
            // are null for objects that were never asked for.
            if (object != nullptr) object->release();
        }
    }
    // A copy would hold the same four pointers and release them a second time.
    fake_logic(const fake_logic&) = delete;
    fake_logic& operator=(const fake_logic&) = delete;

    // error_correct_interface
    void get_corrupt_ranges(std::vector<range>& out) override {
        // Each answer that comes from the logic raises this count, so a test can show that after
        // forget() the objects no longer reach it.
        ++calls;
        out = corrupt;
    }
    bool is_resource_clear(const range& r, IDispatchedResource* handle) override {
        ++calls;
        IResource* resource = nullptr;
        // With no resource there is no url to look up, and the range counts as clear.
        if (FAILED(handle->GetResource(&resource)) || resource == nullptr) return true;
        std::string url;
        {
            CStringSetter setter(&url);
            resource->GetUrl(&setter);
        }
        // GetResource returned a counted reference, which ends here; the url was copied out
        // before.
        resource->Release();
        const auto it = blamed.find(url);
        if (it == blamed.end()) return true;
        for (const range& b : it->second) {
            // The range must match exactly. With range(0, 100) blamed, a question about range(0,
            // 50) still gets true.
            if (b == r) return false;
        }
        return true;
    }
    void get_part_resources(const range& part, dispatcher_part_resources& out) override {
        ++calls;
        out.clear();
        for (const auto& [url, ranges] : delivered) {
            range_queue in_part;
            // Cuts the delivered ranges down to the part: 0 to 200 delivered against a part of 100
            // to 300 leaves 100 to 200. Urls with nothing inside the part are left out.
            ranges.intersect_to(part, in_part);
            if (!in_part.empty()) out.emplace_back(in_part, url);
        }
    }
    IErrorCorrect* get_error_correct_object() override {
        // Made on first request and then reused, so every caller gets the same object. The AddRef
        // is for the caller, who must release it; the logic keeps its own reference until the
        // destructor. The other three object getters work alike.
        if (_error_correct_ptr == nullptr) _error_correct_ptr = new CErrorCorrect(this);
        _error_correct_ptr->AddRef();
        return _error_correct_ptr;
    }

    // priority_ranges_getter
    void get_priority_ranges(range_queue& out) override {
        ++calls;
        out = priority;
    }
    IPriorityRangesGetter* get_priority_ranges_object() override {
        if (_priority_ptr == nullptr) _priority_ptr = new CPriorityRangesGetter(this);
        _priority_ptr->AddRef();
        return _priority_ptr;
    }

    // uncomplete_ranges_getter
    void get_needed_ranges(range_queue& out, std::uint64_t& size) override {
        ++calls;
        // Starts from the whole file and takes away what came in: a size of 300 with 0 to 100
        // received leaves 100 to 300. The size returned is that of the full file, not of the
        // remainder.
        out = range_queue(range(0, file_size));
        out.subtract(received);
        size = file_size;
    }
    IUndownloadRangesGetter* get_undownload_ranges_object() override {
        if (_undownload_ptr == nullptr) _undownload_ptr = new CUndownloadRangesGetter(this);
        _undownload_ptr->AddRef();
        return _undownload_ptr;
    }

    // task_info_for_dispatcher
    void get_link(std::string& out) override {
        ++calls;
        out = link;
    }
    bool get_cid(std::string& out) override {
        ++calls;
        // An unset cid is reported by false, with out left as the caller had it.
        if (cid.empty()) return false;
        out = cid;
        return true;
    }
    void get_file_path(std::string& out) override {
        ++calls;
        out = path;
    }
    ITaskInfoForDispatcher* get_task_info_object() override {
        if (_task_info_ptr == nullptr) _task_info_ptr = new CTaskInfoForDispatcher(this);
        _task_info_ptr->AddRef();
        return _task_info_ptr;
    }

    // Registers the task with `service`: the dispatcher, referenced.
    IRangeDispatcher* register_with(IRangeDispatcherService* service) {
        IErrorCorrect* a = get_error_correct_object();
        IPriorityRangesGetter* b = get_priority_ranges_object();
        IUndownloadRangesGetter* c = get_undownload_ranges_object();
        ITaskInfoForDispatcher* d = get_task_info_object();
        IRangeDispatcher* dispatcher = nullptr;
        // The references taken above are dropped right after this call, so a service that goes on
        // using the objects must hold its own. The dispatcher stays null if the call does not set
        // it.
        service->RegisterTask(a, b, c, d, &dispatcher);
        a->Release();
        b->Release();
        c->Release();
        d->Release();
        return dispatcher;
    }
    // The logic goes: its objects answer without it from now on.
    void forget() {
        // Objects not made yet are skipped. References are kept here, so the destructor still has
        // its release to do.
        if (_error_correct_ptr != nullptr) _error_correct_ptr->forget_logic();
        if (_priority_ptr != nullptr) _priority_ptr->forget_logic();
        if (_undownload_ptr != nullptr) _undownload_ptr->forget_logic();
        if (_task_info_ptr != nullptr) _task_info_ptr->forget_logic();
    }

    // These four accessors add no reference, so the result must not be released. They return null
    // until the matching object getter has run.
    CErrorCorrect* error_correct() const { return _error_correct_ptr; }
    CPriorityRangesGetter* priority_object() const { return _priority_ptr; }
    CUndownloadRangesGetter* undownload_object() const { return _undownload_ptr; }
    CTaskInfoForDispatcher* task_info_object() const { return _task_info_ptr; }

    std::uint64_t file_size;
    // Filled by the test, for instance from a peer's on_notice. It is separate from delivered,
    // which records who sent what and does not affect the needed ranges.
    range_queue received;
    range_queue priority;
    std::vector<range> corrupt;
    // Keyed by the url that the resource's GetUrl gives, so a test must use the same string for
    // both.
    std::map<std::string, std::vector<range>> blamed;
    std::map<std::string, range_queue> delivered;
    std::string link = "ed2k://|file|a.bin|1|00000000000000000000000000000000|/";
    std::string cid;
    std::string path = "/downloads/a.bin";
    int calls = 0;

private:
    CErrorCorrect* _error_correct_ptr = nullptr;
    CPriorityRangesGetter* _priority_ptr = nullptr;
    CUndownloadRangesGetter* _undownload_ptr = nullptr;
    CTaskInfoForDispatcher* _task_info_ptr = nullptr;
};

}  // namespace pipe_test
