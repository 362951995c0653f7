// The sub-task objects: an eMule sub task of a download that the host runs by
// other means (plain p2sp or BitTorrent). The kernel asks the maker's hub
// whether the host's file has an eMule identity and, when it has, finds and
// serves eMule peers for it while the data stays in the host's download.
//
// ISubTask is the generic sub-task face, shared with the host's own sub
// tasks; IEmuleSubTask and ISubTask2 both extend it. The kernel's sub-task
// object answers ISubTask, IEmuleSubTask and IUnknown with its IEmuleSubTask
// face and ISubTask2 with its ISubTask2 face.
//
// The rules of task_object.h hold here too: host threads call every slot,
// results are 0 unless stated, an answer is S_OK for true and S_FALSE for
// false, strings go in as (length, characters), a needed null pointer answers
// E_INVALIDARG unless the slot says otherwise.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/host_api/task_object.h"
#include "platform/host_api/task_records.h"

struct ISpeedLimiter;

inline constexpr IID IID_ISubTask = "{DC56645A-F99C-4A67-B3A8-0D4893BE673B}"_guid;
inline constexpr IID IID_ISubTask2 = "{675C7A0B-6558-41EC-ADF4-4FF49D5899B6}"_guid;
inline constexpr IID IID_IEmuleSubTask = "{0D5E819A-FF7F-42A7-B605-8BCE3C15448F}"_guid;

struct ISubTask : IUnknown {
    // slot 3: start the sub task.
    // Asynchronous: the hub query is sent and the call returns 0 at once.
    // Completion is not reported by a call: the answer arrives later on the
    // kernel thread, never inside this call; when the hub knows the file, the
    // eMule sub task starts and its resources appear (GetResourceCount);
    // when it does not or the query fails, IsFinished answers true.
    // Cancellation: Stop; after it returns, no answer of that query is
    // handled.
    virtual HRESULT Start() = 0;
    // slot 4: stops and deletes the eMule sub task and drops the hub query.
    virtual HRESULT Stop() = 0;
    // slot 5: the sub task's resource count; 0 while no sub task runs.
    virtual HRESULT GetResourceCount(std::uint32_t* count) = 0;
    // slot 6: resource `index` of the running sub task; writes nothing while
    // none runs. An index past the end gives state 0 and the url "unknown".
    virtual HRESULT GetResourceInfo(std::uint32_t index, resource_info_record* record) = 0;
    // slot 7: hands the first peer of the sub task to the host's range
    // dispatcher; nothing while no sub task runs. Both arguments are ignored.
    virtual HRESULT AddFirstSourceResource(std::uint32_t ignored_length, const char* ignored_text) = 0;
    // slot 8: answer: the sub task is finished (the hub does not know the
    // file, the query failed, or the running sub task has received nothing
    // for longer than the sub-task time-out since it started).
    virtual HRESULT IsFinished() = 0;
    // slot 9: the download speed in bytes per second; the second value is
    // always 0.
    virtual HRESULT GetSpeeds(std::uint32_t* download_speed, std::uint32_t* upload_speed) = 0;
    // slot 10: a host resource-setting entry for the running sub task (index 0
    // to 10; a larger index answers E_INVALIDARG); nothing while none runs.
    virtual HRESULT SetResourceEntry(std::uint32_t index, const resource_entry_record* entry) = 0;
    // slot 11: no effect.
    virtual HRESULT reserved_11(std::uint32_t first, std::uint32_t second) = 0;
    // slot 12: the downloaded and uploaded byte totals of the sub task's
    // resources; zeros while none runs.
    virtual HRESULT GetByteTotals(std::uint64_t* downloaded, std::uint64_t* uploaded) = 0;
    // slot 13: kind 1 with a limiter makes the primary speed limit, kind 0
    // with a limiter the secondary; other kinds and a null limiter do nothing.
    virtual HRESULT SetSpeedLimiter(std::uint32_t kind, ISpeedLimiter* limiter) = 0;
    // slot 14: the sub task's transfer counters (zeros while none runs);
    // `stat` may be null (nothing is written).
    virtual HRESULT GetTransferStat(transfer_stat* stat) = 0;
};

struct ISubTask2 : ISubTask {
    // slot 15: the origin record (version text, product flag, partner id, a
    // fourth text). It goes to the running sub task, or is kept for the next
    // one when none runs yet. 1 when the object has no sub-task state.
    virtual HRESULT SetOriginInfo(std::uint32_t version_length, const char* version, std::uint32_t product_flag,
                                  std::uint32_t partner_id_length, const char* partner_id, std::uint32_t fourth_length,
                                  const char* fourth) = 0;
};

struct IEmuleSubTask : ISubTask {
    // slot 15: adds a pipe sink to the running sub task (no reference held);
    // nothing while none runs.
    virtual HRESULT AddPipeSink(ITaskPipeSink* sink) = 0;
    // slot 16: removes a pipe sink from the running sub task.
    virtual HRESULT RemovePipeSink(ITaskPipeSink* sink) = 0;
};
