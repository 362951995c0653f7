#include "host/services/range_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/services/asyn_io_service.h"
#include "platform/host_api/data_objects.h"
#include "platform/host_api/dispatcher_objects.h"
#include "platform/host_api/resource.h"
#include "platform/host_api/string_setter.h"
#include "platform/win32/clock.h"

namespace {

using kp_host_dispatch::dispatch_geometry;
using kp_host_dispatch::range_assigner;
using kp_host_io::range_list;

constexpr std::uint64_t part = range_dispatcher_piece_size;            // 9728000
constexpr std::uint64_t unit = kp_host_dispatch::range_dispatch_unit;  // 184320

std::string text(const range_list& list) {
    std::string out;
    for (const auto& r : list.records()) {
        out += "[" + std::to_string(r.start) + "," + std::to_string(r.start + r.length) + ")";
    }
    return out.empty() ? "{}" : out;
}

// ---------------------------------------------------------------------------
// The assignment rules

struct assignment_case {
    const char* name;
    std::uint64_t file_size;
    range_list needed;
    range_list reserved;  // held by other pipes
    range_list priority;
    range_list has;
    range_list barred;
    range_list expected;
    bool has_needed;
};

TEST(RangeAssigner, ChoosesOneUnitByTheRules) {
    const assignment_case cases[] = {
        {"the first unit of a fresh file", 3 * part, {{0, 3 * part}}, {}, {}, {{0, 3 * part}}, {}, {{0, unit}}, true},
        {"the short last unit of a part (9728000 = 52 units + 143360)",
         3 * part,
         {{part - 143360, 2 * part}},
         {},
         {},
         {{0, 3 * part}},
         {},
         {{52 * unit, 143360}},
         true},
        {"the short last unit of the file",
         1000000,
         {{0, 1000000}},
         {{0, 5 * unit}},
         {},
         {{0, 1000000}},
         {},
         {{5 * unit, 1000000 - 5 * unit}},
         true},
        {"a started part before a lower part nobody started",
         3 * part,
         {{0, part}, {2 * part + 1000000, part - 1000000}},
         {},
         {},
         {{0, 3 * part}},
         {},
         {{2 * part + 1000000, 6 * unit - 1000000}},
         true},
        {"a part started by another pipe's assignment",
         3 * part,
         {{0, 3 * part}},
         {{part, unit}},
         {},
         {{0, 3 * part}},
         {},
         {{part + unit, unit}},
         true},
        {"of two started parts, the one with fewer bytes left",
         3 * part,
         {{3000000, part - 3000000}, {2 * part - 300000, part + 300000}},
         {},
         {},
         {{0, 3 * part}},
         {},
         {{2 * part - 300000, 300000 - 143360}},
         true},
        {"only what the peer has", 3 * part, {{0, 3 * part}}, {}, {}, {{part, part}}, {}, {{part, unit}}, true},
        {"only needed bytes, even when they are scattered",
         3 * part,
         {{100, 100}, {1000, 1000}},
         {},
         {},
         {{0, 3 * part}},
         {},
         {{100, 100}, {1000, 1000}},
         true},
        {"never the bytes the pipe is barred from",
         3 * part,
         {{0, 3 * part}},
         {},
         {},
         {{0, 3 * part}},
         {{0, unit}},
         {{unit, unit}},
         true},
        {"priority bytes first, and only those",
         3 * part,
         {{0, 3 * part}},
         {},
         {{5000000, 100000}},
         {{0, 3 * part}},
         {},
         {{5000000, 100000}},
         true},
        {"priority the peer lacks does not hold the pipe back",
         3 * part,
         {{0, 3 * part}},
         {},
         {{5000000, 100000}},
         {{part, part}},
         {},
         {{part, unit}},
         true},
        {"what the peer has is held by others",
         3 * part,
         {{0, 3 * part}},
         {{part, part}},
         {},
         {{part, part}},
         {},
         {},
         true},
        {"the peer has nothing needed", 3 * part, {{0, part}}, {}, {}, {{part, part}}, {}, {}, false},
        {"the peer has only what it is barred from",
         3 * part,
         {{0, 3 * part}},
         {},
         {},
         {{0, unit}},
         {{0, unit}},
         {},
         false},
        {"nothing past the file size", 1000, {{0, 5000}}, {}, {}, {{0, 5000}}, {}, {{0, 1000}}, true},
    };
    for (const auto& c : cases) {
        range_assigner plan(dispatch_geometry{c.file_size}, c.needed, c.priority);
        plan.reserve(c.reserved);
        const range_list got = plan.take_unit(c.has, c.barred);
        EXPECT_EQ(text(got), text(c.expected)) << c.name;
        EXPECT_EQ(plan.has_needed(c.has, c.barred), c.has_needed) << c.name;
        // What was taken is taken: the same pipe asking again gets other bytes.
        if (!got.empty()) {
            EXPECT_TRUE(plan.take_unit(c.has, c.barred).intersection(got).empty()) << c.name;
        }
    }
}

// Random pipes on a small grid (parts of 1000 bytes, units of 184, a file of
// 2500 bytes) take units until none is left, checked byte by byte.
TEST(RangeAssigner, UnitsAreDisjointNeededHeldAndPreferStartedParts) {
    constexpr std::uint64_t size = 2500;
    constexpr std::uint64_t part_size = 1000;
    constexpr std::uint64_t unit_size = 184;
    using bits = std::bitset<size>;
    auto to_bits = [](const range_list& list) {
        bits b;
        for (const auto& r : list.records()) {
            for (std::uint64_t i = r.start; i < r.start + r.length && i < size; ++i) b.set(i);
        }
        return b;
    };
    auto random_ranges = [](std::mt19937& g, int n, std::uint64_t max_length) {
        range_list list;
        for (int i = 0; i < n; ++i) list.add(g() % size, 1 + g() % max_length);
        return list;
    };
    std::mt19937 generator(4);
    for (int round = 0; round < 200; ++round) {
        const range_list needed = random_ranges(generator, 4, 900);
        const range_list reserved = random_ranges(generator, 2, 150);
        constexpr int pipes = 6;
        std::vector<range_list> has(pipes);
        std::vector<range_list> barred(pipes);
        for (int p = 0; p < pipes; ++p) {
            for (std::uint64_t i = 0; i * part_size < size; ++i) {
                if (generator() % 3 != 0) has[p].add(i * part_size, part_size);
            }
            if (generator() % 2 == 0) barred[p] = random_ranges(generator, 1, 300);
        }
        range_assigner plan(dispatch_geometry{size, part_size, unit_size}, needed, {});
        plan.reserve(reserved);

        const bits need = to_bits(needed);
        bits taken = to_bits(reserved) & need;
        bits touched = to_bits(reserved);  // bytes that start their part
        auto part_started = [&](std::uint64_t index) {
            for (std::uint64_t i = index * part_size; i < std::min(size, (index + 1) * part_size); ++i) {
                if (!need[i] || touched[i]) return true;
            }
            return false;
        };
        auto free_in_part = [&](std::uint64_t index) {
            std::uint64_t n = 0;
            for (std::uint64_t i = index * part_size; i < std::min(size, (index + 1) * part_size); ++i) {
                if (need[i] && !taken[i]) ++n;
            }
            return n;
        };
        for (int turn = 0; turn < 200; ++turn) {
            const int p = static_cast<int>(generator() % pipes);
            const bits usable = need & ~taken & to_bits(has[p]) & ~to_bits(barred[p]);
            const range_list got = plan.take_unit(has[p], barred[p]);
            const bits g = to_bits(got);
            ASSERT_EQ(g.none(), usable.none()) << "round " << round;
            if (g.none()) continue;
            // Only usable bytes, all of one cell, and all of the cell's usable bytes.
            ASSERT_TRUE((g & ~usable).none()) << "round " << round;
            const std::uint64_t first = got.records().front().start;
            const std::uint64_t index = first / part_size;
            const std::uint64_t cell_start = index * part_size + (first % part_size) / unit_size * unit_size;
            const std::uint64_t cell_end = std::min({cell_start + unit_size, (index + 1) * part_size, size});
            bits cell;
            for (std::uint64_t i = cell_start; i < cell_end; ++i) cell.set(i);
            ASSERT_EQ(g, usable & cell) << "round " << round;
            // No started part the pipe could serve is passed over, and of the
            // started parts it could serve, none has fewer free bytes.
            const bool chosen_started = part_started(index);
            for (std::uint64_t other = 0; other * part_size < size; ++other) {
                bits in_other;
                for (std::uint64_t i = other * part_size; i < std::min(size, (other + 1) * part_size); ++i) {
                    in_other.set(i);
                }
                if ((usable & in_other).none() || !part_started(other)) continue;
                ASSERT_TRUE(chosen_started) << "round " << round;
                ASSERT_LE(free_in_part(index), free_in_part(other)) << "round " << round;
            }
            // Without a started part to serve, the lowest free byte.
            if (!chosen_started) {
                std::uint64_t lowest = 0;
                while (!usable[lowest]) ++lowest;
                ASSERT_EQ(first, lowest) << "round " << round;
            }
            taken |= g;
            touched |= g;
        }
        // Nothing any pipe could fetch is left.
        for (int p = 0; p < pipes; ++p) {
            EXPECT_TRUE((need & ~taken & to_bits(has[p]) & ~to_bits(barred[p])).none()) << "round " << round;
        }
    }
}

// ---------------------------------------------------------------------------
// Fakes of the kernel's objects

// Calls the dispatcher makes into a fake while the test stands for the
// kernel inside a call on the dispatcher. AddRef, Release, and Unadvise by
// RemovePipe, RemoveResource and UnregisterTask are the calls allowed there.
int kernel_depth = 0;
std::vector<std::string> violations;

struct kernel_scope {
    kernel_scope() { ++kernel_depth; }
    ~kernel_scope() { --kernel_depth; }
    kernel_scope(const kernel_scope&) = delete;
    kernel_scope& operator=(const kernel_scope&) = delete;
};

void called(const char* what, int& counter) {
    ++counter;
    if (kernel_depth > 0) violations.push_back(what);
}

template <typename Interface>
class fake : public Interface {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        ++calls;
        if (iid == IID_IUnknown) {
            AddRef();
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // The test owns the fakes: a count that falls to 0 is a fault to see.
    ULONG Release() override { return --refs; }

    ULONG refs = 1;
    // Every call other than AddRef and Release.
    int calls = 0;
};

class fake_pipe;

class fake_resource final : public fake<IResource> {
public:
    explicit fake_resource(std::string url_text) : url(std::move(url_text)) {}

    HRESULT GetDataPipe(IDataPipe** out) override;
    HRESULT CloseDataPipe(IDataPipe*) override { return called("CloseDataPipe", calls), S_OK; }
    HRESULT QueryValue5(std::uint32_t* v) override { return called("QueryValue5", calls), *v = 1, S_OK; }
    HRESULT QueryValue6(std::uint32_t* v) override { return called("QueryValue6", calls), *v = 400, S_OK; }
    HRESULT GetKind(std::uint32_t* v) override { return called("GetKind", calls), *v = 0, S_OK; }
    HRESULT GetAddressText(IStringSetter*) override { return called("GetAddressText", calls), S_OK; }
    HRESULT GetUrl(IStringSetter* setter) override {
        called("GetUrl", calls);
        setter->assign(static_cast<std::uint32_t>(url.size()), url.data());
        return S_OK;
    }
    HRESULT QueryFlag10() override { return called("QueryFlag10", calls), S_FALSE; }
    HRESULT QueryFlag11() override { return called("QueryFlag11", calls), S_FALSE; }
    HRESULT QueryValue12(std::int32_t* v) override { return called("QueryValue12", calls), *v = -1, S_OK; }
    HRESULT QueryValue13(std::int32_t* v) override { return called("QueryValue13", calls), *v = -1, S_OK; }
    HRESULT GetTimeout(std::uint32_t* v) override { return called("GetTimeout", calls), *v = timeout_ms, S_OK; }
    HRESULT QueryValue15(std::int32_t* v) override { return called("QueryValue15", calls), *v = -1, S_OK; }
    HRESULT Mark() override { return called("Mark", calls), marked = true, S_OK; }
    HRESULT IsMarked() override { return called("IsMarked", calls), marked ? S_OK : S_FALSE; }
    HRESULT QueryFlag18() override { return called("QueryFlag18", calls), S_FALSE; }
    HRESULT NextSequence(std::uint32_t* v) override { return called("NextSequence", calls), *v = 0, S_OK; }
    HRESULT QueryValues20(std::uint64_t* a, std::uint64_t* b) override {
        called("QueryValues20", calls);
        *a = *b = 0;
        return S_OK;
    }

    std::string url;
    std::uint32_t timeout_ms = resource_timeout_idle_ms;
    bool marked = false;
    fake_pipe* pipe = nullptr;  // handed out by the first GetDataPipe
    int pipe_requests = 0;
};

// A pipe that behaves as the kernel's does towards its sinks and keeps the
// history of what it was assigned.
class fake_pipe final : public fake<IEmuleDataPipe> {
public:
    HRESULT Advise(IDataPipeEvents* sink) override {
        called("Advise", calls);
        if (std::find(sinks.begin(), sinks.end(), sink) != sinks.end()) return E_FAIL;
        sinks.push_back(sink);
        return S_OK;
    }
    // Allowed inside a kernel call: the dispatcher un-advises when the kernel
    // removes a pipe.
    HRESULT Unadvise(IDataPipeEvents* sink) override {
        ++calls;
        auto it = std::find(sinks.begin(), sinks.end(), sink);
        if (it != sinks.end()) sinks.erase(it);
        return S_OK;
    }
    HRESULT QueryFlag5() override { return called("QueryFlag5", calls), S_OK; }
    HRESULT QueryFlag6() override { return called("QueryFlag6", calls), S_FALSE; }
    HRESULT GetPeerRanges(IRangesSetter* setter) override {
        called("GetPeerRanges", calls);
        // Nothing until the peer accepted our upload request.
        const range_list shown = accepted ? peer_has : range_list{};
        setter->SetRanges(shown.count(), shown.data());
        return S_OK;
    }
    HRESULT GetAssignedRanges(IRangesSetter* setter) override {
        called("GetAssignedRanges", calls);
        setter->SetRanges(assigned.count(), assigned.data());
        return S_OK;
    }
    HRESULT GetRequestedRanges(IRangesSetter* setter) override {
        called("GetRequestedRanges", calls);
        setter->SetRanges(0, nullptr);
        return S_OK;
    }
    HRESULT AssignRanges(std::uint32_t count, const range_record* first) override {
        called("AssignRanges", calls);
        EXPECT_TRUE(is_well_formed_range_array(count, first));
        assigned = range_list::from_records(count, first);
        history.push_back(assigned);
        return S_OK;
    }
    HRESULT QueryFlag11() override { return called("QueryFlag11", calls), S_OK; }
    HRESULT GetMaxValue(std::uint64_t* v) override { return called("GetMaxValue", calls), *v = UINT64_MAX, S_OK; }
    HRESULT Open() override {
        called("Open", calls);
        if (on_open) on_open();
        if (open) return S_OK;
        open = true;
        ++opens;
        assigned.clear();
        raise([](IDataPipeEvents* s) { s->OnOpened(); });
        return S_OK;
    }
    HRESULT Close() override {
        called("Close", calls);
        if (!open) return S_OK;
        open = false;
        close_times.push_back(kp_clock::now_ms());
        assigned.clear();
        raise([](IDataPipeEvents* s) { s->OnClosed(); });
        return S_OK;
    }
    HRESULT GetBlockSize(std::uint32_t* v) override { return called("GetBlockSize", calls), *v = 61440, S_OK; }
    HRESULT GetDispatchUnit(std::uint32_t* v) override { return called("GetDispatchUnit", calls), *v = 184320, S_OK; }
    HRESULT SetDispatchUnit(std::uint32_t) override { return called("SetDispatchUnit", calls), S_OK; }
    HRESULT GetResource(IResource** out) override {
        called("GetResource", calls);
        ++resource_requests;
        *out = resource;
        if (resource != nullptr) resource->AddRef();
        return S_OK;
    }
    HRESULT IsLowId(std::uint32_t* v) override { return called("IsLowId", calls), *v = 0, S_OK; }
    HRESULT QueryValue20() override { return called("QueryValue20", calls), 1; }

    // The kernel's side: every sink hears the event, inside a kernel call.
    template <typename F>
    void raise(F f) {
        kernel_scope inside;
        const auto copy = sinks;
        for (IDataPipeEvents* s : copy) f(s);
    }
    // The peer accepts our upload request.
    void accept() {
        accepted = true;
        raise([](IDataPipeEvents* s) {
            s->OnTransferAccepted();
            s->OnRangesWanted();
        });
    }
    // Data arrives for [start, start + length): the pipe drops it from its
    // assignment and tells its sinks.
    void deliver(std::uint64_t start, std::uint64_t length) {
        assigned.remove(start, length);
        raise([&](IDataPipeEvents* s) { s->OnDataReceived(start, length); });
    }

    IResource* resource = nullptr;
    range_list peer_has;
    bool accepted = false;
    bool open = false;
    int opens = 0;
    int resource_requests = 0;
    std::vector<std::uint64_t> close_times;
    range_list assigned;
    std::vector<range_list> history;
    std::vector<IDataPipeEvents*> sinks;
    std::function<void()> on_open;  // runs inside Open, as the kernel would
};

HRESULT fake_resource::GetDataPipe(IDataPipe** out) {
    called("GetDataPipe", calls);
    *out = pipe_requests++ == 0 ? pipe : nullptr;
    if (*out != nullptr) (*out)->AddRef();
    return S_OK;
}

class url_target final : public fake<IStringSetter> {
public:
    HRESULT assign(std::uint32_t length, const char* characters) override {
        text.assign(characters, length);
        return S_OK;
    }
    std::string text;
};

// Blames resources by url for exact corrupt ranges, reading the url through
// the dispatcher's handle as the kernel does.
class fake_error_correct final : public fake<IErrorCorrect> {
public:
    HRESULT GetCorruptRanges(IRangesSetter*) override { return called("GetCorruptRanges", calls), S_OK; }
    HRESULT IsResourceClear(std::uint64_t start, std::uint64_t length, IDispatchedResource* handle,
                            std::uint32_t* clear) override {
        called("IsResourceClear", calls);
        IResource* resource = nullptr;
        EXPECT_EQ(handle->GetResource(&resource), S_OK);
        url_target url;
        resource->GetUrl(&url);
        resource->Release();
        *clear = 1;
        for (const auto& r : blamed[url.text]) {
            if (r.start == start && r.length == length) *clear = 0;
        }
        return S_OK;
    }
    HRESULT GetPartResources(std::uint64_t, std::uint64_t, IPartResourcesSetter*) override {
        return called("GetPartResources", calls), S_OK;
    }
    std::map<std::string, std::vector<range_record>> blamed;
};

class fake_priority final : public fake<IPriorityRangesGetter> {
public:
    HRESULT GetPriorityRanges(IRangesSetter* setter) override {
        called("GetPriorityRanges", calls);
        setter->SetRanges(0, nullptr);
        return S_OK;
    }
};

class fake_undownload final : public fake<IUndownloadRangesGetter> {
public:
    HRESULT GetUndownloadRanges(IRangesSetter* setter, std::uint64_t* size) override {
        called("GetUndownloadRanges", calls);
        setter->SetRanges(needed.count(), needed.data());
        *size = file_size;
        return S_OK;
    }
    std::uint64_t file_size = 3 * part;
    range_list needed{{0, 3 * part}};
};

class fake_task_info final : public fake<ITaskInfoForDispatcher> {
public:
    HRESULT GetTaskType(std::uint32_t* v) override { return called("GetTaskType", calls), *v = 2, S_OK; }
    HRESULT GetLink(IStringSetter*) override { return called("GetLink", calls), S_OK; }
    HRESULT GetContentId(IStringSetter*) override { return called("GetContentId", calls), S_FALSE; }
    HRESULT GetExtraText(IStringSetter*) override { return called("GetExtraText", calls), S_FALSE; }
    HRESULT GetFilePath(IStringSetter*) override { return called("GetFilePath", calls), S_OK; }
    HRESULT SetValue(std::uint32_t) override { return called("SetValue", calls), S_OK; }
    HRESULT QueryValue9(std::uint32_t* v) override { return called("QueryValue9", calls), *v = 0, S_OK; }
};

// One eMule peer as the kernel hands it over: its resource and its pipe.
struct peer {
    explicit peer(const std::string& address) : resource("emule://" + address + ":4662") {
        resource.pipe = &pipe;
        pipe.resource = &resource;
    }
    fake_resource resource;
    fake_pipe pipe;
};

// ---------------------------------------------------------------------------
// The dispatcher

class RangeDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        kp_clock::use_manual();
        t0 = kp_clock::now_ms();
        violations.clear();
        register_task();
    }
    // A new service under `settings`, and the task registered with it.
    void register_task() {
        ASSERT_EQ(kp_host_dispatch::create_range_dispatcher_service(io.service(), settings, &service), S_OK);
        kernel([&] {
            ASSERT_EQ(service->RegisterTask(&error_correct, &priority, &undownload, &task_info, &dispatcher), S_OK);
        });
        ASSERT_NE(dispatcher, nullptr);
    }
    // Ends the registration and the service, so that a test can register
    // again under other settings.
    void unregister_task() {
        kernel([&] { service->UnregisterTask(dispatcher); });
        dispatcher->Release();
        dispatcher = nullptr;
        service->Release();
    }
    void TearDown() override {
        if (dispatcher != nullptr) {
            kernel([&] { service->UnregisterTask(dispatcher); });
            dispatcher->Release();
        }
        service->Release();
        EXPECT_TRUE(violations.empty()) << "called inside a kernel call: " << violations.front();
        kp_clock::use_real();
    }

    // A call of the kernel on the dispatcher.
    template <typename F>
    void kernel(F f) {
        kernel_scope inside;
        f();
    }
    // Runs the turns the dispatcher posted.
    void settle() { io.poll(); }
    void add(peer& p) {
        kernel([&] { dispatcher->AddResource(&p.resource); });
    }
    std::uint32_t pipe_count() {
        std::uint32_t n = 0;
        kernel([&] { dispatcher->GetPipeCount(&n); });
        return n;
    }
    std::uint32_t resource_count() {
        std::uint32_t n = 0;
        kernel([&] { dispatcher->GetResourceCount(&n); });
        return n;
    }
    // The peer has the whole file, the pipe is open and the peer accepted.
    void start_transfer(peer& p) {
        p.pipe.peer_has = range_list{{0, undownload.file_size}};
        p.pipe.accept();
        settle();
    }
    // The pipe fetches what it was given; the task needs it no more.
    void fetch_all(peer& p) {
        const range_list given = p.pipe.assigned;
        for (const auto& r : given.records()) {
            undownload.needed.remove(r.start, r.length);
            p.pipe.deliver(r.start, r.length);
        }
    }

    // A peer that lives as long as the test's fakes.
    peer& make_peer(const std::string& address) {
        peers.push_back(std::make_unique<peer>(address));
        return *peers.back();
    }

    // The fakes outlive the service, which may hold them until the end.
    std::vector<std::unique_ptr<peer>> peers;
    fake_error_correct error_correct;
    fake_priority priority;
    fake_undownload undownload;
    fake_task_info task_info;
    // One block: the tests follow a pipe unit by unit.
    kp_host_dispatch::range_dispatcher_settings settings{.refill_level = 61440};
    host_io_service io;
    IRangeDispatcherService* service = nullptr;
    IRangeDispatcher* dispatcher = nullptr;
    std::uint64_t t0 = 0;
};

TEST_F(RangeDispatcherTest, TakesEachPipeOnceOpensItAndGivesDisjointUnitsOnceThePeerAccepts) {
    peer& a = make_peer("10.0.0.1");
    peer& b = make_peer("10.0.0.2");
    peer& c = make_peer("10.0.0.3");
    IResource* added[] = {&a.resource, &b.resource, &c.resource};
    kernel([&] { dispatcher->AddResources(3, added); });
    // Nothing of the kernel is called inside its own call.
    EXPECT_EQ(a.resource.pipe_requests, 0);
    EXPECT_EQ(resource_count(), 3u);
    settle();
    for (peer* p : {&a, &b, &c}) {
        EXPECT_EQ(p->resource.pipe_requests, 1);
        EXPECT_EQ(p->pipe.opens, 1);
        EXPECT_EQ(p->pipe.sinks.size(), 1u);
        EXPECT_TRUE(p->pipe.assigned.empty());  // the peer shows no ranges yet
    }
    EXPECT_EQ(pipe_count(), 3u);

    for (peer* p : {&a, &b, &c}) start_transfer(*p);
    range_list all;
    for (peer* p : {&a, &b, &c}) {
        ASSERT_EQ(p->pipe.assigned.total(), unit) << text(p->pipe.assigned);
        EXPECT_TRUE(all.intersection(p->pipe.assigned).empty());
        all.add(p->pipe.assigned);
    }
    EXPECT_EQ(text(all), text(range_list{{0, 3 * unit}}));

    // A pipe is asked for its pipe once: later turns do not ask again.
    io.advance_ms(5000);
    EXPECT_EQ(a.resource.pipe_requests, 1);
    EXPECT_EQ(a.pipe.opens, 1);
}

TEST_F(RangeDispatcherTest, APipeGetsMoreWorkOnlyWhenItsUnitIsNearlyDone) {
    peer& a = make_peer("10.0.0.1");
    add(a);
    settle();
    start_transfer(a);
    ASSERT_EQ(text(a.pipe.assigned), text(range_list{{0, unit}}));
    const std::size_t given = a.pipe.history.size();

    // Two of three blocks arrive: more than one block is still assigned.
    undownload.needed.remove(0, 2 * 61440 - 1);
    a.pipe.deliver(0, 2 * 61440 - 1);
    settle();
    EXPECT_EQ(a.pipe.history.size(), given);
    // One block is left: the next unit is added to it.
    undownload.needed.remove(2 * 61440 - 1, 1);
    a.pipe.deliver(2 * 61440 - 1, 1);
    settle();
    EXPECT_EQ(text(a.pipe.assigned), text(range_list{{2 * 61440, 61440 + unit}}));
}

TEST_F(RangeDispatcherTest, AtTheDefaultLevelAPipeHoldsUnitsAheadAndIsToppedUpAtTheLevel) {
    unregister_task();
    settings = kp_host_dispatch::range_dispatcher_settings{};
    ASSERT_EQ(settings.refill_level % unit, 0u);
    const std::uint64_t held = settings.refill_level + unit;  // the most a pipe holds
    register_task();
    peer& a = make_peer("10.0.0.1");
    add(a);
    settle();
    start_transfer(a);
    settle();
    ASSERT_EQ(text(a.pipe.assigned), text(range_list{{0, held}}));

    // Less than a unit gone: nothing more.
    undownload.needed.remove(0, unit - 1);
    a.pipe.deliver(0, unit - 1);
    settle();
    EXPECT_EQ(text(a.pipe.assigned), text(range_list{{unit - 1, held - unit + 1}}));
    // Down to the level: one more unit is added.
    undownload.needed.remove(unit - 1, 1);
    a.pipe.deliver(unit - 1, 1);
    settle();
    EXPECT_EQ(text(a.pipe.assigned), text(range_list{{unit, held}}));
}

TEST_F(RangeDispatcherTest, DataFromAnotherPipeIsTakenAndNotGivenOutAgain) {
    peer& a = make_peer("10.0.0.1");
    peer& b = make_peer("10.0.0.2");
    add(a);
    add(b);
    settle();
    start_transfer(a);
    start_transfer(b);
    const range_list of_a = a.pipe.assigned;
    ASSERT_EQ(of_a.total(), unit);
    const std::uint64_t s = of_a.records().front().start;

    // b delivers the first block of a's unit.
    undownload.needed.remove(s, 61440);
    b.pipe.deliver(s, 61440);
    settle();
    EXPECT_EQ(text(a.pipe.assigned), text(range_list{{s + 61440, unit - 61440}}));
    for (const auto& h : b.pipe.history) EXPECT_FALSE(h.overlaps(s, 61440));
    // The bytes b has fetched are nobody's: a third pipe does not get them.
    peer& c = make_peer("10.0.0.3");
    add(c);
    settle();
    start_transfer(c);
    EXPECT_FALSE(c.pipe.assigned.overlaps(s, 61440));
    EXPECT_EQ(c.pipe.assigned.total(), unit);
}

TEST_F(RangeDispatcherTest, ACorruptRangeIsFetchedThroughAnotherPipeNeverTheOneThatDeliveredIt) {
    peer& a = make_peer("10.0.0.1");
    add(a);
    settle();
    start_transfer(a);
    ASSERT_EQ(text(a.pipe.assigned), text(range_list{{0, unit}}));
    fetch_all(a);
    settle();
    ASSERT_EQ(text(a.pipe.assigned), text(range_list{{unit, unit}}));

    // The unit a delivered turns out corrupt, blamed on a. The task does
    // not list it as needed: the report alone makes it needed again.
    error_correct.blamed[a.resource.url].push_back(range_record{0, unit});
    const range_record bad{0, unit};
    kernel([&] { EXPECT_EQ(dispatcher->AddErrorRanges(1, &bad), S_OK); });
    const std::size_t before = a.pipe.history.size();
    fetch_all(a);
    settle();
    EXPECT_EQ(text(a.pipe.assigned), text(range_list{{2 * unit, unit}}));

    // Another peer takes the corrupt unit first.
    peer& b = make_peer("10.0.0.2");
    add(b);
    settle();
    start_transfer(b);
    EXPECT_EQ(text(b.pipe.assigned), text(range_list{{0, unit}}));
    b.pipe.deliver(0, unit);
    for (int i = 0; i < 5; ++i) {
        fetch_all(a);
        settle();
    }
    for (std::size_t i = before; i < a.pipe.history.size(); ++i) {
        EXPECT_FALSE(a.pipe.history[i].overlaps(0, unit)) << text(a.pipe.history[i]);
    }
    // The handle the kernel was given held a's resource; removal lets go of it.
    EXPECT_GT(error_correct.calls, 0);
    kernel([&] { dispatcher->RemoveResource(&a.resource); });
    EXPECT_EQ(a.resource.refs, 1u);
    EXPECT_EQ(a.pipe.refs, 1u);
}

TEST_F(RangeDispatcherTest, ACorruptRangeOnlyTheBlamedPeerHasWaitsForAnotherPeer) {
    undownload.needed = range_list{{0, unit}};
    peer& a = make_peer("10.0.0.1");
    add(a);
    settle();
    start_transfer(a);
    fetch_all(a);
    error_correct.blamed[a.resource.url].push_back(range_record{0, unit});
    const range_record bad{0, unit};
    kernel([&] { dispatcher->AddErrorRanges(1, &bad); });
    settle();
    io.advance_ms(3000);
    EXPECT_TRUE(a.pipe.assigned.empty());
    // The blamed peer has nothing else we need: its pipe closes, and the
    // peer stays for when ranges free up.
    EXPECT_FALSE(a.pipe.open);
    EXPECT_FALSE(a.resource.marked);
    // The task still wants a source for it.
    HRESULT more = S_FALSE;
    kernel([&] { more = dispatcher->NeedMoreSources(); });
    EXPECT_EQ(more, S_OK);
}

// The kernel blames the slow honest peer for a range into which the fast
// corrupting peer's bytes went, while the fast pipe holds every needed byte:
// the honest pipe closes and waits, unmarked. Once the fast peer is blamed
// for the range too, the blame is lifted and the honest pipe is asked again
// at once, and fetches it.
TEST_F(RangeDispatcherTest, APeerBarredFromWhatIsNeededWaitsAndIsAskedAgainWhenRangesFreeUp) {
    const range_record bad{0, unit};
    undownload.needed = range_list{{0, unit}};
    peer& fast = make_peer("10.0.0.1");
    peer& honest = make_peer("10.0.0.2");
    add(fast);
    add(honest);
    settle();
    start_transfer(honest);
    ASSERT_EQ(text(honest.pipe.assigned), text(range_list{{0, unit}}));
    fetch_all(honest);
    settle();
    auto report_corrupt = [&](peer& blamed) {
        error_correct.blamed[blamed.resource.url].push_back(bad);
        undownload.needed.add(bad.start, bad.length);
        kernel([&] { dispatcher->AddErrorRanges(1, &bad); });
        settle();
    };
    report_corrupt(honest);
    start_transfer(fast);
    EXPECT_EQ(text(fast.pipe.assigned), text(range_list{{0, unit}}));
    EXPECT_FALSE(honest.pipe.open);
    EXPECT_FALSE(honest.resource.marked);
    const int opens = honest.pipe.opens;
    io.advance_ms(5000);
    EXPECT_EQ(honest.pipe.opens, opens) << "nothing freed up: the pipe stays closed";

    fetch_all(fast);
    report_corrupt(fast);
    EXPECT_EQ(honest.pipe.opens, opens + 1) << "asked again without the reopen delay";
    honest.pipe.accept();
    settle();
    EXPECT_EQ(text(honest.pipe.assigned), text(range_list{{0, unit}}));
    EXPECT_FALSE(fast.pipe.assigned.overlaps(bad.start, bad.length));
    EXPECT_FALSE(honest.resource.marked);
    EXPECT_FALSE(fast.resource.marked);
}

TEST_F(RangeDispatcherTest, APeerWithNothingNeededIsMarkedAndItsPipeClosedForGood) {
    undownload.needed = range_list{{0, unit}};
    peer& busy = make_peer("10.0.0.1");
    peer& waiting = make_peer("10.0.0.2");
    peer& useless = make_peer("10.0.0.3");
    for (peer* p : {&busy, &waiting, &useless}) add(*p);
    settle();
    start_transfer(busy);
    ASSERT_EQ(text(busy.pipe.assigned), text(range_list{{0, unit}}));
    // This one has what we need, but another pipe holds it: it waits.
    start_transfer(waiting);
    EXPECT_TRUE(waiting.pipe.assigned.empty());
    EXPECT_FALSE(waiting.resource.marked);
    EXPECT_TRUE(waiting.pipe.open);
    // This one has only the second part.
    useless.pipe.peer_has = range_list{{part, part}};
    useless.pipe.accept();
    settle();
    EXPECT_TRUE(useless.resource.marked);
    EXPECT_FALSE(useless.pipe.open);
    io.advance_ms(settings.reopen_delay_ms + 5000);
    EXPECT_EQ(useless.pipe.opens, 1);
}

TEST_F(RangeDispatcherTest, IdlePipesCloseAfterTheirResourcesTimeOutAndOpenAgainLater) {
    peer& silent = make_peer("10.0.0.1");
    peer& lively = make_peer("10.0.0.2");
    peer& queued = make_peer("10.0.0.3");
    queued.resource.timeout_ms = resource_timeout_active_ms;  // waiting in the peer's queue
    for (peer* p : {&silent, &lively, &queued}) add(*p);
    settle();
    for (peer* p : {&silent, &lively, &queued}) ASSERT_TRUE(p->pipe.open);

    io.advance_ms(30000);
    lively.pipe.raise([](IDataPipeEvents* s) { s->OnConnected(); });
    io.advance_ms(29999);
    EXPECT_TRUE(silent.pipe.open);
    io.advance_ms(1);
    EXPECT_EQ(silent.pipe.close_times, (std::vector<std::uint64_t>{t0 + 60000}));
    EXPECT_TRUE(lively.pipe.open);
    io.advance_ms(30000);
    EXPECT_EQ(lively.pipe.close_times, (std::vector<std::uint64_t>{t0 + 90000}));
    EXPECT_TRUE(queued.pipe.open);
    io.advance_ms(660000 - 90000 - 1);
    EXPECT_TRUE(queued.pipe.open);
    EXPECT_EQ(silent.pipe.opens, 1);
    io.advance_ms(1);
    EXPECT_EQ(queued.pipe.close_times, (std::vector<std::uint64_t>{t0 + 660000}));
    // The silent pipe, closed at 60000, opens again 600000 ms later; the
    // resource is not asked for another pipe: it is the same one.
    EXPECT_EQ(silent.pipe.opens, 2);
    EXPECT_EQ(silent.resource.pipe_requests, 1);
    EXPECT_EQ(lively.pipe.opens, 1);
    io.advance_ms(30000);
    EXPECT_EQ(lively.pipe.opens, 2);
    EXPECT_EQ(pipe_count(), 3u);
}

TEST_F(RangeDispatcherTest, AClosedPipesBytesGoToAnotherPipe) {
    peer& a = make_peer("10.0.0.1");
    peer& b = make_peer("10.0.0.2");
    add(a);
    add(b);
    settle();
    start_transfer(a);
    const range_list of_a = a.pipe.assigned;
    // b waits with nothing to do until a is closed (by the kernel).
    undownload.needed = of_a;
    start_transfer(b);
    EXPECT_TRUE(b.pipe.assigned.empty());
    a.pipe.Close();  // the kernel closes the pipe of a peer it drops
    settle();
    EXPECT_EQ(text(b.pipe.assigned), text(of_a));
}

TEST_F(RangeDispatcherTest, APipeWhoseConnectionClosesLetsGoOfItsBytesAndWaitsUntilItsPeerTransfersAgain) {
    peer& a = make_peer("10.0.0.1");
    peer& b = make_peer("10.0.0.2");
    add(a);
    add(b);
    settle();
    start_transfer(a);
    const range_list of_a = a.pipe.assigned;
    undownload.needed = of_a;
    start_transfer(b);
    ASSERT_TRUE(b.pipe.assigned.empty());
    // The peer of a stops midway: the kernel tells of the closed connection
    // and leaves the pipe open. Its bytes go to b at once, not after a's
    // time-out.
    a.pipe.raise([](IDataPipeEvents* s) { s->OnConnectionClosed(0); });
    settle();
    EXPECT_EQ(text(b.pipe.assigned), text(of_a));
    EXPECT_TRUE(a.pipe.assigned.empty());
    EXPECT_TRUE(a.pipe.open);
    EXPECT_TRUE(a.pipe.close_times.empty());
    // While its peer is away, a gets nothing, though more is needed.
    undownload.needed.add(2 * part, part);
    io.advance_ms(5000);
    EXPECT_TRUE(a.pipe.assigned.empty());
    EXPECT_FALSE(a.resource.marked);
    // The peer is back and accepts our request: a works again.
    a.pipe.accept();
    settle();
    EXPECT_EQ(text(a.pipe.assigned), text(range_list{{2 * part, unit}}));
}

// Who delivered into a corrupt range decides who fetches it again: one pipe
// at a time, first one that did not deliver into it, so that a second
// failure has a single contributor, whom the kernel blames; the blamed pipe
// never gets the range again and the next pipe fetches it.
TEST_F(RangeDispatcherTest, ACorruptRangeIsFetchedAgainThroughOnePipeAtATimeUntilAGoodOneDeliversIt) {
    const range_record bad{0, 2 * unit};
    undownload.needed = range_list{{0, 2 * unit}, {part, 30 * unit}};
    peer& a = make_peer("10.0.0.1");
    peer& b = make_peer("10.0.0.2");
    peer& c = make_peer("10.0.0.3");
    for (peer* p : {&a, &b, &c}) add(*p);
    settle();
    // a and b share the range; c joins later and fetches elsewhere.
    start_transfer(a);
    start_transfer(b);
    ASSERT_EQ(text(a.pipe.assigned), text(range_list{{0, unit}}));
    ASSERT_EQ(text(b.pipe.assigned), text(range_list{{unit, unit}}));
    fetch_all(a);
    fetch_all(b);
    settle();
    start_transfer(c);
    ASSERT_FALSE(c.pipe.assigned.overlaps(bad.start, bad.length));

    std::vector<peer*> all{&a, &b, &c};
    // Reports the range corrupt (needed again), then lets every pipe fetch
    // what it is given until the range has arrived; the pipes that were
    // given bytes of it meanwhile.
    auto fail_and_refetch = [&]() {
        std::vector<std::size_t> since;
        for (peer* p : all) since.push_back(p->pipe.history.size());
        undownload.needed.add(bad.start, bad.length);
        kernel([&] { dispatcher->AddErrorRanges(1, &bad); });
        settle();
        for (int i = 0; i < 100 && undownload.needed.overlaps(bad.start, bad.length); ++i) {
            for (peer* p : all) fetch_all(*p);
            settle();
        }
        EXPECT_FALSE(undownload.needed.overlaps(bad.start, bad.length));
        std::vector<peer*> given;
        for (std::size_t i = 0; i < all.size(); ++i) {
            for (std::size_t h = since[i]; h < all[i]->pipe.history.size(); ++h) {
                if (all[i]->pipe.history[h].overlaps(bad.start, bad.length)) {
                    given.push_back(all[i]);
                    break;
                }
            }
        }
        return given;
    };

    // Neither contributor is blamed; c, which did not deliver, fetches it.
    std::vector<peer*> given = fail_and_refetch();
    ASSERT_EQ(given, std::vector<peer*>{&c});
    // It comes corrupt again through c alone, and c is blamed: one of the
    // others fetches it, alone.
    error_correct.blamed[c.resource.url].push_back(bad);
    given = fail_and_refetch();
    ASSERT_EQ(given.size(), 1u);
    peer* second = given.front();
    EXPECT_NE(second, &c);
    // That one is blamed too: the last pipe fetches it.
    error_correct.blamed[second->resource.url].push_back(bad);
    given = fail_and_refetch();
    ASSERT_EQ(given.size(), 1u);
    EXPECT_NE(given.front(), &c);
    EXPECT_NE(given.front(), second);
    // Nobody blamed is marked: each still has bytes the task needs.
    for (peer* p : all) EXPECT_FALSE(p->resource.marked);
}

// A pipe that fetches a corrupt range again and goes away hands the range
// to another pipe; without a pipe that may fetch it, nobody does.
TEST_F(RangeDispatcherTest, ARefetchPassesOnWhenItsPipeCannotGoOnAndWaitsWithoutOne) {
    const range_record bad{0, unit};
    undownload.needed = range_list{{0, unit}, {part, 10 * unit}};
    peer& a = make_peer("10.0.0.1");
    peer& b = make_peer("10.0.0.2");
    add(a);
    add(b);
    settle();
    start_transfer(a);
    start_transfer(b);
    fetch_all(a);
    fetch_all(b);
    settle();
    kernel([&] { dispatcher->AddErrorRanges(1, &bad); });
    settle();
    fetch_all(a);
    fetch_all(b);
    settle();
    // a delivered the range: b fetches it again, and only b.
    ASSERT_TRUE(b.pipe.assigned.overlaps(0, unit)) << text(b.pipe.assigned);
    EXPECT_FALSE(a.pipe.assigned.overlaps(0, unit));
    // b's peer goes away: a takes the range over.
    b.pipe.raise([](IDataPipeEvents* s) { s->OnConnectionClosed(0); });
    fetch_all(a);
    settle();
    EXPECT_TRUE(a.pipe.assigned.overlaps(0, unit)) << text(a.pipe.assigned);
    // a is blamed for the range now: no pipe may fetch it, so none gets it.
    error_correct.blamed[a.resource.url].push_back(bad);
    undownload.needed.add(bad.start, bad.length);
    kernel([&] { dispatcher->AddErrorRanges(1, &bad); });
    settle();
    for (int i = 0; i < 3; ++i) {
        fetch_all(a);
        io.advance_ms(1000);
    }
    EXPECT_FALSE(a.pipe.assigned.overlaps(0, unit));
    EXPECT_TRUE(b.pipe.assigned.empty());
    EXPECT_TRUE(undownload.needed.overlaps(0, unit));
}

TEST_F(RangeDispatcherTest, AnAttachedResourceIsNotAskedForAPipeAndItsOwnPipeIsFoundThroughIt) {
    peer& a = make_peer("10.0.0.1");
    kernel([&] {
        dispatcher->AttachResource(&a.resource);
        dispatcher->AddPipe(&a.pipe);
        dispatcher->AddPipe(&a.pipe);  // once is enough
    });
    EXPECT_EQ(a.pipe.resource_requests, 0);
    EXPECT_EQ(pipe_count(), 1u);
    settle();
    EXPECT_EQ(a.resource.pipe_requests, 0);
    EXPECT_EQ(a.pipe.resource_requests, 1);
    EXPECT_EQ(a.resource.refs, 2u);  // GetResource's reference was given back
    EXPECT_TRUE(a.pipe.open);
    start_transfer(a);
    EXPECT_EQ(a.pipe.assigned.total(), unit);

    // A pipe whose resource the dispatcher does not hold is not driven.
    peer& stranger = make_peer("10.0.0.9");
    kernel([&] { dispatcher->AddPipe(&stranger.pipe); });
    settle();
    EXPECT_FALSE(stranger.pipe.open);
    EXPECT_EQ(stranger.resource.refs, 1u);
    kernel([&] { dispatcher->RemovePipe(&stranger.pipe); });
    EXPECT_EQ(stranger.pipe.refs, 1u);
}

TEST_F(RangeDispatcherTest, RemovalLetsGoOfEveryReferenceBeforeTheCallReturns) {
    peer& a = make_peer("10.0.0.1");
    peer& b = make_peer("10.0.0.2");
    peer& c = make_peer("10.0.0.3");
    for (peer* p : {&a, &b, &c}) add(*p);
    settle();
    for (peer* p : {&a, &b, &c}) start_transfer(*p);
    EXPECT_EQ(a.pipe.refs, 2u);
    EXPECT_EQ(a.resource.refs, 2u);

    // The kernel drops peer a: its pipe, then its resource.
    kernel([&] { dispatcher->RemovePipe(&a.pipe); });
    EXPECT_EQ(a.pipe.refs, 1u);
    EXPECT_TRUE(a.pipe.sinks.empty());
    EXPECT_EQ(pipe_count(), 2u);
    kernel([&] { dispatcher->RemoveResource(&a.resource); });
    EXPECT_EQ(a.resource.refs, 1u);
    EXPECT_EQ(resource_count(), 2u);
    // Peer b's resource goes first: its pipe goes with it.
    kernel([&] { dispatcher->RemoveResource(&b.resource); });
    EXPECT_EQ(b.resource.refs, 1u);
    EXPECT_EQ(b.pipe.refs, 1u);
    EXPECT_TRUE(b.pipe.sinks.empty());
    EXPECT_EQ(pipe_count(), 1u);

    const int a_calls = a.pipe.calls + a.resource.calls;
    const int b_calls = b.pipe.calls + b.resource.calls;
    io.advance_ms(700000);
    EXPECT_EQ(a.pipe.calls + a.resource.calls, a_calls);
    EXPECT_EQ(b.pipe.calls + b.resource.calls, b_calls);

    // Ending the registration lets go of the rest, the task's objects too.
    kernel([&] { EXPECT_EQ(service->UnregisterTask(dispatcher), S_OK); });
    for (ULONG refs :
         {c.pipe.refs, c.resource.refs, error_correct.refs, priority.refs, undownload.refs, task_info.refs}) {
        EXPECT_EQ(refs, 1u);
    }
    EXPECT_TRUE(c.pipe.sinks.empty());
    EXPECT_EQ(pipe_count(), 0u);
    EXPECT_EQ(resource_count(), 0u);
    // Later calls do nothing.
    peer& d = make_peer("10.0.0.4");
    add(d);
    kernel([&] { dispatcher->AddPipe(&d.pipe); });
    io.advance_ms(5000);
    EXPECT_EQ(d.resource.refs, 1u);
    EXPECT_EQ(d.pipe.refs, 1u);
    EXPECT_EQ(d.resource.calls + d.pipe.calls, 0);
    const int c_calls = c.pipe.calls + c.resource.calls + undownload.calls;
    io.advance_ms(5000);
    EXPECT_EQ(c.pipe.calls + c.resource.calls + undownload.calls, c_calls);
    dispatcher->Release();
    dispatcher = nullptr;
}

TEST_F(RangeDispatcherTest, APipeTheKernelRemovesFromInsideACallIsNeverCalledAgain) {
    peer& a = make_peer("10.0.0.1");
    peer& b = make_peer("10.0.0.2");
    // Opening a's pipe fails at once and the kernel drops the peer there.
    a.pipe.on_open = [&] {
        kernel([&] {
            dispatcher->RemovePipe(&a.pipe);
            dispatcher->RemoveResource(&a.resource);
        });
    };
    add(a);
    add(b);
    settle();
    EXPECT_EQ(a.pipe.refs, 1u);
    EXPECT_EQ(a.resource.refs, 1u);
    const int calls = a.pipe.calls + a.resource.calls;
    start_transfer(b);
    io.advance_ms(700000);
    EXPECT_EQ(a.pipe.calls + a.resource.calls, calls);
    EXPECT_EQ(b.pipe.assigned.total(), unit);
    EXPECT_EQ(pipe_count(), 1u);
}

TEST_F(RangeDispatcherTest, ReleasingTheDispatcherEndsTheRegistration) {
    peer& a = make_peer("10.0.0.1");
    add(a);
    settle();
    kernel([&] { dispatcher->Release(); });
    dispatcher = nullptr;
    EXPECT_EQ(a.pipe.refs, 1u);
    EXPECT_TRUE(a.pipe.sinks.empty());
    EXPECT_EQ(a.resource.refs, 1u);
    EXPECT_EQ(undownload.refs, 1u);
    io.advance_ms(5000);
}

TEST_F(RangeDispatcherTest, NeedsMoreSourcesUntilNothingIsNeededOrThePipesAreEnough) {
    HRESULT more = S_FALSE;
    kernel([&] { more = dispatcher->NeedMoreSources(); });
    EXPECT_EQ(more, S_OK);
    undownload.needed.clear();  // the file is complete
    io.advance_ms(1000);
    kernel([&] { more = dispatcher->NeedMoreSources(); });
    EXPECT_EQ(more, S_FALSE);

    // A new registration under a service with a limit of two pipes.
    unregister_task();
    settings.source_limit = 2;
    undownload.needed = range_list{{0, part}};
    register_task();
    peer& a = make_peer("10.0.0.1");
    peer& b = make_peer("10.0.0.2");
    add(a);
    add(b);
    settle();
    kernel([&] { more = dispatcher->NeedMoreSources(); });
    EXPECT_EQ(more, S_FALSE);
    kernel([&] { dispatcher->RemoveResource(&b.resource); });
    kernel([&] { more = dispatcher->NeedMoreSources(); });
    EXPECT_EQ(more, S_OK);
}

TEST_F(RangeDispatcherTest, RefusesMissingAndMalformedArguments) {
    IRangeDispatcher* other = reinterpret_cast<IRangeDispatcher*>(0x1);
    kernel([&] {
        EXPECT_EQ(service->RegisterTask(nullptr, &priority, &undownload, &task_info, &other), E_INVALIDARG);
        EXPECT_EQ(other, nullptr);
        EXPECT_EQ(service->RegisterTask(&error_correct, &priority, &undownload, &task_info, nullptr), E_INVALIDARG);
        EXPECT_EQ(service->UnregisterTask(nullptr), E_INVALIDARG);
        EXPECT_EQ(dispatcher->AddResource(nullptr), E_INVALIDARG);
        EXPECT_EQ(dispatcher->AddResources(2, nullptr), E_INVALIDARG);
        EXPECT_EQ(dispatcher->AddPipe(nullptr), E_INVALIDARG);
        EXPECT_EQ(dispatcher->SetPieceSize(0), E_INVALIDARG);
        const range_record overlapping[] = {{0, 100}, {50, 100}};
        EXPECT_EQ(dispatcher->AddErrorRanges(2, overlapping), E_INVALIDARG);
        const range_record past_the_end{UINT64_MAX - 5, 10};
        EXPECT_EQ(dispatcher->AddErrorRanges(1, &past_the_end), E_INVALIDARG);
        EXPECT_EQ(dispatcher->AddErrorRanges(0, nullptr), S_OK);
        EXPECT_EQ(dispatcher->GetPipeCount(nullptr), E_POINTER);
        EXPECT_EQ(dispatcher->reserved_7(), E_NOTIMPL);
    });
    // The dispatcher answers its sub-task face, and no other.
    void* face = nullptr;
    EXPECT_EQ(dispatcher->QueryInterface(IID_IHostSubTaskSource, &face), S_OK);
    static_cast<IUnknown*>(face)->Release();
    EXPECT_EQ(dispatcher->QueryInterface(IID_IResource, &face), E_NOINTERFACE);
}

}  // namespace
