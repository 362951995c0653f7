// A host-side task object for tests of the host API object's events: it
// answers IEmuleTask and IUnknown, counts its references, and runs
// `on_destroy` when its last reference goes, before it deletes itself (as
// the kernel's task object does). Every task operation answers E_NOTIMPL.
#pragma once

#include <atomic>
#include <functional>

#include "platform/host_api/task_object.h"

// The destructor is private, so an instance can live only on the heap and ends through Release();
// a local variable or an outside delete does not compile. A test can watch references() to see
// whether the code under test gives back each reference it took.
class fake_emule_task final : public IEmuleTask {
public:
    // One reference, the creator's.
    fake_emule_task() = default;

    // Runs while the object is still whole but its count is already 0. The callback must not take
    // and release a reference: the count would go to 1 and back to 0, entering the destroying
    // branch a second time. It may be left empty.
    std::function<void()> on_destroy;
    // A momentary value if other threads hold references, and not callable after the last
    // Release().
    ULONG references() const { return _references.load(); }

    // The three accepted interfaces share one pointer, and success adds a reference the caller
    // must release. For another id the output is set to null and the count stays as it was.
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IEmuleTask || iid == IID_ITask) {
            *out = static_cast<IEmuleTask*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++_references; }
    ULONG Release() override {
        // The result is kept in a local because members are gone after delete this. The atomic
        // decrement lets exactly one caller see 0. For example, creation gives 1, a query 2, and
        // two releases 1 and then 0.
        const ULONG left = --_references;
        if (left == 0) {
            if (on_destroy) on_destroy();
            delete this;
        }
        return left;
    }

    // From here on, output arguments are left untouched, so a caller's variables keep their
    // earlier values.
    HRESULT Start() override { return E_NOTIMPL; }
    HRESULT StopAndWait() override { return E_NOTIMPL; }
    HRESULT RequestStop() override { return E_NOTIMPL; }
    HRESULT GetStopEvent(std::uintptr_t*) override { return E_NOTIMPL; }
    HRESULT IsStopping() override { return E_NOTIMPL; }
    HRESULT GetConnectInfo(IConnectInfo**) override { return E_NOTIMPL; }
    HRESULT GetDataInput(IDataInput**, std::uint32_t) override { return E_NOTIMPL; }
    HRESULT GetDataOutput(IDataOutput**, std::uintptr_t) override { return E_NOTIMPL; }
    HRESULT GetResourceCount(std::uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetResourceInfo(std::uint32_t, resource_info_record*) override { return E_NOTIMPL; }
    HRESULT GetMessages(std::uint8_t*, std::uint32_t, std::uint32_t*, std::int32_t*) override { return E_NOTIMPL; }
    HRESULT SetResourceTuning(std::uint32_t, std::uint32_t, std::uint32_t) override { return E_NOTIMPL; }
    HRESULT SetResourceEntry(std::uint32_t, const resource_entry_record*) override { return E_NOTIMPL; }
    HRESULT SetTypeId(std::uint32_t) override { return E_NOTIMPL; }
    HRESULT GetTypeId(std::uint32_t*) override { return E_NOTIMPL; }
    HRESULT PostTaskCommand(std::uint32_t) override { return E_NOTIMPL; }
    HRESULT IsKindSupported(std::uint32_t) override { return E_NOTIMPL; }
    HRESULT GetSpeeds(std::uint32_t*, std::uint32_t*) override { return E_NOTIMPL; }
    HRESULT reserved_21(std::uint32_t) override { return E_NOTIMPL; }
    HRESULT reserved_22(std::uint32_t*) override { return E_NOTIMPL; }
    HRESULT SetSpeedLimiter(std::uint32_t, ISpeedLimiter*) override { return E_NOTIMPL; }
    HRESULT GetProgress(transfer_stat*) override { return E_NOTIMPL; }
    HRESULT SetSpeedupOption(std::uint32_t, std::uint32_t) override { return E_NOTIMPL; }
    HRESULT AddPipeSink(ITaskPipeSink*) override { return E_NOTIMPL; }
    HRESULT RemovePipeSink(ITaskPipeSink*) override { return E_NOTIMPL; }
    HRESULT SetReportInfo(std::uint32_t, const char*, std::uint32_t, const char*, std::int32_t) override {
        return E_NOTIMPL;
    }
    HRESULT GetFileLink(std::uint32_t, IStringSetter*) override { return E_NOTIMPL; }
    HRESULT GetContentId(IStringSetter*) override { return E_NOTIMPL; }
    HRESULT GetBlockIdDigest(IStringSetter*) override { return E_NOTIMPL; }
    HRESULT GetBlockIdList(IStringSetter*) override { return E_NOTIMPL; }
    HRESULT GetFileHash(IStringSetter*) override { return E_NOTIMPL; }
    HRESULT GetAichRoot(IStringSetter*) override { return E_NOTIMPL; }
    HRESULT GetStatistics(task_statistics*) override { return E_NOTIMPL; }
    HRESULT GetPeerInfoList(record_list**) override { return E_NOTIMPL; }

private:
    ~fake_emule_task() = default;
    std::atomic<ULONG> _references{1};
};
