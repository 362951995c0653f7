// CEmuleInterface: the host API object, the one object through which the
// host drives the kernel. The plug-in's initialise makes it and registers
// its ITravik face with the host; uninitialise withdraws and releases it.
//
// Faces: ITravik (which serves IEmule, IEmule2 and IEmule3 too) and
// IUploadFileManager; IUnknown is the IUploadFileManager face. The
// operations answer E_FAIL until the kernel objects behind them exist.
#pragma once

#include <cstdint>

#include "kp_common/com_utility/unknown_base.h"
#include "platform/host_api/travik.h"

class CEmuleInterface : public ITravik, public IUploadFileManager, public CUnknownMultiThread {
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
    HRESULT GetNetworkState(std::uint32_t*, std::uint32_t*, std::uintptr_t) override;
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
};
