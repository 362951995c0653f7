// The range dispatcher: the time of one assignment round with 1000 pipes on
// a 4 GiB file (442 parts, 23302 units).
//
// The file has a third of its units downloaded already, at random, so the
// needed bytes are some 7000 ranges. 700 of the peers have the whole file,
// the others a random half of its parts; every tenth pipe is barred from a
// few random units (corrupt data it delivered).
//
// - assignment_round: the rules alone (range_assigner): the round is made
//   over the needed bytes, every pipe's current unit is reserved, and each
//   pipe takes its next unit.
// - dispatcher_turn: the COM dispatcher over the host's I/O service: every
//   pipe reports one unit received, and the turn that follows reads the
//   needed ranges and each pipe's peer ranges and gives every pipe a new
//   unit through AssignRanges.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "host/services/asyn_io_service.h"
#include "host/services/range_dispatcher.h"
#include "platform/host_api/data_objects.h"
#include "platform/host_api/dispatcher_objects.h"
#include "platform/host_api/resource.h"
#include "platform/win32/clock.h"

namespace {

using kp_host_dispatch::dispatch_geometry;
using kp_host_dispatch::range_assigner;
using kp_host_io::range_list;

// The ull suffix is required: 4 << 30 does not fit in a 32-bit int.
constexpr std::uint64_t file_size = 4ull << 30;
constexpr std::uint64_t part = range_dispatcher_piece_size;
constexpr std::uint64_t unit = kp_host_dispatch::range_dispatch_unit;
constexpr int pipes = 1000;

// One fixed workload shared by both benchmarks. has and barred are parallel lists with one entry
// per pipe, so has[p] and barred[p] belong to the same pipe.
struct scenario {
    range_list needed;
    std::vector<range_list> has;
    std::vector<range_list> barred;
};

scenario make_scenario() {
    // The fixed seed gives both benchmarks, and every run, the same scenario. All random choices
    // draw from this one generator in order, so an added or removed draw changes everything
    // generated after it.
    std::mt19937_64 generator(9);
    scenario s;
    // Holds no needed ranges and hands out nothing; it is here only so that unit_at yields the
    // same unit boundaries the dispatcher uses.
    const range_assigner grid(dispatch_geometry{file_size}, {}, {});
    // The step is in the body: offset jumps to the end of the cell just visited, so each cell must
    // end beyond offset or the loop would not finish.
    for (std::uint64_t offset = 0; offset < file_size;) {
        const range_record cell = grid.unit_at(offset);
        if (generator() % 3 != 0) s.needed.add(cell.start, cell.length);
        offset = cell.start + cell.length;
    }
    for (int p = 0; p < pipes; ++p) {
        range_list has;
        // The last digit of p picks the kind of peer: 0 to 6 have the whole file, 7 to 9 random
        // parts. Pipe 9, 19, 29 and so on also get barred units, so a barred pipe is always one
        // with random parts.
        if (p % 10 < 7) {
            has.add(0, file_size);
        } else {
            for (std::uint64_t i = 0; i * part < file_size; ++i) {
                if (generator() % 2 == 0) has.add(i * part, part);
            }
        }
        range_list barred;
        if (p % 10 == 9) {
            // Evaluated left to right: a random byte offset inside the file, divided and
            // multiplied back to round it down to a unit start. An offset of 2.5 units becomes 2
            // units. Draws may coincide, so a pipe can end up with fewer than five distinct units.
            for (int k = 0; k < 5; ++k) barred.add(generator() % file_size / unit * unit, unit);
        }
        s.has.push_back(std::move(has));
        s.barred.push_back(std::move(barred));
    }
    return s;
}

void assignment_round(benchmark::State& state) {
    const scenario s = make_scenario();
    // The units the pipes hold when the round starts: one each.
    std::vector<range_list> held(pipes);
    {
        // A separate assigner, used up before timing starts, so that only its results reach the
        // measured rounds.
        range_assigner first(dispatch_geometry{file_size}, s.needed, {});
        for (int p = 0; p < pipes; ++p) held[p] = first.take_unit(s.has[p], s.barred[p]);
    }
    std::size_t given = 0;
    for (auto _ : state) {
        // Built anew in each iteration because reserve and take_unit use up its state; building it
        // is therefore part of the measured time.
        range_assigner plan(dispatch_geometry{file_size}, s.needed, {});
        for (const auto& h : held) plan.reserve(h);
        // Restarted per round, so the counter shows the last round's units, at most one per pipe,
        // and not a sum over iterations.
        given = 0;
        for (int p = 0; p < pipes; ++p) given += !plan.take_unit(s.has[p], s.barred[p]).empty();
    }
    state.counters["units_given"] = static_cast<double>(given);
    state.counters["needed_ranges"] = static_cast<double>(s.needed.count());
}
BENCHMARK(assignment_round)->Unit(benchmark::kMillisecond);

// Minimal kernel objects for the COM round.
template <typename Interface>
class stub : public Interface {
public:
    // No interface can be reached by query; each one has to be passed as its own typed pointer.
    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed counts: the objects live in locals and vectors of dispatcher_turn, so a Release must
    // never destroy them.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
};

class bench_pipe;

class bench_resource final : public stub<IResource> {
public:
    // Defined after bench_pipe, since converting its pointer to IDataPipe needs the complete type.
    HRESULT GetDataPipe(IDataPipe** out) override;
    HRESULT CloseDataPipe(IDataPipe*) override { return S_OK; }
    HRESULT QueryValue5(std::uint32_t*) override { return S_OK; }
    HRESULT QueryValue6(std::uint32_t*) override { return S_OK; }
    HRESULT GetKind(std::uint32_t*) override { return S_OK; }
    HRESULT GetAddressText(IStringSetter*) override { return S_OK; }
    HRESULT GetUrl(IStringSetter*) override { return S_OK; }
    HRESULT QueryFlag10() override { return S_FALSE; }
    HRESULT QueryFlag11() override { return S_FALSE; }
    HRESULT QueryValue12(std::int32_t*) override { return S_OK; }
    HRESULT QueryValue13(std::int32_t*) override { return S_OK; }
    // Unlike the other value queries of this class, this one writes its result. If the dispatcher
    // comes to depend on another value, that query has to fill it in too.
    HRESULT GetTimeout(std::uint32_t* t) override { return *t = resource_timeout_active_ms, S_OK; }
    HRESULT QueryValue15(std::int32_t*) override { return S_OK; }
    HRESULT Mark() override { return S_OK; }
    HRESULT IsMarked() override { return S_FALSE; }
    HRESULT QueryFlag18() override { return S_FALSE; }
    HRESULT NextSequence(std::uint32_t*) override { return S_OK; }
    HRESULT QueryValues20(std::uint64_t*, std::uint64_t*) override { return S_OK; }
    bench_pipe* pipe = nullptr;
    bool given = false;
};

class bench_pipe final : public stub<IEmuleDataPipe> {
public:
    HRESULT Advise(IDataPipeEvents* s) override { return sink = s, S_OK; }
    HRESULT Unadvise(IDataPipeEvents*) override { return sink = nullptr, S_OK; }
    HRESULT QueryFlag5() override { return S_OK; }
    HRESULT QueryFlag6() override { return S_FALSE; }
    HRESULT GetPeerRanges(IRangesSetter* setter) override { return setter->SetRanges(has->count(), has->data()); }
    HRESULT GetAssignedRanges(IRangesSetter*) override { return S_OK; }
    HRESULT GetRequestedRanges(IRangesSetter*) override { return S_OK; }
    HRESULT AssignRanges(std::uint32_t count, const range_record* first) override {
        assigned = range_list::from_records(count, first);
        ++assign_calls;
        return S_OK;
    }
    HRESULT QueryFlag11() override { return S_OK; }
    HRESULT GetMaxValue(std::uint64_t*) override { return S_OK; }
    HRESULT Open() override {
        if (sink != nullptr) sink->OnOpened();
        return S_OK;
    }
    HRESULT Close() override { return S_OK; }
    HRESULT GetBlockSize(std::uint32_t*) override { return S_OK; }
    HRESULT GetDispatchUnit(std::uint32_t*) override { return S_OK; }
    HRESULT SetDispatchUnit(std::uint32_t) override { return S_OK; }
    HRESULT GetResource(IResource**) override { return E_FAIL; }
    HRESULT IsLowId(std::uint32_t*) override { return S_OK; }
    HRESULT QueryValue20() override { return 1; }
    IDataPipeEvents* sink = nullptr;
    const range_list* has = nullptr;
    range_list assigned;
    std::size_t assign_calls = 0;
};

HRESULT bench_resource::GetDataPipe(IDataPipe** out) {
    *out = given ? nullptr : pipe;
    given = true;
    return S_OK;
}

// Each stub base brings its own IUnknown part, so a plain conversion of the task to IUnknown would
// be ambiguous.
class bench_task final : public stub<IErrorCorrect>,
                         public stub<IPriorityRangesGetter>,
                         public stub<IUndownloadRangesGetter>,
                         public stub<ITaskInfoForDispatcher> {
public:
    HRESULT GetCorruptRanges(IRangesSetter*) override { return S_OK; }
    // Gives the same answer for every resource and range; the scenario's barred lists are used by
    // assignment_round alone.
    HRESULT IsResourceClear(std::uint64_t, std::uint64_t, IDispatchedResource*, std::uint32_t* c) override {
        return *c = 1, S_OK;
    }
    HRESULT GetPartResources(std::uint64_t, std::uint64_t, IPartResourcesSetter*) override { return S_OK; }
    HRESULT GetPriorityRanges(IRangesSetter* setter) override { return setter->SetRanges(0, nullptr); }
    // Reads needed at the time of the call, so what the benchmark loop removes shows up in the
    // next turn.
    HRESULT GetUndownloadRanges(IRangesSetter* setter, std::uint64_t* size) override {
        *size = file_size;
        return setter->SetRanges(needed.count(), needed.data());
    }
    HRESULT GetTaskType(std::uint32_t*) override { return S_OK; }
    HRESULT GetLink(IStringSetter*) override { return S_OK; }
    HRESULT GetContentId(IStringSetter*) override { return S_FALSE; }
    HRESULT GetExtraText(IStringSetter*) override { return S_FALSE; }
    HRESULT GetFilePath(IStringSetter*) override { return S_OK; }
    HRESULT SetValue(std::uint32_t) override { return S_OK; }
    HRESULT QueryValue9(std::uint32_t*) override { return S_OK; }
    range_list needed;
};

void dispatcher_turn(benchmark::State& state) {
    kp_clock::use_manual();
    const scenario s = make_scenario();
    bench_task task;
    task.needed = s.needed;
    std::vector<bench_resource> resources(pipes);
    std::vector<bench_pipe> pipe_objects(pipes);
    for (int p = 0; p < pipes; ++p) {
        resources[p].pipe = &pipe_objects[p];
        pipe_objects[p].has = &s.has[p];
    }
    host_io_service io;
    IRangeDispatcherService* service = nullptr;
    kp_host_dispatch::create_range_dispatcher_service(io.service(), {}, &service);
    IRangeDispatcher* dispatcher = nullptr;
    service->RegisterTask(static_cast<IErrorCorrect*>(&task), static_cast<IPriorityRangesGetter*>(&task),
                          static_cast<IUndownloadRangesGetter*>(&task), static_cast<ITaskInfoForDispatcher*>(&task),
                          &dispatcher);
    std::vector<IResource*> faces;
    for (auto& r : resources) faces.push_back(&r);
    dispatcher->AddResources(pipes, faces.data());
    io.poll();

    const range_assigner grid(dispatch_geometry{file_size}, {}, {});
    std::size_t written = 0;
    std::size_t turns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // One unit of every pipe arrives, as when each peer has sent its
        // next unit since the last turn. The needed bytes start over while
        // there are still more than the pipes can hold, so that a pipe never
        // runs out of bytes its peer has (and is never given up on).
        if (task.needed.total() < 8 * pipes * unit) task.needed = s.needed;
        for (auto& p : pipe_objects) {
            if (p.assigned.empty()) continue;
            const range_record first = p.assigned.records().front();
            const range_record cell = grid.unit_at(first.start);
            const std::uint64_t end = std::min(first.start + first.length, cell.start + cell.length);
            task.needed.remove(first.start, end - first.start);
            p.assigned.remove(first.start, end - first.start);
            p.sink->OnDataReceived(first.start, end - first.start);
        }
        for (auto& p : pipe_objects) p.assign_calls = 0;
        state.ResumeTiming();
        io.poll();
        state.PauseTiming();
        for (const auto& p : pipe_objects) written += p.assign_calls;
        ++turns;
        state.ResumeTiming();
    }
    std::size_t busy = 0;
    for (const auto& p : pipe_objects) busy += !p.assigned.empty();
    // Pipes holding work after the last turn, and assignments written per
    // turn (every pipe, when each is refilled on every turn).
    state.counters["pipes_given_work"] = static_cast<double>(busy);
    state.counters["assignments_per_turn"] = turns == 0 ? 0.0 : static_cast<double>(written) / turns;

    service->UnregisterTask(dispatcher);
    dispatcher->Release();
    service->Release();
    kp_clock::use_real();
}
BENCHMARK(dispatcher_turn)->Unit(benchmark::kMillisecond);

}  // namespace

// Stays outside the unnamed namespace because it defines main, which must be at global scope.
BENCHMARK_MAIN();
