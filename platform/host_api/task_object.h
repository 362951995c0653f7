// The task objects: the COM objects through which the host drives one eMule
// download task (ITask, ITask2, ITask3, IEmuleTask, IEmuleTask2, IEmuleTask3,
// IAcceleratable) or a file it only shares (the upload task object, which
// answers IEmuleTask2 and ITask2), and the host's pipe sink that a task tells
// about its pipes and host sub tasks.
//
// Rules shared by every operation here:
// - The host calls every slot from its own threads; none may be called on
//   the kernel thread unless it says so, and StopAndWait never is.
// - Results are 0 unless stated. An "answer" is S_OK (0) for true and
//   S_FALSE (1) for false.
// - Strings going in are (32-bit length, characters) pairs with no
//   terminator needed; strings coming out are handed to the caller's
//   IStringSetter (its slot 3) at most once, before the call returns.
// - A null pointer argument that an operation needs answers E_INVALIDARG and
//   nothing is done, unless the operation says what it does then.
// - Values that a slot takes and ignores are pointer-sized (std::uintptr_t):
//   the host's 32-bit Windows ABI passes them in 32-bit words whose meaning
//   is not known from the host's interface, so
//   they may carry a pointer.
//
// Interface layout (a choice of this ABI: the host relies on the slots of the
// final faces, not on where each predecessor ends):
//   ITask        slots 3-25
//   ITask2       ITask + slots 26-27
//   ITask3       ITask2 + slot 28
//   IEmuleTask   ITask + slots 26-36
//   IEmuleTask2  IEmuleTask + slots 37-38
//   IEmuleTask3  IEmuleTask2 + slot 39
// so that a pointer to any face calls the same slots as the final faces.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/host_api/task_records.h"

struct IStringSetter;
struct IConnectInfo;
struct IDataInput;
struct IDataOutput;
struct IDataPipe;
struct ISpeedLimiter;
struct ISubTask;

inline constexpr IID IID_ITask = "{84B63C19-BEB8-457E-8160-AC89577F5AE2}"_guid;
inline constexpr IID IID_ITask2 = "{86861720-5499-411A-A21B-202A174B159B}"_guid;
inline constexpr IID IID_ITask3 = "{1199FEDE-82A1-474A-8D7C-867E1F5E05CC}"_guid;
inline constexpr IID IID_IEmuleTask = "{79A186AB-42F4-4496-938B-A8A0866AC889}"_guid;
inline constexpr IID IID_IEmuleTask2 = "{346F2ABF-C5FB-4819-9015-D0CBB678DB2A}"_guid;
inline constexpr IID IID_IEmuleTask3 = "{A74BF155-4031-4658-B6A8-0BD829246C5E}"_guid;
inline constexpr IID IID_IAcceleratable = "{51E3A239-0FAC-4A49-9C7B-E51B24D62496}"_guid;

// The state values of a task, as the statistics record and the task-ended
// event carry them.
inline constexpr std::uint32_t task_state_running = 0;
inline constexpr std::uint32_t task_state_stopped = 10;
inline constexpr std::uint32_t task_state_complete = 11;
inline constexpr std::uint32_t task_state_failed = 12;

// The error codes (IEmuleTask3::GetErrorCode) of a task whose start failed
// before the data manager reported a data error code (10000 to 10013; 40001
// never ends a task) or an open result (a Win32 code).
inline constexpr std::int32_t task_error_duplicate = -1;     // the file is a running task
inline constexpr std::int32_t task_error_bad_location = -2;  // the file name or a folder cannot be used
inline constexpr std::int32_t task_error_open_failed = -3;   // the open failed without a file code
inline constexpr std::int32_t task_error_logic_start = -5;   // the download logic did not start

// Results of the identity-string operations.
inline constexpr HRESULT task_result_missing_argument = -11;
inline constexpr HRESULT task_result_buffer_too_small = -4;
inline constexpr HRESULT task_result_not_known_yet = -779;

// A host object that a task tells about its host sub tasks and its pipes.
// The task calls it on the kernel thread and holds no reference on it: the
// host removes a sink (RemovePipeSink) before it releases it. No IID: the
// kernel never queries it. Results are ignored.
// Pipe notices arrive at slots 5 and 6 from every kind of task (download task
// and sub task alike).
struct ITaskPipeSink : IUnknown {
    // slot 3: a host sub task (its ISubTask face) now works for the task.
    virtual HRESULT OnSubTaskAdded(ISubTask* sub_task) = 0;
    // slot 4: that host sub task stopped working for the task.
    virtual HRESULT OnSubTaskRemoved(ISubTask* sub_task) = 0;
    // slot 5: the task made a pipe to a peer.
    virtual HRESULT OnPipeCreated(IDataPipe* pipe) = 0;
    // slot 6: the pipe is closed; the sink drops the pointer now.
    virtual HRESULT OnPipeClosed(IDataPipe* pipe) = 0;
};

// The generic task face, shared with the host's own tasks.
struct ITask : IUnknown {
    // slot 3: start the task.
    // Asynchronous: the start is posted to the kernel thread and the call
    // returns 0 at once. Completion, at most once per start and never inside
    // this call: a task made by CreateDownloadTask or ResumeDownloadTask
    // raises IEmuleEvents::OnTaskStarted on the kernel thread; a refused
    // start (the file is already a running task, or its data cannot be
    // opened) raises no event and leaves state 12 and the error code
    // (IEmuleTask3::GetErrorCode) in the statistics record. A task in state 0
    // or 11 ignores the start. Cancellation: RequestStop or StopAndWait; a
    // start that is still queued runs, and the stop follows it.
    virtual HRESULT Start() = 0;
    // slot 4: request the stop and block until the task has stopped (returns
    // at once for a stopped task). Never called on the kernel thread.
    virtual HRESULT StopAndWait() = 0;
    // slot 5: request the stop.
    // Asynchronous: the stop is posted to the kernel thread (once, however
    // often this is called while it runs) and the call returns 0 at once.
    // Completion, at most once per stop and never inside this call:
    // IEmuleEvents::OnTaskEnded with the final state, then the stop event
    // (slot 6) is signalled; it stays signalled until the next stop request.
    // There is no cancellation: a requested stop always runs.
    virtual HRESULT RequestStop() = 0;
    // slot 6: the task's manual-reset stop event, as the pointer-sized handle
    // of the platform's manual_reset_event; valid while the object lives.
    virtual HRESULT GetStopEvent(std::uintptr_t* event) = 0;
    // slot 7: answer: the task is stopping (a stop is requested, not finished).
    virtual HRESULT IsStopping() = 0;
    // slot 8: the task's host message object, queried for IConnectInfo
    // (referenced for the caller).
    virtual HRESULT GetConnectInfo(IConnectInfo** connect_info) = 0;
    // slot 9: the task's data as an IDataInput (referenced for the caller):
    // verified data only when `verified_only` is not 0, else all written data.
    virtual HRESULT GetDataInput(IDataInput** input, std::uint32_t verified_only) = 0;
    // slot 10: the task's IDataOutput (referenced for the caller).
    virtual HRESULT GetDataOutput(IDataOutput** output, std::uintptr_t ignored) = 0;
    // slot 11: refreshes the three resource counts (eMule peers, p2sp and
    // BitTorrent sub-task resources) and writes their sum; `count` may be null.
    virtual HRESULT GetResourceCount(std::uint32_t* count) = 0;
    // slot 12: resource `index`, counted against the counts of the last
    // GetResourceCount; an index at or past their sum writes nothing. Always 0.
    virtual HRESULT GetResourceInfo(std::uint32_t index, resource_info_record* record) = 0;
    // slot 13: takes the task's user-visible messages out of its host message
    // object (that object's slot 12 with the same arguments; its answer).
    // `status` is -4 when the buffer is too small.
    virtual HRESULT GetMessages(std::uint8_t* buffer, std::uint32_t buffer_size, std::uint32_t* filled_size,
                                std::int32_t* status) = 0;
    // slot 14: stores two tuning values at position `kind_index` (0 to 2); a
    // larger index answers E_INVALIDARG.
    virtual HRESULT SetResourceTuning(std::uint32_t kind_index, std::uint32_t value_a, std::uint32_t value_b) = 0;
    // slot 15: stores a host resource-setting entry at `index` (0 to 10); a
    // larger index answers E_INVALIDARG and nothing is stored.
    virtual HRESULT SetResourceEntry(std::uint32_t index, const resource_entry_record* entry) = 0;
    // slot 16
    virtual HRESULT SetTypeId(std::uint32_t type_id) = 0;
    // slot 17: 5213 unless set.
    virtual HRESULT GetTypeId(std::uint32_t* type_id) = 0;
    // slot 18: sets the task's acceleration mode (0 or 1).
    // Asynchronous: the change is posted to the kernel thread and the call
    // returns 0 at once; nothing reports its completion. The object keeps
    // itself referenced while it posts.
    virtual HRESULT PostTaskCommand(std::uint32_t mode) = 0;
    // slot 19: answer: the task accepts this kind (0 and 1 for a download).
    virtual HRESULT IsKindSupported(std::uint32_t kind) = 0;
    // slot 20: download and upload speed in bytes per second (the statistics
    // record's words at 2092 and 2096).
    virtual HRESULT GetSpeeds(std::uint32_t* download_speed, std::uint32_t* upload_speed) = 0;
    // slot 21: no effect.
    virtual HRESULT reserved_21(std::uint32_t value) = 0;
    // slot 22: writes 0.
    virtual HRESULT reserved_22(std::uint32_t* value) = 0;
    // slot 23: the host limiter of a kind (1: the primary speed limit, 0: the
    // secondary). Outside an acceleration-mode change it is remembered for the
    // next start (the first one given for a kind is kept); during one, both
    // speed limits join it, or the host's default group when it is null.
    virtual HRESULT SetSpeedLimiter(std::uint32_t kind, ISpeedLimiter* limiter) = 0;
    // slot 24: the sum of the task's own transfer counters and those of its
    // host p2sp and BitTorrent sub tasks; `progress` may be null.
    virtual HRESULT GetProgress(transfer_stat* progress) = 0;
    // slot 25: speed-up switch `index` (0 to 2) becomes on when `value` is 1;
    // other indexes are ignored.
    virtual HRESULT SetSpeedupOption(std::uint32_t index, std::uint32_t value) = 0;
};

struct ITask2 : ITask {
    // slot 26: no effect.
    virtual HRESULT reserved_26(std::uintptr_t first, std::uintptr_t second) = 0;
    // slot 27: no effect.
    virtual HRESULT reserved_27() = 0;
};

struct ITask3 : ITask2 {
    // slot 28: the task's origin record: a version text, a product flag, a
    // partner id and a fourth text (sent with the task's hub queries and
    // reports). E_FAIL without a task.
    virtual HRESULT SetOriginInfo(std::uint32_t version_length, const char* version, std::uint32_t product_flag,
                                  std::uint32_t partner_id_length, const char* partner_id, std::uint32_t fourth_length,
                                  const char* fourth) = 0;
};

struct IEmuleTask : ITask {
    // slot 26: adds a pipe sink (no reference is held).
    virtual HRESULT AddPipeSink(ITaskPipeSink* sink) = 0;
    // slot 27: removes a pipe sink; after it returns the task calls it no more.
    virtual HRESULT RemovePipeSink(ITaskPipeSink* sink) = 0;
    // slot 28: the report information sent with the download statistics
    // report: -11 when either text pointer is null (zero lengths give empty
    // texts).
    virtual HRESULT SetReportInfo(std::uint32_t first_length, const char* first, std::uint32_t second_length,
                                  const char* second, std::int32_t value) = 0;
    // slot 29: the task's ed2k file link, written with the link flags of
    // ed2k_file_link; 0, or 1 when writing fails.
    virtual HRESULT GetFileLink(std::uint32_t flags, IStringSetter* setter) = 0;
    // slot 30: the content id; -779 when not known yet, -4 when longer than
    // 20 bytes.
    virtual HRESULT GetContentId(IStringSetter* setter) = 0;
    // slot 31: the block-id digest; -779 when not known yet, -4 when longer
    // than 20 bytes.
    virtual HRESULT GetBlockIdDigest(IStringSetter* setter) = 0;
    // slot 32: the block-id list; -779 when not known yet.
    virtual HRESULT GetBlockIdList(IStringSetter* setter) = 0;
    // slot 33: the file hash, 16 raw bytes; -779 when not known yet.
    virtual HRESULT GetFileHash(IStringSetter* setter) = 0;
    // slot 34: the AICH root, 20 raw bytes; -779 when not known yet.
    virtual HRESULT GetAichRoot(IStringSetter* setter) = 0;
    // slot 35: a copy of the statistics record.
    virtual HRESULT GetStatistics(task_statistics* statistics) = 0;
    // slot 36: a new list of the task's peers (record_list of
    // peer_info_record); the snapshot is the one built at the previous call.
    // `list` may be null (nothing is made). The host frees the list with
    // ITravik::FreeRecordList.
    virtual HRESULT GetPeerInfoList(record_list** list) = 0;
};

// The upload task object (a file the host only shares) answers IEmuleTask2
// and ITask2 (and ITask, IEmuleTask, IUnknown with its IEmuleTask2 face),
// with fixed answers: Start does nothing; StopAndWait and RequestStop signal
// the stop event at once; IsStopping answers true; GetConnectInfo,
// GetDataInput, GetDataOutput and GetFileName answer E_FAIL; the resource
// count, speeds and slot 22 write 0; GetMessages writes a filled size of 4
// and, when the buffer holds 4 bytes, zeroes them (a message count of 0) with
// status 0, else status -4; GetTypeId writes 5213; IsKindSupported answers
// false; GetProgress zeroes the record; the identity strings answer -779;
// GetStatistics writes a zero record with state 11 and data ready 1;
// GetPeerInfoList lists the peers of the kernel's running upload for the file
// (or stores null). Every other slot answers 0 and does nothing.
struct IEmuleTask2 : IEmuleTask {
    // slot 37: renames the file (sent to the kernel thread and waited for):
    // 0 renamed, 1 refused; E_FAIL without a task.
    virtual HRESULT RenameFile(std::uint32_t name_length, const char* name) = 0;
    // slot 38: the file name; the setter's result; E_FAIL without a task.
    virtual HRESULT GetFileName(IStringSetter* setter) = 0;
};

struct IEmuleTask3 : IEmuleTask2 {
    // slot 39: the task's error code (0, one of the task_error_ codes above,
    // else a data error code or the data manager's open result); E_FAIL
    // without a task.
    virtual HRESULT GetErrorCode(std::int32_t* error_code) = 0;
};

// Speed-up parameter of a task; also answered by the host's own sub tasks.
struct IAcceleratable : IUnknown {
    // slot 3: sets the speed-up parameter; E_FAIL without a task.
    virtual HRESULT SetSpeedupParam(std::uint32_t length, const char* text) = 0;
    // slot 4: the speed-up parameter, written into the setter when one is
    // given (it may be null); answer: the parameter is not empty. E_FAIL
    // without a task.
    virtual HRESULT GetSpeedupParam(IStringSetter* setter) = 0;
};
