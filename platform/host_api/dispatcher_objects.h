// The dispatcher objects: the four faces through which the host's range
// dispatcher (range_dispatcher.h) asks a download task which ranges are
// corrupt, which have priority, which are still to be downloaded, and facts
// about the task. The task makes one object of each and hands them to
// IRangeDispatcherService::RegisterTask.
//
// Rules shared by every operation here:
// - The dispatcher calls them on the kernel thread; they take no lock.
// - They answer from the task's state at the time of the call and complete
//   before they return.
// - Ranges go out through the caller's IRangesSetter as one range array
//   (range_record.h); strings through the caller's IStringSetter (slot 3),
//   once, before the call returns.
// - Results are 0 unless stated.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/host_api/range_record.h"

struct IDispatchedResource;
struct IRangesSetter;
struct IStringSetter;

inline constexpr IID IID_IErrorCorrect = "{5C3695B2-7050-4CD4-BB1D-47092A7F71EA}"_guid;
inline constexpr IID IID_IPriorityRangesGetter = "{E612FF4A-38E3-4591-AE84-EF17A38D6D77}"_guid;
inline constexpr IID IID_IUndownloadRangesGetter = "{AFB5020F-92F5-40E9-A323-6B22844EF0E8}"_guid;
inline constexpr IID IID_ITaskInfoForDispatcher = "{03F91861-E5C3-46E8-B2BD-F654A45CCA73}"_guid;

// The task type that ITaskInfoForDispatcher::GetTaskType writes for an eMule
// download.
inline constexpr std::uint32_t dispatcher_task_type_emule = 2;

// The dispatcher's receiver of the per-resource ranges of one part
// (IErrorCorrect::GetPartResources). No IID: the kernel never queries it.
struct IPartResourcesSetter : IUnknown {
    // slot 3: one resource and the ranges of the part it delivered. `url` is
    // the resource's url (length 0 when it has none); the array is valid
    // during the call only. The result is ignored.
    virtual HRESULT SetResourceRanges(std::uint32_t url_length, const char* url, std::uint32_t count,
                                      const range_record* first) = 0;
};

struct IErrorCorrect : IUnknown {
    // slot 3: the corrupt ranges, in the order they were found. `setter` may
    // be null: the ranges are computed and nothing is called.
    virtual HRESULT GetCorruptRanges(IRangesSetter* setter) = 0;
    // slot 4: writes 1 to `clear` when `resource` is not blamed for the range
    // [start, start + length), 0 when it delivered corrupt data there.
    virtual HRESULT IsResourceClear(std::uint64_t start, std::uint64_t length, IDispatchedResource* resource,
                                    std::uint32_t* clear) = 0;
    // slot 5: for the part [start, start + length), calls `callback` once per
    // resource that delivered data into it.
    virtual HRESULT GetPartResources(std::uint64_t start, std::uint64_t length, IPartResourcesSetter* callback) = 0;
};

struct IPriorityRangesGetter : IUnknown {
    // slot 3: the ranges to fetch first.
    virtual HRESULT GetPriorityRanges(IRangesSetter* setter) = 0;
};

struct IUndownloadRangesGetter : IUnknown {
    // slot 3: the ranges still to be downloaded, and the file size through
    // `file_size`.
    virtual HRESULT GetUndownloadRanges(IRangesSetter* setter, std::uint64_t* file_size) = 0;
};

struct ITaskInfoForDispatcher : IUnknown {
    // slot 3: the task type (dispatcher_task_type_emule).
    virtual HRESULT GetTaskType(std::uint32_t* type) = 0;
    // slot 4: the task's ed2k file link, without optional parts.
    virtual HRESULT GetLink(IStringSetter* setter) = 0;
    // slot 5: the file's content id: 0 with the text handed to the setter
    // when it is known, else 1 and the setter is not called.
    virtual HRESULT GetContentId(IStringSetter* setter) = 0;
    // slot 6: a further text, with the rule of slot 5. An eMule task has
    // none: it answers 1 and leaves the setter untouched.
    virtual HRESULT GetExtraText(IStringSetter* setter) = 0;
    // slot 7: the full path of the task's file.
    virtual HRESULT GetFilePath(IStringSetter* setter) = 0;
    // slot 8: a value from the dispatcher; an eMule task ignores it.
    virtual HRESULT SetValue(std::uint32_t value) = 0;
    // slot 9: writes 0.
    virtual HRESULT QueryValue9(std::uint32_t* value) = 0;
};
