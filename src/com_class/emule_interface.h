// CEmuleInterface: the host API object, the one object through which the
// host drives the kernel. The plug-in's initialise makes it and registers
// its ITravik face with the host; uninitialise withdraws and releases it.
//
// Faces: ITravik (which serves IEmule, IEmule2 and IEmule3 too) and
// IUploadFileManager; IUnknown is the IUploadFileManager face. Beside them
// the kernel face emule_download_task_listener, through which the download
// tasks that the host made report to it, and which it turns into
// IEmuleEvents on the host's advised sinks.
//
// Every operation is called on a host thread and runs in one of four ways:
// on the calling thread alone; posted to the kernel thread (returns at
// once); posted and waited for (server_list_helper::call_and_wait, one
// waiting call at a time); or sent (send_kernel_call). A waiting or sent
// operation called on the kernel thread answers E_FAIL at once instead of
// waiting for itself. An operation whose kernel part is not in the kernel
// yet answers E_FAIL.
//
// task_object_map, from each download task the host made to the IEmuleTask
// handed out for it, holds no reference and is guarded by its own lock:
// host threads add entries, the kernel thread reads them for the events. A
// task object that is destroyed must leave the map (on_task_removed) before
// its memory goes, and the kernel task behind it is then deleted through
// deferred_task_deleter.
#pragma once

#include <cstdint>
#include <map>

#include "kp_common/com_utility/events_raiser.h"
#include "kp_common/com_utility/unknown_base.h"
#include "platform/host_api/travik.h"
#include "runtime/mutex.h"
#include "task/emule_download_task_listener.h"

class CEmuleInterface : public ITravik,
                        public IUploadFileManager,
                        public CUnknownMultiThread,
                        public emule_download_task_listener {
public:
    CEmuleInterface();
    ~CEmuleInterface() override;

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    // ITravik.
    HRESULT Advise(IEmuleEvents*) override;
    HRESULT Unadvise(IEmuleEvents*) override;
    HRESULT ParseFileLink(std::uint32_t, const char*, emule_file_record*) override;
    HRESULT ParseServerLink(std::uint32_t, const char*, IStringSetter*, std::uint16_t*) override;
    HRESULT CreateDownloadTaskV1(std::uint32_t, const char*, std::uintptr_t, std::uintptr_t, std::uint32_t, const char*,
                                 std::uint32_t, const char*, IEmuleTask**) override;
    HRESULT ResumeDownloadTaskV1(std::uint32_t, const char*, std::uintptr_t, std::uintptr_t, std::uint32_t, const char*,
                                 std::uint32_t, const char*, IEmuleTask**) override;
    HRESULT CreateUploadTaskV1(std::uint32_t, const char*, std::uintptr_t, std::uintptr_t, std::uint32_t, const char*,
                               std::uint32_t, const char*, IEmuleTask**) override;
    HRESULT CreateSubTask(std::uint32_t, const char*, std::uint32_t, const char*, std::uint32_t, std::uint32_t,
                          std::uint32_t, std::uint32_t, IConnectInfo*, IRangeDispatcher*, IDataOutput*, IDataInput*,
                          std::uint32_t, IEmuleSubTask**) override;
    HRESULT CheckDownloadFilesV1(std::uint32_t, const char*, std::uint32_t, const char*, std::uint32_t,
                                 const char*) override;
    HRESULT DeleteDownloadFilesV1(std::uint32_t, const char*, std::uint32_t, const char*, std::uint32_t,
                                  const char*) override;
    HRESULT GetDownloadFilesV1(std::uint32_t, const char*, std::uint32_t, const char*, std::uint32_t, const char*,
                               IStringListSetter*, std::uint32_t*) override;
    HRESULT FreeRecordList(record_list*) override;
    HRESULT LoadCreditsFile(std::uint32_t, const char*) override;
    HRESULT GetNetworkState(std::uint32_t* server_state, std::uint32_t* kad_state,
                            std::uintptr_t kad_contacts) override;
    HRESULT GetServerCount(std::uint32_t*) override;
    HRESULT GetServers(emule_server_record*, std::uint32_t*) override;
    HRESULT GetServer(std::uint32_t, emule_server_record*) override;
    HRESULT GetServerLink(std::uint32_t, IStringSetter*) override;
    HRESULT AddServer(const char*, std::uint32_t, std::uint32_t, const char*, std::uint32_t*) override;
    HRESULT AddServerByLink(std::uint32_t, const char*, std::uint32_t*) override;
    HRESULT RemoveServer(std::uint32_t) override;
    HRESULT ConnectServer(std::uint32_t) override;
    HRESULT GetServerMessage(IStringSetter*, std::uint32_t*) override;
    HRESULT reserved_26() override;
    HRESULT SetServerPriority(std::uint32_t, std::uint32_t) override;
    HRESULT StartImportV1(std::uint32_t, const char*, std::uint32_t, const char*) override;
    HRESULT GetImportStatus(std::uint32_t, const char*, std::int32_t*, std::uint64_t*, std::int32_t*) override;
    HRESULT GetImportLink(std::uint32_t, const char*, IStringSetter*) override;
    HRESULT CancelImport(std::uint32_t, const char*) override;
    HRESULT GetImportFileNames(std::uint32_t, const char*, IStringSetter*, IStringSetter*) override;
    HRESULT reserved_33(std::uintptr_t, std::uintptr_t) override;
    HRESULT FreeMemory(void*) override;
    HRESULT CreateDownloadTask(std::uint32_t, const char*, std::uintptr_t, std::uintptr_t, std::uint32_t, const char*,
                               std::uint32_t, const char*, std::uint32_t, const char*, IEmuleTask**) override;
    HRESULT ResumeDownloadTask(std::uint32_t, const char*, std::uintptr_t, std::uintptr_t, std::uint32_t, const char*,
                               std::uint32_t, const char*, std::uint32_t, const char*, IEmuleTask**) override;
    HRESULT CreateUploadTask(std::uint32_t, const char*, std::uintptr_t, std::uintptr_t, std::uint32_t, const char*,
                             std::uint32_t, const char*, std::uint32_t, const char*, IEmuleTask**) override;
    HRESULT CheckDownloadFiles(std::uint32_t, const char*, std::uint32_t, const char*, std::uint32_t, const char*,
                               std::uint32_t, const char*) override;
    HRESULT DeleteDownloadFiles(std::uint32_t, const char*, std::uint32_t, const char*, std::uint32_t, const char*,
                                std::uint32_t, const char*) override;
    HRESULT GetDownloadFiles(std::uint32_t, const char*, std::uint32_t, const char*, std::uint32_t, const char*,
                             std::uint32_t, const char*, IStringListSetter*, std::uint32_t*) override;
    HRESULT StartImport(std::uint32_t, const char*, std::uint32_t, const char*, std::uint32_t, const char*) override;
    HRESULT StartKeywordSearch(std::uint32_t, const char*, std::uint8_t*) override;
    HRESULT StopKeywordSearch(const std::uint8_t*) override;
    HRESULT GetSearchResults(const std::uint8_t*, record_list**) override;
    HRESULT reserved_45(std::uintptr_t, std::uintptr_t) override;
    HRESULT reserved_46(std::uintptr_t) override;
    HRESULT reserved_47(std::uintptr_t) override;
    HRESULT reserved_48(std::uintptr_t, std::uintptr_t) override;
    HRESULT FreeRecordList2(record_list*) override;
    HRESULT MakeFileLink(emule_file_record, IStringSetter*) override;
    HRESULT reserved_51(std::uintptr_t) override;

    // IUploadFileManager.
    HRESULT GetFlag(std::uint32_t*) override;
    HRESULT GetSharedFiles(record_list**, std::uint32_t, std::uintptr_t) override;
    HRESULT FreeSharedFiles(record_list*) override;
    HRESULT SetFileEnabled(std::uint32_t, const char*, std::uint32_t) override;
    HRESULT GetUploadSpeedTotal(std::uint32_t, std::uint32_t*) override;

    // emule_download_task_listener, on the kernel thread. The two events
    // reach every advised sink with a reference held on the task object
    // for the call; a task that is not in the map raises none.
    void on_task_started(emule_download_task* task) override;
    void on_task_ended(emule_download_task* task, std::uint32_t state) override;
    // Erases the task's entry; any thread.
    void on_task_removed(emule_download_task* task) override;
    void get_task_object(emule_download_task* task, IEmuleTask** out) override;

    // Enters (task, object) into task_object_map, replacing an entry of the
    // task; any thread. No reference is taken.
    void add_task_object(emule_download_task* task, IEmuleTask* object);
    std::size_t task_object_count() const;
    // The lock of task_object_map, which a task object holds around its
    // final release, and the erase it makes under it.
    mutex& task_object_lock() { return _task_object_lock; }
    void erase_task_object_locked(emule_download_task* task) { _task_object_map.erase(task); }

private:
    // CreateDownloadTask (kind 0) and ResumeDownloadTask (kind 1).
    HRESULT create_download_task(std::uint32_t kind, std::uint32_t link_length, const char* link,
                                 std::uintptr_t task_value, std::uint32_t save_folder_length, const char* save_folder,
                                 std::uint32_t cfg_folder_length, const char* cfg_folder,
                                 std::uint32_t file_name_length, const char* file_name, IEmuleTask** task);

    // The task's object with a reference for the caller, or null.
    IEmuleTask* reference_task_object(emule_download_task* task);

    CEventsRaiser<IEmuleEvents> _events;
    mutable mutex _task_object_lock;
    std::map<emule_download_task*, IEmuleTask*> _task_object_map;
};
