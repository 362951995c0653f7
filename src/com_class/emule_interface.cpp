#include "com_class/emule_interface.h"

#include "kp_common/com_utility/query_interface.h"

CEmuleInterface::CEmuleInterface() : CUnknownMultiThread("CEmuleInterface") {}

CEmuleInterface::~CEmuleInterface() = default;

HRESULT CEmuleInterface::QueryInterface(const IID& iid, void** out) {
    ITravik* travik = this;
    IUploadFileManager* upload = this;
    return query_interface(upload, iid, out,
                           {{IID_IEmule, travik},
                            {IID_IEmule2, travik},
                            {IID_IEmule3, travik},
                            {IID_ITravik, travik},
                            {IID_IUploadFileManager, upload}});
}

HRESULT CEmuleInterface::Advise(IEmuleEvents*) { return E_FAIL; }
HRESULT CEmuleInterface::Unadvise(IEmuleEvents*) { return E_FAIL; }
HRESULT CEmuleInterface::ParseFileLink(std::uint32_t, const char*, emule_file_record*) { return E_FAIL; }
HRESULT CEmuleInterface::ParseServerLink(std::uint32_t, const char*, IStringSetter*, std::uint16_t*) { return E_FAIL; }
HRESULT CEmuleInterface::CreateDownloadTaskV1(std::uint32_t, const char*, std::uintptr_t, std::uintptr_t, std::uint32_t,
                                              const char*, std::uint32_t, const char*, IEmuleTask**) {
    return E_FAIL;
}
HRESULT CEmuleInterface::ResumeDownloadTaskV1(std::uint32_t, const char*, std::uintptr_t, std::uintptr_t, std::uint32_t,
                                              const char*, std::uint32_t, const char*, IEmuleTask**) {
    return E_FAIL;
}
HRESULT CEmuleInterface::CreateUploadTaskV1(std::uint32_t, const char*, std::uintptr_t, std::uintptr_t, std::uint32_t,
                                            const char*, std::uint32_t, const char*, IEmuleTask**) {
    return E_FAIL;
}
HRESULT CEmuleInterface::CreateSubTask(std::uint32_t, const char*, std::uint32_t, const char*, std::uint32_t,
                                       std::uint32_t, std::uint32_t, std::uint32_t, IConnectInfo*, IRangeDispatcher*,
                                       IDataOutput*, IDataInput*, std::uint32_t, IEmuleSubTask**) {
    return E_FAIL;
}
HRESULT CEmuleInterface::CheckDownloadFilesV1(std::uint32_t, const char*, std::uint32_t, const char*, std::uint32_t,
                                              const char*) {
    return E_FAIL;
}
HRESULT CEmuleInterface::DeleteDownloadFilesV1(std::uint32_t, const char*, std::uint32_t, const char*, std::uint32_t,
                                               const char*) {
    return E_FAIL;
}
HRESULT CEmuleInterface::GetDownloadFilesV1(std::uint32_t, const char*, std::uint32_t, const char*, std::uint32_t,
                                            const char*, IStringListSetter*, std::uint32_t*) {
    return E_FAIL;
}
HRESULT CEmuleInterface::FreeRecordList(record_list*) { return E_FAIL; }
HRESULT CEmuleInterface::LoadCreditsFile(std::uint32_t, const char*) { return E_FAIL; }
HRESULT CEmuleInterface::GetNetworkState(std::uint32_t*, std::uint32_t*, std::uintptr_t) { return E_FAIL; }
HRESULT CEmuleInterface::GetServerCount(std::uint32_t*) { return E_FAIL; }
HRESULT CEmuleInterface::GetServers(emule_server_record*, std::uint32_t*) { return E_FAIL; }
HRESULT CEmuleInterface::GetServer(std::uint32_t, emule_server_record*) { return E_FAIL; }
HRESULT CEmuleInterface::GetServerLink(std::uint32_t, IStringSetter*) { return E_FAIL; }
HRESULT CEmuleInterface::AddServer(const char*, std::uint32_t, std::uint32_t, const char*, std::uint32_t*) {
    return E_FAIL;
}
HRESULT CEmuleInterface::AddServerByLink(std::uint32_t, const char*, std::uint32_t*) { return E_FAIL; }
HRESULT CEmuleInterface::RemoveServer(std::uint32_t) { return E_FAIL; }
HRESULT CEmuleInterface::ConnectServer(std::uint32_t) { return E_FAIL; }
HRESULT CEmuleInterface::GetServerMessage(IStringSetter*, std::uint32_t*) { return E_FAIL; }
HRESULT CEmuleInterface::reserved_26() { return E_FAIL; }
HRESULT CEmuleInterface::SetServerPriority(std::uint32_t, std::uint32_t) { return E_FAIL; }
HRESULT CEmuleInterface::StartImportV1(std::uint32_t, const char*, std::uint32_t, const char*) { return E_FAIL; }
HRESULT CEmuleInterface::GetImportStatus(std::uint32_t, const char*, std::int32_t*, std::uint64_t*, std::int32_t*) {
    return E_FAIL;
}
HRESULT CEmuleInterface::GetImportLink(std::uint32_t, const char*, IStringSetter*) { return E_FAIL; }
HRESULT CEmuleInterface::CancelImport(std::uint32_t, const char*) { return E_FAIL; }
HRESULT CEmuleInterface::GetImportFileNames(std::uint32_t, const char*, IStringSetter*, IStringSetter*) {
    return E_FAIL;
}
HRESULT CEmuleInterface::reserved_33(std::uintptr_t, std::uintptr_t) { return E_FAIL; }
HRESULT CEmuleInterface::FreeMemory(void*) { return E_FAIL; }
HRESULT CEmuleInterface::CreateDownloadTask(std::uint32_t, const char*, std::uintptr_t, std::uintptr_t, std::uint32_t,
                                            const char*, std::uint32_t, const char*, std::uint32_t, const char*,
                                            IEmuleTask**) {
    return E_FAIL;
}
HRESULT CEmuleInterface::ResumeDownloadTask(std::uint32_t, const char*, std::uintptr_t, std::uintptr_t, std::uint32_t,
                                            const char*, std::uint32_t, const char*, std::uint32_t, const char*,
                                            IEmuleTask**) {
    return E_FAIL;
}
HRESULT CEmuleInterface::CreateUploadTask(std::uint32_t, const char*, std::uintptr_t, std::uintptr_t, std::uint32_t,
                                          const char*, std::uint32_t, const char*, std::uint32_t, const char*,
                                          IEmuleTask**) {
    return E_FAIL;
}
HRESULT CEmuleInterface::CheckDownloadFiles(std::uint32_t, const char*, std::uint32_t, const char*, std::uint32_t,
                                            const char*, std::uint32_t, const char*) {
    return E_FAIL;
}
HRESULT CEmuleInterface::DeleteDownloadFiles(std::uint32_t, const char*, std::uint32_t, const char*, std::uint32_t,
                                             const char*, std::uint32_t, const char*) {
    return E_FAIL;
}
HRESULT CEmuleInterface::GetDownloadFiles(std::uint32_t, const char*, std::uint32_t, const char*, std::uint32_t,
                                          const char*, std::uint32_t, const char*, IStringListSetter*, std::uint32_t*) {
    return E_FAIL;
}
HRESULT CEmuleInterface::StartImport(std::uint32_t, const char*, std::uint32_t, const char*, std::uint32_t,
                                     const char*) {
    return E_FAIL;
}
HRESULT CEmuleInterface::StartKeywordSearch(std::uint32_t, const char*, std::uint8_t*) { return E_FAIL; }
HRESULT CEmuleInterface::StopKeywordSearch(const std::uint8_t*) { return E_FAIL; }
HRESULT CEmuleInterface::GetSearchResults(const std::uint8_t*, record_list**) { return E_FAIL; }
HRESULT CEmuleInterface::reserved_45(std::uintptr_t, std::uintptr_t) { return E_FAIL; }
HRESULT CEmuleInterface::reserved_46(std::uintptr_t) { return E_FAIL; }
HRESULT CEmuleInterface::reserved_47(std::uintptr_t) { return E_FAIL; }
HRESULT CEmuleInterface::reserved_48(std::uintptr_t, std::uintptr_t) { return E_FAIL; }
HRESULT CEmuleInterface::FreeRecordList2(record_list*) { return E_FAIL; }
HRESULT CEmuleInterface::MakeFileLink(emule_file_record, IStringSetter*) { return E_FAIL; }
HRESULT CEmuleInterface::reserved_51(std::uintptr_t) { return E_FAIL; }
HRESULT CEmuleInterface::GetFlag(std::uint32_t*) { return E_FAIL; }
HRESULT CEmuleInterface::GetSharedFiles(record_list**, std::uint32_t, std::uintptr_t) { return E_FAIL; }
HRESULT CEmuleInterface::FreeSharedFiles(record_list*) { return E_FAIL; }
HRESULT CEmuleInterface::SetFileEnabled(std::uint32_t, const char*, std::uint32_t) { return E_FAIL; }
HRESULT CEmuleInterface::GetUploadSpeedTotal(std::uint32_t, std::uint32_t*) { return E_FAIL; }