// The dispatcher objects: the COM faces through which the host's range
// dispatcher reads a task.
//
// - CErrorCorrect: IErrorCorrect over an error_correct_interface.
// - CPriorityRangesGetter: IPriorityRangesGetter over a
//   priority_ranges_getter.
// - CUndownloadRangesGetter: IUndownloadRangesGetter over an
//   uncomplete_ranges_getter.
// - CTaskInfoForDispatcher: ITaskInfoForDispatcher over a
//   task_info_for_dispatcher.
//
// Each starts with count 1, held by the logic that makes it, and holds its
// logic without a reference. The logic calls forget_logic before it goes;
// from then on every slot answers E_FAIL and calls nothing, so a dispatcher
// that still holds the object never reaches a deleted logic.
//
// Kernel thread only; no locks.
#pragma once

#include <cstdint>

#include "kp_common/com_utility/unknown_base.h"
#include "platform/host_api/dispatcher_objects.h"
#include "task/dispatcher_faces.h"

class CErrorCorrect : public CUnknownSingleThread, public IErrorCorrect {
public:
    explicit CErrorCorrect(error_correct_interface* logic);

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    HRESULT GetCorruptRanges(IRangesSetter* setter) override;
    HRESULT IsResourceClear(std::uint64_t start, std::uint64_t length, IDispatchedResource* resource,
                            std::uint32_t* clear) override;
    HRESULT GetPartResources(std::uint64_t start, std::uint64_t length, IPartResourcesSetter* callback) override;

    void forget_logic() { _logic = nullptr; }

private:
    error_correct_interface* _logic;
};

class CPriorityRangesGetter : public CUnknownSingleThread, public IPriorityRangesGetter {
public:
    explicit CPriorityRangesGetter(priority_ranges_getter* logic);

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    HRESULT GetPriorityRanges(IRangesSetter* setter) override;

    void forget_logic() { _logic = nullptr; }

private:
    priority_ranges_getter* _logic;
};

class CUndownloadRangesGetter : public CUnknownSingleThread, public IUndownloadRangesGetter {
public:
    explicit CUndownloadRangesGetter(uncomplete_ranges_getter* logic);

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    HRESULT GetUndownloadRanges(IRangesSetter* setter, std::uint64_t* file_size) override;

    void forget_logic() { _logic = nullptr; }

private:
    uncomplete_ranges_getter* _logic;
};

class CTaskInfoForDispatcher : public CUnknownSingleThread, public ITaskInfoForDispatcher {
public:
    explicit CTaskInfoForDispatcher(task_info_for_dispatcher* logic);

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    HRESULT GetTaskType(std::uint32_t* type) override;
    HRESULT GetLink(IStringSetter* setter) override;
    HRESULT GetContentId(IStringSetter* setter) override;
    HRESULT GetExtraText(IStringSetter* setter) override;
    HRESULT GetFilePath(IStringSetter* setter) override;
    HRESULT SetValue(std::uint32_t value) override;
    HRESULT QueryValue9(std::uint32_t* value) override;

    void forget_logic() { _logic = nullptr; }

private:
    task_info_for_dispatcher* _logic;
};

// Each asks `object` for one of the four interfaces: referenced for the
// caller, or null when the object is null or does not answer it.
IErrorCorrect* query_error_correct(IUnknown* object);
IPriorityRangesGetter* query_priority_ranges_getter(IUnknown* object);
IUndownloadRangesGetter* query_undownload_ranges_getter(IUnknown* object);
ITaskInfoForDispatcher* query_task_info_for_dispatcher(IUnknown* object);
