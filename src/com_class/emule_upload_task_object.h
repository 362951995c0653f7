// CEmuleUploadTask: the task object that the host API hands out for a file
// the host only shares. It owns no kernel task: the upload manager keeps
// the shared files and runs their upload-only tasks itself. The object
// answers most operations with fixed values, keeps a stop event the host
// can wait on, and reads the peers of the upload manager's running task
// for the same file (copied on the kernel thread).
//
// Faces: IEmuleTask2 (also for ITask, IEmuleTask and IUnknown) and ITask2.
// Called on host threads.
#pragma once

#include <cstdint>
#include <string>

#include "kp_common/com_utility/unknown_base.h"
#include "platform/host_api/task_object.h"
#include "platform/win32/event.h"

class CEmuleUploadTask : public IEmuleTask2, public ITask2, public CUnknownMultiThread {
public:
    // The result of the identity-string slots: not known yet.
    static constexpr HRESULT id_not_known = -779;
    static constexpr std::uint32_t type_id = 5213;

    // `file_key`: the 16 bytes of the file hash. Count 1, the creator's.
    explicit CEmuleUploadTask(std::string file_key);
    ~CEmuleUploadTask() override = default;

    const std::string& file_key() const { return _file_key; }

    // IUnknown, shared by both faces.
    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    // ITask (slots 3 to 25 of both faces)
    HRESULT Start() override { return S_OK; }
    HRESULT StopAndWait() override;
    HRESULT RequestStop() override;
    HRESULT GetStopEvent(std::uintptr_t* event) override;
    HRESULT IsStopping() override { return S_OK; }
    HRESULT GetConnectInfo(IConnectInfo**) override { return E_FAIL; }
    HRESULT GetDataInput(IDataInput**, std::uint32_t) override { return E_FAIL; }
    HRESULT GetDataOutput(IDataOutput**, std::uintptr_t) override { return E_FAIL; }
    HRESULT GetResourceCount(std::uint32_t* count) override;
    HRESULT GetResourceInfo(std::uint32_t, resource_info_record*) override { return S_OK; }
    HRESULT GetMessages(std::uint8_t* buffer, std::uint32_t buffer_size, std::uint32_t* filled_size,
                        std::int32_t* status) override;
    HRESULT SetResourceTuning(std::uint32_t, std::uint32_t, std::uint32_t) override { return S_OK; }
    HRESULT SetResourceEntry(std::uint32_t, const resource_entry_record*) override { return S_OK; }
    HRESULT SetTypeId(std::uint32_t) override { return S_OK; }
    HRESULT GetTypeId(std::uint32_t* id) override;
    HRESULT PostTaskCommand(std::uint32_t) override { return S_OK; }
    HRESULT IsKindSupported(std::uint32_t) override { return S_FALSE; }
    HRESULT GetSpeeds(std::uint32_t* download_speed, std::uint32_t* upload_speed) override;
    HRESULT reserved_21(std::uint32_t) override { return S_OK; }
    HRESULT reserved_22(std::uint32_t* value) override;
    HRESULT SetSpeedLimiter(std::uint32_t, ISpeedLimiter*) override { return S_OK; }
    HRESULT GetProgress(transfer_stat* progress) override;
    HRESULT SetSpeedupOption(std::uint32_t, std::uint32_t) override { return S_OK; }

    // ITask2
    HRESULT reserved_26(std::uintptr_t, std::uintptr_t) override { return S_OK; }
    HRESULT reserved_27() override { return S_OK; }

    // IEmuleTask
    HRESULT AddPipeSink(ITaskPipeSink*) override { return S_OK; }
    HRESULT RemovePipeSink(ITaskPipeSink*) override { return S_OK; }
    HRESULT SetReportInfo(std::uint32_t, const char*, std::uint32_t, const char*, std::int32_t) override {
        return S_OK;
    }
    HRESULT GetFileLink(std::uint32_t, IStringSetter*) override { return S_OK; }
    HRESULT GetContentId(IStringSetter*) override { return id_not_known; }
    HRESULT GetBlockIdDigest(IStringSetter*) override { return id_not_known; }
    HRESULT GetBlockIdList(IStringSetter*) override { return id_not_known; }
    HRESULT GetFileHash(IStringSetter*) override { return id_not_known; }
    HRESULT GetAichRoot(IStringSetter*) override { return id_not_known; }
    HRESULT GetStatistics(task_statistics* statistics) override;
    HRESULT GetPeerInfoList(record_list** list) override;

    // IEmuleTask2
    HRESULT RenameFile(std::uint32_t, const char*) override { return S_OK; }
    HRESULT GetFileName(IStringSetter*) override { return E_FAIL; }

private:
    manual_reset_event _stop_event{false};
    std::string _file_key;
};
