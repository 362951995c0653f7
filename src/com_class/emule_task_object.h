// CEmuleTask: the COM object through which the host drives one eMule
// download task. It answers IEmuleTask3 (and IEmuleTask2, IEmuleTask,
// ITask), ITask3 (and ITask2) and IAcceleratable; IUnknown is the
// IAcceleratable face. Almost every slot forwards to the task: starts, stops
// and commands are posted to the kernel thread by the task, stop and wait
// and rename wait for it, and the records are copies taken under the task
// mutex. The object takes no lock of its own; its count is interlocked.
//
// The object owns its task, unless the upload manager runs that task as
// the upload task of its file at the final release. When it was made by the host API object
// (`owner` not null), the final release happens under the lock of the
// owner's task_object_map, and the task's entry leaves the map before the
// object's memory goes, so the kernel thread never references a dying
// object through the map. The task itself is then handed to
// deferred_task_deleter.
//
// The data input and output are reached on the kernel thread: the calls
// are sent there and waited for. The data output handed out holds a
// reference on this object and writes into the data manager the task has
// at each call (none while the task is stopped: writes are dropped and
// the output reports itself stopped), so it never outlives what it writes
// to. The data input is the data manager's own host object (verified data)
// or a new emule_data_input_uncheck over it (all written data). The slots
// whose kernel parts the task does not have (its host message object)
// answer E_FAIL.
#pragma once

#include <cstdint>

#include "kp_common/com_utility/unknown_base.h"
#include "platform/host_api/task_object.h"

class CEmuleInterface;
class emule_download_task;

class CEmuleTask : public IEmuleTask3, public ITask3, public IAcceleratable, public CUnknownMultiThread {
public:
    // Takes `task` over; `owner` (may be null) is the host API object whose
    // task_object_map holds this object. Count 1, the creator's.
    CEmuleTask(emule_download_task* task, CEmuleInterface* owner);
    ~CEmuleTask() override;

    emule_download_task* get_task() const { return _task_ptr; }

    // IUnknown, shared by the three faces.
    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override;

    // ITask (IEmuleTask3 and ITask3 share slots 3-25).
    HRESULT Start() override;
    HRESULT StopAndWait() override;
    HRESULT RequestStop() override;
    HRESULT GetStopEvent(std::uintptr_t* event) override;
    HRESULT IsStopping() override;
    HRESULT GetConnectInfo(IConnectInfo** connect_info) override;
    HRESULT GetDataInput(IDataInput** input, std::uint32_t verified_only) override;
    HRESULT GetDataOutput(IDataOutput** output, std::uintptr_t ignored) override;
    HRESULT GetResourceCount(std::uint32_t* count) override;
    HRESULT GetResourceInfo(std::uint32_t index, resource_info_record* record) override;
    HRESULT GetMessages(std::uint8_t* buffer, std::uint32_t buffer_size, std::uint32_t* filled_size,
                        std::int32_t* status) override;
    HRESULT SetResourceTuning(std::uint32_t kind_index, std::uint32_t value_a, std::uint32_t value_b) override;
    HRESULT SetResourceEntry(std::uint32_t index, const resource_entry_record* entry) override;
    HRESULT SetTypeId(std::uint32_t type_id) override;
    HRESULT GetTypeId(std::uint32_t* type_id) override;
    HRESULT PostTaskCommand(std::uint32_t mode) override;
    HRESULT IsKindSupported(std::uint32_t kind) override;
    HRESULT GetSpeeds(std::uint32_t* download_speed, std::uint32_t* upload_speed) override;
    HRESULT reserved_21(std::uint32_t value) override;
    HRESULT reserved_22(std::uint32_t* value) override;
    HRESULT SetSpeedLimiter(std::uint32_t kind, ISpeedLimiter* limiter) override;
    HRESULT GetProgress(transfer_stat* progress) override;
    HRESULT SetSpeedupOption(std::uint32_t index, std::uint32_t value) override;

    // IEmuleTask, IEmuleTask2, IEmuleTask3.
    HRESULT AddPipeSink(ITaskPipeSink* sink) override;
    HRESULT RemovePipeSink(ITaskPipeSink* sink) override;
    HRESULT SetReportInfo(std::uint32_t first_length, const char* first, std::uint32_t second_length,
                          const char* second, std::int32_t value) override;
    HRESULT GetFileLink(std::uint32_t flags, IStringSetter* setter) override;
    HRESULT GetContentId(IStringSetter* setter) override;
    HRESULT GetBlockIdDigest(IStringSetter* setter) override;
    HRESULT GetBlockIdList(IStringSetter* setter) override;
    HRESULT GetFileHash(IStringSetter* setter) override;
    HRESULT GetAichRoot(IStringSetter* setter) override;
    HRESULT GetStatistics(task_statistics* statistics) override;
    HRESULT GetPeerInfoList(record_list** list) override;
    HRESULT RenameFile(std::uint32_t name_length, const char* name) override;
    HRESULT GetFileName(IStringSetter* setter) override;
    HRESULT GetErrorCode(std::int32_t* error_code) override;

    // ITask2, ITask3.
    HRESULT reserved_26(std::uintptr_t first, std::uintptr_t second) override;
    HRESULT reserved_27() override;
    HRESULT SetOriginInfo(std::uint32_t version_length, const char* version, std::uint32_t product_flag,
                          std::uint32_t partner_id_length, const char* partner_id, std::uint32_t fourth_length,
                          const char* fourth) override;

    // IAcceleratable.
    HRESULT SetSpeedupParam(std::uint32_t length, const char* text) override;
    HRESULT GetSpeedupParam(IStringSetter* setter) override;

    // Kernel thread: the targets of the sent data-object calls; 0 with a
    // reference in *out, else E_FAIL and null.
    std::int32_t query_data_output(IDataOutput** out);
    std::int32_t query_data_input(IDataInput** out, std::uint32_t verified_only);
    // Kernel thread: 1 when the upload manager runs this object's task as
    // the upload task of its file, else 0.
    std::int32_t is_taken_over();

private:
    // Which identity string an identity slot hands out.
    enum class id_string { hash, cid, bcid_list, aich_root, bcid_digest };
    // The identity string into the setter: -779 when empty, -4 when longer
    // than `limit` bytes (0: no limit), else the setter's result.
    HRESULT write_id_string(id_string which, std::size_t limit, IStringSetter* setter);

    emule_download_task* _task_ptr;
    CEmuleInterface* const _owner;
    // The counts of the last GetResourceCount.
    std::uint32_t _emule_resources = 0;
    std::uint32_t _p2sp_resources = 0;
    std::uint32_t _bt_resources = 0;
};
