// The host's sub-task factories and the host sub tasks they make.
//
// Besides its eMule peers, a download task can have the host fetch the same
// file by the host's own transfer methods: a p2sp sub task and a BitTorrent
// sub task, made by the factory services IP2spSubTaskFactory and
// IBtSubTaskFactory. A host sub task reads and writes the task's data through
// the kernel's IDataInput and IDataOutput, feeds its sources into the task's
// range dispatcher (through its IHostSubTaskSource face), and reports its
// counts, byte totals and transfer counters, which the task adds to its
// statistics.
//
// Rules shared by every operation here:
// - Every call runs on the kernel thread, in both directions.
// - The kernel calls some IHostSubTask slots while it holds a task's lock,
//   so no operation of a host sub task may wait for another thread.
// - Strings going in are (32-bit length, characters) pairs.
// - Results are 0 unless stated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/com.h"
#include "platform/host_api/sub_task_object.h"

struct IConnectInfo;
struct IDataInput;
struct IDataOutput;
struct IHostSubTaskSource;

inline constexpr IID IID_IP2spSubTaskFactory = "{CF9EF3F6-C62D-4CD7-A5DF-9DA74392F5D7}"_guid;
inline constexpr IID IID_IBtSubTaskFactory = "{29AF5E70-1FD6-4A46-A9FC-F7C2746AC187}"_guid;
inline constexpr IID IID_IP2spSubTaskEvents = "{9AEDB3BD-AD56-4677-8B5F-53D266894F9F}"_guid;
// Our own id (none is given): the face of the owner object that a host p2sp
// sub task passes to IP2spSubTaskEvents::OnOwnerReady.
inline constexpr IID IID_IHostSubTaskOwner = "{83051F51-FC33-4E07-988E-06AB878C41F9}"_guid;

// The resource state that counts as transferring in a host sub task's
// resource records (ISubTask::GetResourceInfo).
inline constexpr std::uint32_t host_sub_task_resource_transferring = 2;

// The statistics record of a host p2sp sub task (IHostSubTask::GetStatistics).
// The kernel reads three fields: the active source count at byte 12 and the
// downloaded and uploaded byte totals at bytes 36 and 1088. The record is
// 1096 bytes (our choice: it ends with the last field the kernel reads); the
// bytes between the fields belong to the host and are written as 0 by a host
// that has nothing to put there. The 64-bit field at 36 follows 32-bit
// fields, so the record is packed to 4 bytes.
#pragma pack(push, 4)
struct p2sp_statistics_record {
    std::uint32_t reserved_0[3];
    std::uint32_t active_sources;
    std::uint32_t reserved_16[5];
    std::uint64_t downloaded_bytes;
    std::uint8_t reserved_44[1044];
    std::uint64_t uploaded_bytes;
};
#pragma pack(pop)
static_assert(sizeof(p2sp_statistics_record) == 1096);
static_assert(offsetof(p2sp_statistics_record, active_sources) == 12);
static_assert(offsetof(p2sp_statistics_record, downloaded_bytes) == 36);
static_assert(offsetof(p2sp_statistics_record, uploaded_bytes) == 1088);

// The owner object of a host p2sp sub task. It has no operations of its own;
// the kernel queries it for IAcceleratable (task_object.h) to hand over a
// task's speed-up parameter.
struct IHostSubTaskOwner : IUnknown {};

// The kernel's sink of a host p2sp sub task, advised with
// IHostSubTask::AdviseEvents. Every slot returns 0; the values of slots 4 to
// 8 belong to the host and the kernel ignores them.
struct IP2spSubTaskEvents : IUnknown {
    // slot 3: the sub task's owner object is ready. When the task has a
    // speed-up parameter waiting, the kernel queries `owner` for
    // IHostSubTaskOwner and that for IAcceleratable, and hands the parameter
    // to IAcceleratable::SetSpeedupParam; the parameter is then no longer
    // waiting.
    virtual HRESULT OnOwnerReady(IUnknown* owner) = 0;
    // slot 4
    virtual HRESULT OnEvent4(std::uintptr_t value) = 0;
    // slot 5
    virtual HRESULT OnEvent5(std::uintptr_t v1, std::uintptr_t v2, std::uintptr_t v3, std::uintptr_t v4,
                             std::uintptr_t v5, std::uintptr_t v6, std::uintptr_t v7, std::uintptr_t v8,
                             std::uintptr_t v9, std::uintptr_t v10, std::uintptr_t v11) = 0;
    // slot 6
    virtual HRESULT OnEvent6(std::uintptr_t value) = 0;
    // slot 7
    virtual HRESULT OnEvent7(std::uintptr_t v1, std::uintptr_t v2, std::uintptr_t v3) = 0;
    // slot 8
    virtual HRESULT OnEvent8(std::uintptr_t v1, std::uintptr_t v2, std::uintptr_t v3, std::uintptr_t v4,
                             std::uintptr_t v5) = 0;
};

// A host sub task: the ISubTask face (slots 3 to 14) and the slots the
// kernel adds up to 23. The same pointer is the sub task's ISubTask face, so
// the kernel reports it to a task's pipe sinks as it is; it may also answer
// ISubTask2 (its SetOriginInfo gets the task's origin record).
//
// What the kernel calls of ISubTask on a host sub task:
// - 3 Start: its result is the result of starting the sub task (for a p2sp
//   sub task the kernel advises its events sink first).
// - 4 Stop (for a p2sp sub task the kernel un-advises its sink after it).
// - 5 GetResourceCount: the sub task's resource count.
// - 6 GetResourceInfo: the `state` of each resource;
//   host_sub_task_resource_transferring counts as a transferring source.
// - 9 GetSpeeds: the first value is read as the sub task's source count.
// - 12 GetByteTotals: downloaded and uploaded bytes.
// - 13 SetSpeedLimiter: kind 0 the secondary limiter, kind 1 the primary.
// - 14 GetTransferStat: the sub task's six transfer counters.
struct IHostSubTask : ISubTask {
    // slot 15: adds the kernel's events sink (no reference held; the kernel
    // un-advises it before it releases it).
    virtual HRESULT AdviseEvents(IP2spSubTaskEvents* sink) = 0;
    // slot 16: removes it; after the call the sub task calls it no more.
    virtual HRESULT UnadviseEvents(IP2spSubTaskEvents* sink) = 0;
    virtual HRESULT reserved_17() = 0;  // slot 17
    // slot 18: an object that takes the task's speed-up parameter when it
    // answers IAcceleratable (referenced for the caller), or null.
    virtual HRESULT GetSpeedupObject(IUnknown** object) = 0;
    virtual HRESULT reserved_19() = 0;  // slot 19
    // slot 20: the p2sp statistics record.
    virtual HRESULT GetStatistics(p2sp_statistics_record* record) = 0;
    virtual HRESULT reserved_21() = 0;  // slot 21
    // slot 22: the completed file's report, which goes to
    // IResourceReporter::ReportFile when there is no p2sp sub task for the
    // file's content id: size, content id (20 raw bytes), block-id digest and
    // final path.
    virtual HRESULT ReportResource(std::uint64_t file_size, std::uint32_t content_id_length, const char* content_id,
                                   std::uint32_t digest_length, const char* digest, std::uint32_t path_length,
                                   const char* path) = 0;
    // slot 23: the task's speed-up switch 1 (0 or 1).
    virtual HRESULT SetSpeedupSwitch(std::uint32_t value) = 0;
};

// The two factories. Slots 3 to 7 are not called by the kernel.
//
// CreateSubTask takes, in this order: the url and the speed-up parameter of
// the sub task (texts the factory interprets), the 64-bit file size, the
// task's message object, the range dispatcher's IHostSubTaskSource face, the
// task's data input and data output, and the sub task's flags; it stores the
// new sub task in `sub_task` (referenced for the caller; not started) or
// null. A negative result, or a null sub task, means no sub task is made.
// The factory references what it keeps of the interfaces. The speed limiters
// are given afterwards (ISubTask::SetSpeedLimiter).
struct IP2spSubTaskFactory : IUnknown {
    virtual HRESULT reserved_3() = 0;  // slot 3
    virtual HRESULT reserved_4() = 0;  // slot 4
    virtual HRESULT reserved_5() = 0;  // slot 5
    virtual HRESULT reserved_6() = 0;  // slot 6
    virtual HRESULT reserved_7() = 0;  // slot 7
    // slot 8. `reserved_a` and `reserved_b` are two values of the kernel's
    // caller passed through unchanged; `zero_a` and `zero_b` are always 0.
    virtual HRESULT CreateSubTask(std::uint32_t url_length, const char* url, std::uint32_t parameter_length,
                                  const char* parameter, std::uint32_t reserved_a, std::uint32_t reserved_b,
                                  std::uint64_t file_size, IConnectInfo* connect_info, IHostSubTaskSource* source,
                                  IDataInput* input, IDataOutput* output, std::uint32_t zero_a, std::uint32_t flag,
                                  std::uint32_t zero_b, IHostSubTask** sub_task) = 0;
};

struct IBtSubTaskFactory : IUnknown {
    virtual HRESULT reserved_3() = 0;  // slot 3
    virtual HRESULT reserved_4() = 0;  // slot 4
    virtual HRESULT reserved_5() = 0;  // slot 5
    virtual HRESULT reserved_6() = 0;  // slot 6
    virtual HRESULT reserved_7() = 0;  // slot 7
    // slot 8
    virtual HRESULT CreateSubTask(std::uint32_t url_length, const char* url, std::uint32_t parameter_length,
                                  const char* parameter, std::uint64_t file_size, IConnectInfo* connect_info,
                                  IHostSubTaskSource* source, IDataInput* input, IDataOutput* output,
                                  std::uint32_t flag, IHostSubTask** sub_task) = 0;
};
