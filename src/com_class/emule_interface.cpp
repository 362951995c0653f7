/*
 * Implements the object through which the host drives the kernel: it parses links, makes tasks,
 * checks and deletes download files, and copies server and shared-file lists out. Work that
 * belongs to the kernel thread either is waited for, when the host needs an answer, or is posted,
 * and then S_OK says only that the request was accepted. A map ties a kernel download task to its
 * COM object: create_download_task enters the pair, the task events look it up and hold a
 * reference while the host's sinks run, and on_task_removed takes it out. The V1 methods fill in
 * the configured folder and call the fuller form.
 */
#include "com_class/emule_interface.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "com_class/emule_interface_helper.h"
#include "com_class/emule_task_object.h"
#include "com_class/emule_upload_file_helper.h"
#include "com_class/emule_upload_task_object.h"
#include "com_class/kernel_control.h"
#include "com_class/record_list_memory.h"
#include "com_class/server_list_helper.h"
#include "emule/ed2k_server_link.h"
#include "emule/emule_data_manager/emule_file_manager.h"
#include "emule/emule_server_link_state.h"
#include "emule/emule_servers_list.h"
#include "kad/kademlia.h"
#include "kp_common/com_utility/counted_string.h"
#include "kp_common/com_utility/query_interface.h"
#include "platform/host_api/string_setter.h"
#include "platform/memory/hv.h"
#include "runtime/connect_info.h"
#include "runtime/file_exception.h"
#include "runtime/file_utility.h"
#include "runtime/record_text.h"
#include "runtime/setting_accessors.h"
#include "runtime/string_utility.h"
#include "task/ed2k_file_link.h"
#include "task/emule_download_task.h"
#include "task/task_file_info.h"

namespace {

// The longest server link ParseServerLink reads.
constexpr std::uint32_t max_server_link_length = 10240;

// Caps the length instead of letting it wrap: a text of 4294967296 bytes would become length 0
// under a plain cast.
std::uint32_t text_length(const std::string& text) {
    return text.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(text.size());
}

// stat follows symbolic links, so a link to a regular file counts. Every stat failure, a refused
// permission included, reads as "no such file" here.
bool is_regular_file(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The callers turn these into different codes: CheckDownloadFiles answers E_INVALIDARG for both
// failures, while DeleteDownloadFiles and GetDownloadFiles answer S_FALSE for a bad link.
enum class locate_result { located, missing_argument, bad_link };

// The files of a download as the file operations name them: the link, the
// folders and the name must be given (lengths not 0, texts not null; the
// texts are read up to their NUL) and the link must parse. Paths that
// cannot be built (a folder too long, a name refused) are a bad argument.
locate_result locate_download_files(std::uint32_t link_length, const char* link, std::uint32_t save_folder_length,
                                    const char* save_folder, std::uint32_t cfg_folder_length, const char* cfg_folder,
                                    std::uint32_t file_name_length, const char* file_name, ed2k_file_link& parsed,
                                    std::unique_ptr<task_file_info>& info) {
    if (link_length == 0 || save_folder_length == 0 || cfg_folder_length == 0 || file_name_length == 0)
        return locate_result::missing_argument;
    if (link == nullptr || save_folder == nullptr || cfg_folder == nullptr || file_name == nullptr)
        return locate_result::missing_argument;
    if (!parsed.parse(counted_string(link_length, link).view())) return locate_result::bad_link;
    // The file info is built from the parsed link, so the parse has to come first. info is already
    // set when set_location refuses the folders or the name; a caller may use it only after
    // `located`.
    info = std::make_unique<task_file_info>(parsed, cfg_folder, nullptr);
    if (!info->set_location(save_folder, cfg_folder, file_name)) return locate_result::missing_argument;
    return locate_result::located;
}

}  // namespace

CEmuleInterface::CEmuleInterface() : CUnknownMultiThread("CEmuleInterface") {}

CEmuleInterface::~CEmuleInterface() = default;

HRESULT CEmuleInterface::QueryInterface(const IID& iid, void** out) {
    // The conversion to each base happens here, before the pointers enter the table: with several
    // base classes their addresses can differ, and each id must be answered with the pointer of
    // its own interface. The four download-side ids share one interface pointer.
    ITravik* travik = this;
    IUploadFileManager* upload = this;
    return query_interface(upload, iid, out,
                           {{IID_IEmule, travik},
                            {IID_IEmule2, travik},
                            {IID_IEmule3, travik},
                            {IID_ITravik, travik},
                            {IID_IUploadFileManager, upload}});
}

HRESULT CEmuleInterface::Advise(IEmuleEvents* sink) {
    if (sink == nullptr) return E_INVALIDARG;
    return _events.advise(sink);
}

HRESULT CEmuleInterface::Unadvise(IEmuleEvents* sink) { return _events.unadvise(sink); }

HRESULT CEmuleInterface::ParseFileLink(std::uint32_t length, const char* link, emule_file_record* record) {
    ed2k_file_link parsed;
    // The link is parsed even when no record is wanted, so a null record turns the call into a
    // plain validity test.
    if (!parsed.parse(counted_string(length, link).view())) return E_FAIL;
    if (record != nullptr) {
        record->file_size = parsed.get_file_size();
        copy_record_text(record->file_name, sizeof(record->file_name), parsed.get_file_name());
        std::memcpy(record->file_hash, parsed.get_file_hash().data(), sizeof(record->file_hash));
    }
    return S_OK;
}

// The link is read up to its NUL (or `length`); the address is handed out
// as dotted text.
HRESULT CEmuleInterface::ParseServerLink(std::uint32_t length, const char* link, IStringSetter* address,
                                         std::uint16_t* port) {
    // A length of 10240 is still read and 10241 is refused. E_INVALIDARG stands for unusable
    // arguments, S_FALSE for a link that was read but did not parse.
    if (length == 0 || length > max_server_link_length || link == nullptr) return E_INVALIDARG;
    ed2k_server_link parsed;
    if (!parsed.parse(counted_string(length, link).view())) return S_FALSE;
    if (port != nullptr) *port = parsed.port;
    if (address != nullptr) {
        const std::string text = ipv4_to_text(parsed.ip);
        if (text.size() >= 64) return S_FALSE;
        address->assign(text_length(text), text.c_str());
    }
    return S_OK;
}

// The legacy forms call their successors with the configured
// configuration folder.
HRESULT CEmuleInterface::CreateDownloadTaskV1(std::uint32_t link_length, const char* link, std::uintptr_t unused,
                                              std::uintptr_t task_value, std::uint32_t save_folder_length,
                                              const char* save_folder, std::uint32_t file_name_length,
                                              const char* file_name, IEmuleTask** task) {
    // The local copy keeps the text behind c_str() alive until the successor returns. When no
    // folder is configured its length is 0, and the successor reports a missing argument.
    const std::string cfg_folder = get_cfg_file_path();
    return CreateDownloadTask(link_length, link, unused, task_value, save_folder_length, save_folder,
                              text_length(cfg_folder), cfg_folder.c_str(), file_name_length, file_name, task);
}

HRESULT CEmuleInterface::ResumeDownloadTaskV1(std::uint32_t link_length, const char* link, std::uintptr_t unused,
                                              std::uintptr_t task_value, std::uint32_t save_folder_length,
                                              const char* save_folder, std::uint32_t file_name_length,
                                              const char* file_name, IEmuleTask** task) {
    const std::string cfg_folder = get_cfg_file_path();
    return ResumeDownloadTask(link_length, link, unused, task_value, save_folder_length, save_folder,
                              text_length(cfg_folder), cfg_folder.c_str(), file_name_length, file_name, task);
}

HRESULT CEmuleInterface::CreateUploadTaskV1(std::uint32_t link_length, const char* link, std::uintptr_t unused,
                                            std::uintptr_t task_value, std::uint32_t save_folder_length,
                                            const char* save_folder, std::uint32_t file_name_length,
                                            const char* file_name, IEmuleTask** task) {
    const std::string cfg_folder = get_cfg_file_path();
    return CreateUploadTask(link_length, link, unused, task_value, save_folder_length, save_folder,
                            text_length(cfg_folder), cfg_folder.c_str(), file_name_length, file_name, task);
}
HRESULT CEmuleInterface::CreateSubTask(std::uint32_t, const char*, std::uint32_t, const char*, std::uint32_t,
                                       std::uint32_t, std::uint32_t, std::uint32_t, IConnectInfo*, IRangeDispatcher*,
                                       IDataOutput*, IDataInput*, std::uint32_t, IEmuleSubTask**) {
    return E_FAIL;
}
HRESULT CEmuleInterface::CheckDownloadFilesV1(std::uint32_t link_length, const char* link,
                                              std::uint32_t save_folder_length, const char* save_folder,
                                              std::uint32_t file_name_length, const char* file_name) {
    const std::string cfg_folder = get_cfg_file_path();
    return CheckDownloadFiles(link_length, link, save_folder_length, save_folder, text_length(cfg_folder),
                              cfg_folder.c_str(), file_name_length, file_name);
}

HRESULT CEmuleInterface::DeleteDownloadFilesV1(std::uint32_t link_length, const char* link,
                                               std::uint32_t save_folder_length, const char* save_folder,
                                               std::uint32_t file_name_length, const char* file_name) {
    const std::string cfg_folder = get_cfg_file_path();
    return DeleteDownloadFiles(link_length, link, save_folder_length, save_folder, text_length(cfg_folder),
                               cfg_folder.c_str(), file_name_length, file_name);
}

HRESULT CEmuleInterface::GetDownloadFilesV1(std::uint32_t link_length, const char* link,
                                            std::uint32_t save_folder_length, const char* save_folder,
                                            std::uint32_t file_name_length, const char* file_name,
                                            IStringListSetter* files, std::uint32_t* count) {
    const std::string cfg_folder = get_cfg_file_path();
    return GetDownloadFiles(link_length, link, save_folder_length, save_folder, text_length(cfg_folder),
                            cfg_folder.c_str(), file_name_length, file_name, files, count);
}

HRESULT CEmuleInterface::FreeRecordList(record_list* list) {
    free_record_list(list);
    return S_OK;
}

HRESULT CEmuleInterface::LoadCreditsFile(std::uint32_t, const char*) { return E_FAIL; }
// Single 32-bit reads: nothing is made, nothing waits for the kernel. The
// Kad state is the node's published copy, so a host thread never creates the
// node.
HRESULT CEmuleInterface::GetNetworkState(std::uint32_t* server_state, std::uint32_t* kad_state,
                                         std::uintptr_t kad_contacts) {
    if (server_state != nullptr) *server_state = server_link_state().connection_state();
    if (kad_state != nullptr) *kad_state = static_cast<std::uint32_t>(kademlia::published_state());
    // The third argument is an address carried as an integer: 0 means that the count is not
    // wanted, and any other value must point to a writable 32-bit number.
    if (kad_contacts != 0) *reinterpret_cast<std::uint32_t*>(kad_contacts) = kademlia::published_contacts();
    return S_OK;
}

HRESULT CEmuleInterface::GetServerCount(std::uint32_t* count) {
    if (count == nullptr) return S_OK;
    // The member function passed last is the job; the lambda passed first takes the answer out of
    // the helper. The lambda refers to locals and arguments of this call, which is sound because
    // the call waits.
    server_list_helper::call_and_wait(
        [count](server_list_helper& helper) {
            scoped_lock guard(global_lock());
            *count = static_cast<std::uint32_t>(helper.snapshot().size());
        },
        &server_list_helper::take_snapshot);
    return S_OK;
}

HRESULT CEmuleInterface::GetServers(emule_server_record* servers, std::uint32_t* count) {
    if (servers == nullptr || count == nullptr) return E_INVALIDARG;
    // *count goes in as the room in the array and comes out as the number copied, so it is read
    // before it is overwritten. With 3 servers known, room for 10 gives 3 and room for 2 gives 2;
    // the host is not told that one was left out.
    const std::uint32_t room = *count;
    std::uint32_t copied = 0;
    server_list_helper::call_and_wait(
        [&](server_list_helper& helper) {
            // Held for the whole copy, so that no other holder of the lock can change the snapshot
            // between two records.
            scoped_lock guard(global_lock());
            const auto& snapshot = helper.snapshot();
            for (; copied < room && copied < snapshot.size(); ++copied) servers[copied] = snapshot[copied];
        },
        &server_list_helper::take_snapshot);
    *count = copied;
    return S_OK;
}

HRESULT CEmuleInterface::GetServer(std::uint32_t ip, emule_server_record* server) {
    if (server == nullptr) return E_INVALIDARG;
    bool found = false;
    server_list_helper::call_and_wait(
        [&](server_list_helper& helper) {
            scoped_lock guard(global_lock());
            for (const emule_server_record& record : helper.snapshot()) {
                // The address alone identifies a server. The first match wins, and without a match
                // the host's record stays untouched.
                if (record.ip != ip) continue;
                *server = record;
                found = true;
                break;
            }
        },
        &server_list_helper::take_snapshot);
    return found ? S_OK : S_FALSE;
}

HRESULT CEmuleInterface::GetServerLink(std::uint32_t ip, IStringSetter* link) {
    if (link == nullptr) return E_INVALIDARG;
    std::uint16_t port = 0;
    // Asks the server list directly, without a job for the helper. An address the list does not
    // know gives S_FALSE, and the setter is not called.
    if (!emule_servers_list::instance().port_of(ip, port)) return S_FALSE;
    const std::string text = ed2k_server_link::format(ip, port);
    link->assign(text_length(text), text.c_str());
    return S_OK;
}

// The kernel resolves no host names itself, so that no lookup leaves the
// machine: a host is a dotted IPv4 address, or "localhost".
HRESULT CEmuleInterface::AddServer(const char* host, std::uint32_t port, std::uint32_t name_length, const char* name,
                                   std::uint32_t* ip) {
    // Only the low 16 bits of the port count: 65536 leaves 0 and is refused, while 70000 would be
    // taken as 4464.
    if (host == nullptr || (port & 0xFFFF) == 0 || ip == nullptr) return E_INVALIDARG;
    if (name_length != 0 && name == nullptr) return E_INVALIDARG;
    std::uint32_t address = 0;
    const std::string host_text(host);
    // The dotted form is tried first; the name comparison that follows ignores case, so
    // "LocalHost" is accepted too.
    if (!parse_dotted_ipv4(host_text, address)) {
        std::string lower = host_text;
        to_lower_ascii(lower);
        if (lower != "localhost") return S_FALSE;
        address = 0x0100007F;
    }
    // The name is taken by its length and needs no NUL, unlike the host text above, which is read
    // up to its NUL.
    const std::string server_name = name_length != 0 ? std::string(name, name_length) : std::string();
    bool added = false;
    // Exactly 1 counts as added here, while AddServerByLink accepts every non-zero result. Keep
    // the two tests apart when the helper's results change.
    server_list_helper::call_and_wait([&](server_list_helper& helper) { added = helper.result() == 1; },
                                      &server_list_helper::add_server, address,
                                      static_cast<std::uint16_t>(port & 0xFFFF), server_name);
    // The address is handed out only after the helper has confirmed the server; on S_FALSE the
    // host's variable keeps its old value.
    if (!added) return S_FALSE;
    *ip = address;
    return S_OK;
}

HRESULT CEmuleInterface::AddServerByLink(std::uint32_t length, const char* link, std::uint32_t* ip) {
    if (length == 0 || link == nullptr || ip == nullptr) return E_INVALIDARG;
    // One copy serves both the parse here and the job on the helper, so both see the same text,
    // cut at the same place.
    const std::string text(counted_string(length, link).view());
    ed2k_server_link parsed;
    // Parsing first keeps a malformed link from reaching the kernel, and it yields the address
    // that is returned on success.
    if (!parsed.parse(text)) return S_FALSE;
    bool added = false;
    server_list_helper::call_and_wait([&](server_list_helper& helper) { added = helper.result() != 0; },
                                      &server_list_helper::add_server_link, text);
    if (!added) return S_FALSE;
    *ip = parsed.ip;
    return S_OK;
}

HRESULT CEmuleInterface::RemoveServer(std::uint32_t ip) {
    // Starting comes before posting, so that there is a kernel to take the request. The result
    // does not tell whether the address was in the list.
    ensure_kernel_started();
    server_list_helper::post_remove_server(ip);
    return S_OK;
}

HRESULT CEmuleInterface::ConnectServer(std::uint32_t ip) {
    ensure_kernel_started();
    // The cast only changes the type to what connect_server takes. An address whose top bit is set
    // arrives as a negative number with the same 32 bits.
    post_kernel_call(&emule_interface_helper::instance(), &emule_interface_helper::connect_server,
                     static_cast<std::int32_t>(ip));
    return S_OK;
}

HRESULT CEmuleInterface::GetServerMessage(IStringSetter* text, std::uint32_t* number) {
    if (text == nullptr || number == nullptr) return E_INVALIDARG;
    connect_info* messages = server_link_state().messages();
    // The message goes into locals first, so the host's setter and number are touched only when
    // there is one. A missing message store and an empty one both give S_FALSE.
    std::string taken;
    std::uint32_t taken_number = 0;
    if (messages == nullptr || !messages->take_message(taken, taken_number)) return S_FALSE;
    text->assign(text_length(taken), taken.c_str());
    *number = taken_number;
    return S_OK;
}

HRESULT CEmuleInterface::reserved_26() { return S_OK; }

HRESULT CEmuleInterface::SetServerPriority(std::uint32_t ip, std::uint32_t priority) {
    // Like RemoveServer, this returns before the change is made, so a list read by another route
    // straight afterwards may still show the old priority.
    ensure_kernel_started();
    server_list_helper::post_set_priority(ip, priority);
    return S_OK;
}

HRESULT CEmuleInterface::StartImportV1(std::uint32_t temp_name_length, const char* temp_name,
                                       std::uint32_t source_path_length, const char* source_path) {
    const std::string cfg_folder = get_cfg_file_path();
    return StartImport(temp_name_length, temp_name, text_length(cfg_folder), cfg_folder.c_str(), source_path_length,
                       source_path);
}
HRESULT CEmuleInterface::GetImportStatus(std::uint32_t, const char*, std::int32_t*, std::uint64_t*, std::int32_t*) {
    return E_FAIL;
}
HRESULT CEmuleInterface::GetImportLink(std::uint32_t, const char*, IStringSetter*) { return E_FAIL; }
HRESULT CEmuleInterface::CancelImport(std::uint32_t, const char*) { return E_FAIL; }
HRESULT CEmuleInterface::GetImportFileNames(std::uint32_t, const char*, IStringSetter*, IStringSetter*) {
    return E_FAIL;
}
HRESULT CEmuleInterface::reserved_33(std::uintptr_t, std::uintptr_t) { return S_OK; }

HRESULT CEmuleInterface::FreeMemory(void* block) {
    // Null is filtered out here and still answers S_OK.
    if (block != nullptr) hv_gv(block);
    return S_OK;
}

HRESULT CEmuleInterface::CreateDownloadTask(std::uint32_t link_length, const char* link, std::uintptr_t,
                                            std::uintptr_t task_value, std::uint32_t save_folder_length,
                                            const char* save_folder, std::uint32_t cfg_folder_length,
                                            const char* cfg_folder, std::uint32_t file_name_length,
                                            const char* file_name, IEmuleTask** task) {
    // Kind 0 is a new download: the shared routine then skips the checks for existing files. The
    // unnamed argument is dropped, as it is in the resume call.
    return create_download_task(0, link_length, link, task_value, save_folder_length, save_folder, cfg_folder_length,
                                cfg_folder, file_name_length, file_name, task);
}

HRESULT CEmuleInterface::ResumeDownloadTask(std::uint32_t link_length, const char* link, std::uintptr_t,
                                            std::uintptr_t task_value, std::uint32_t save_folder_length,
                                            const char* save_folder, std::uint32_t cfg_folder_length,
                                            const char* cfg_folder, std::uint32_t file_name_length,
                                            const char* file_name, IEmuleTask** task) {
    // Kind 1 is a resume: both the data file and the configuration file must already exist, or no
    // task is made.
    return create_download_task(1, link_length, link, task_value, save_folder_length, save_folder, cfg_folder_length,
                                cfg_folder, file_name_length, file_name, task);
}

// The kernel is started and the first server connection posted before any
// argument is looked at. The lengths of the folders and the name are only
// tested for zero; their texts are read up to their NUL. The task is not
// started: it stays in state 10 until the host starts it.
HRESULT CEmuleInterface::create_download_task(std::uint32_t kind, std::uint32_t link_length, const char* link,
                                              std::uintptr_t, std::uint32_t save_folder_length, const char* save_folder,
                                              std::uint32_t cfg_folder_length, const char* cfg_folder,
                                              std::uint32_t file_name_length, const char* file_name,
                                              IEmuleTask** task) {
    ensure_kernel_started();
    post_server_connect_once();
    if (link_length == 0 || save_folder_length == 0 || cfg_folder_length == 0) return travik_result_missing_argument;
    // A null text or out pointer is a missing argument as well.
    if (link == nullptr || save_folder == nullptr || cfg_folder == nullptr || task == nullptr)
        return travik_result_missing_argument;
    // The name is the one optional text: a length of 0 means the name from the link, and the
    // pointer is then not looked at. A length without a text is an error.
    if (file_name_length != 0 && file_name == nullptr) return travik_result_missing_argument;
    *task = nullptr;

    ed2k_file_link parsed;
    if (!parsed.parse(counted_string(link_length, link).view())) return travik_result_bad_link;
    // From here on the kernel works with its own copies, so the host may free its buffers as soon
    // as the call returns.
    const std::string save(save_folder);
    const std::string cfg(cfg_folder);
    const std::string name = file_name_length == 0 ? parsed.get_file_name() : std::string(file_name);

    if (kind == 1) {
        task_file_info info(parsed, cfg, nullptr);
        // A location that cannot be built is reported like a missing data file, so the host sees
        // one code for both.
        if (!info.set_location(save, cfg, name)) return travik_result_no_data_file;
        // The data file is tested before the configuration file: when both are missing, the host
        // gets travik_result_no_data_file.
        if (!is_regular_file(info.get_temp_path(true))) return travik_result_no_data_file;
        if (!is_regular_file(info.get_cfg_path())) return travik_result_no_configuration_file;
    }

    // This object is given to the task as its listener, which is how the task's events come back
    // to the on_task_ methods below. The kind goes along, so the task too knows whether it
    // resumes.
    auto* download = new emule_download_task(parsed, save, name, cfg, kind, this);
    auto* object = new CEmuleTask(download, this);
    void* face = nullptr;
    // The count goes from the maker's 1 to 2 here and back to 1 with the Release below.
    object->QueryInterface(IID_IEmuleTask, &face);
    *task = static_cast<IEmuleTask*>(face);
    // Entered before the host gets the task back and can start it, so the first event already
    // finds its object. The map stores the bare pointer and adds no reference; otherwise the
    // host's last Release would never destroy the object.
    add_task_object(download, *task);
    // The host now holds the only reference.
    object->Release();
    return S_OK;
}

// Does not start the kernel. The folders and the name are only checked for
// presence: the upload manager keeps where shared files lie. The object is
// not entered into the task-object map.
HRESULT CEmuleInterface::CreateUploadTask(std::uint32_t link_length, const char* link, std::uintptr_t, std::uintptr_t,
                                          std::uint32_t save_folder_length, const char*,
                                          std::uint32_t cfg_folder_length, const char*, std::uint32_t file_name_length,
                                          const char*, IEmuleTask** task) {
    // Here the file name is required, whereas a download may leave it out and take the name from
    // the link.
    if (link_length == 0 || save_folder_length == 0 || file_name_length == 0 || task == nullptr ||
        cfg_folder_length == 0 || link == nullptr)
        return travik_result_missing_argument;
    *task = nullptr;
    ed2k_file_link parsed;
    if (!parsed.parse(counted_string(link_length, link).view())) return travik_result_bad_link;
    // The upload object is made from the text form of the hash alone; the size and name in the
    // link play no part.
    auto* object = new CEmuleUploadTask(parsed.get_file_hash().to_string());
    void* face = nullptr;
    object->QueryInterface(IID_IEmuleTask, &face);
    *task = static_cast<IEmuleTask*>(face);
    // The host now holds the only reference.
    object->Release();
    return S_OK;
}
// 0 when the configuration file exists and the data file's identity
// trailer names the link's hash, else 1.
HRESULT CEmuleInterface::CheckDownloadFiles(std::uint32_t link_length, const char* link,
                                            std::uint32_t save_folder_length, const char* save_folder,
                                            std::uint32_t cfg_folder_length, const char* cfg_folder,
                                            std::uint32_t file_name_length, const char* file_name) {
    ed2k_file_link parsed;
    std::unique_ptr<task_file_info> info;
    // Every outcome but `located` ends here, so a link that does not parse gives E_INVALIDARG, not
    // S_FALSE.
    if (locate_download_files(link_length, link, save_folder_length, save_folder, cfg_folder_length, cfg_folder,
                              file_name_length, file_name, parsed, info) != locate_result::located)
        return E_INVALIDARG;
    // Without the configuration file the answer is already settled, and the data file is not
    // opened.
    if (!is_regular_file(info->get_cfg_path())) return S_FALSE;
    temp_file_trailer trailer;
    // A temporary file without its trailer (cut short) still resumes: the
    // resume restores the trailer and checks the bytes it holds again.
    if (!trailer.read_from_file(info->get_temp_path(true)))
        return is_regular_file(info->get_temp_path(true)) ? S_OK : S_FALSE;
    const kademlia_uint128& hash = parsed.get_file_hash();
    // The size is tested first because the comparison reads 16 bytes from both sides; a shorter
    // stored hash counts as a mismatch.
    if (trailer.file_hash.size() != 16 || std::memcmp(trailer.file_hash.data(), hash.data(), 16) != 0) return S_FALSE;
    return S_OK;
}
// The kernel's job runs first (the resource reporter learns of the data
// file, the shared-file list forgets the hash); then the data file and the
// configuration file are deleted where they exist. 1 when a deletion
// failed (the other is still tried).
HRESULT CEmuleInterface::DeleteDownloadFiles(std::uint32_t link_length, const char* link,
                                             std::uint32_t save_folder_length, const char* save_folder,
                                             std::uint32_t cfg_folder_length, const char* cfg_folder,
                                             std::uint32_t file_name_length, const char* file_name) {
    ed2k_file_link parsed;
    std::unique_ptr<task_file_info> info;
    // Nothing has been changed or sent to the kernel while the arguments are still being judged,
    // so both early returns leave the download as it was.
    switch (locate_download_files(link_length, link, save_folder_length, save_folder, cfg_folder_length, cfg_folder,
                                  file_name_length, file_name, parsed, info)) {
    case locate_result::missing_argument:
        return E_INVALIDARG;
    case locate_result::bad_link:
        return S_FALSE;
    case locate_result::located:
        break;
    }
    // Both paths are fixed before the kernel's job runs, so the job and the deletion below name
    // the same data file.
    const std::string temp_path = info->get_temp_path(true);
    const std::string cfg_path = info->get_cfg_path();
    // These are the 16 raw bytes of the hash, not its text form. The length must be given, since a
    // hash may contain zero bytes.
    const std::string hash(reinterpret_cast<const char*>(parsed.get_file_hash().data()), 16);
    // Sent and not posted: the deletion below must not begin before the kernel has dealt with the
    // file.
    send_kernel_call(&emule_interface_helper::instance(), &emule_interface_helper::delete_download, temp_path, hash);
    HRESULT result = S_OK;
    for (const std::string& path : {temp_path, cfg_path}) {
        // A file that is not there is skipped and not counted as a failure, so deleting the same
        // download twice still answers S_OK.
        if (!is_regular_file(path)) continue;
        try {
            // The exception is caught for each path separately and becomes a result code, which
            // keeps it from leaving through the COM call.
            remove_file(path);
        } catch (const file_exception&) {
            result = S_FALSE;
        }
    }
    return result;
}
// Hands the sink the data file's path, then the configuration file's.
HRESULT CEmuleInterface::GetDownloadFiles(std::uint32_t link_length, const char* link, std::uint32_t save_folder_length,
                                          const char* save_folder, std::uint32_t cfg_folder_length,
                                          const char* cfg_folder, std::uint32_t file_name_length, const char* file_name,
                                          IStringListSetter* files, std::uint32_t* count) {
    // The output arguments are checked before the link, so a call without a sink fails the same
    // way whatever the link says.
    if (files == nullptr || count == nullptr) return E_INVALIDARG;
    ed2k_file_link parsed;
    std::unique_ptr<task_file_info> info;
    switch (locate_download_files(link_length, link, save_folder_length, save_folder, cfg_folder_length, cfg_folder,
                                  file_name_length, file_name, parsed, info)) {
    case locate_result::missing_argument:
        return E_INVALIDARG;
    case locate_result::bad_link:
        return S_FALSE;
    case locate_result::located:
        break;
    }
    *count = 2;
    // The entries below hold pointers into these two strings, so both must live until Assign
    // returns. The paths are computed, not looked up: neither file needs to exist, and the count
    // is 2 either way.
    const std::string temp_path = info->get_temp_path(true);
    const std::string cfg_path = info->get_cfg_path();
    const string_list_entry entries[2] = {{text_length(temp_path), temp_path.c_str()},
                                          {text_length(cfg_path), cfg_path.c_str()}};
    files->Assign(2, entries);
    return S_OK;
}
HRESULT CEmuleInterface::StartImport(std::uint32_t, const char*, std::uint32_t, const char*, std::uint32_t,
                                     const char*) {
    return E_FAIL;
}
HRESULT CEmuleInterface::StartKeywordSearch(std::uint32_t, const char*, std::uint8_t*) { return E_FAIL; }
HRESULT CEmuleInterface::StopKeywordSearch(const std::uint8_t*) { return E_FAIL; }
HRESULT CEmuleInterface::GetSearchResults(const std::uint8_t*, record_list**) { return E_FAIL; }
HRESULT CEmuleInterface::reserved_45(std::uintptr_t, std::uintptr_t) { return S_OK; }
HRESULT CEmuleInterface::reserved_46(std::uintptr_t) { return S_OK; }
HRESULT CEmuleInterface::reserved_47(std::uintptr_t) { return S_OK; }
HRESULT CEmuleInterface::reserved_48(std::uintptr_t, std::uintptr_t) { return S_OK; }

HRESULT CEmuleInterface::FreeRecordList2(record_list* list) {
    if (list == nullptr) return E_INVALIDARG;
    free_record_list(list);
    return S_OK;
}

HRESULT CEmuleInterface::MakeFileLink(emule_file_record file, IStringSetter* setter) {
    // A record with a file size of 0 is refused before a link is built. The record comes by value,
    // so nothing here writes to the host's copy.
    if (file.file_size == 0 || setter == nullptr) return E_INVALIDARG;
    // The host's name counts up to its NUL within the field, never past it.
    const std::string name(file.file_name, strnlen(file.file_name, sizeof(file.file_name)));
    const ed2k_file_link link(name, file.file_size, file.file_hash);
    std::string text;
    if (!link.to_string(text, 0)) return E_FAIL;
    // An oversized text is refused and not capped as in text_length, because a link cut short
    // would be useless. The result returned at the end is the setter's own.
    if (text.size() > UINT32_MAX) return E_FAIL;
    return setter->assign(static_cast<std::uint32_t>(text.size()), text.data());
}

HRESULT CEmuleInterface::reserved_51(std::uintptr_t) { return S_OK; }

HRESULT CEmuleInterface::GetFlag(std::uint32_t* flag) {
    if (flag != nullptr) *flag = 1;
    return S_OK;
}

// The shared files are copied on the kernel thread (with the statistics of
// their running upload tasks); the list is built here from the copy. One
// block holds the records and, after them, their NUL-terminated paths.
HRESULT CEmuleInterface::GetSharedFiles(record_list** out, std::uint32_t running_only, std::uintptr_t) {
    if (out == nullptr) return S_OK;
    std::vector<emule_upload_file_helper::shared_file_copy> files;
    // *out is written only once a list has been built. The early returns answer S_OK as well, so a
    // caller recognises a list by a pointer that it set to null beforehand.
    if (!emule_upload_file_helper::fetch_shared_files(files) || files.empty()) return S_OK;
    // These point into `files`, which must not grow or shrink until the records are filled.
    std::vector<const emule_upload_file_helper::shared_file_copy*> listed;
    std::size_t path_bytes = 0;
    for (const auto& file : files) {
        // With running_only set the filter may drop every file; a list of zero records is then
        // asked for, unlike the case above where no file is shared at all.
        if (running_only != 0 && !file.running) continue;
        listed.push_back(&file);
        // The extra byte is the closing NUL; path_size below counts it too.
        path_bytes += file.path.size() + 1;
    }
    const std::size_t records_bytes = listed.size() * sizeof(shared_file_record);
    // Offsets and sizes are 32-bit fields, so the whole block must stay within that range. Passing
    // this test is what makes the narrowing casts below lossless.
    if (listed.size() > UINT32_MAX || records_bytes + path_bytes > UINT32_MAX) return S_OK;
    record_list* list =
        allocate_record_list(static_cast<std::uint32_t>(listed.size()), sizeof(shared_file_record), path_bytes);
    if (list == nullptr) return S_OK;
    auto* records = static_cast<shared_file_record*>(list->items);
    auto* block = static_cast<char*>(list->items);
    // Offsets count from the start of the block, and the first path begins right behind the last
    // record. For two files "/a" and "/bc" the first offset is twice the record size and the
    // second is 3 bytes further; their path sizes are 3 and 4.
    std::size_t offset = records_bytes;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const auto& file = *listed[i];
        records[i].path_size = static_cast<std::uint32_t>(file.path.size() + 1);
        records[i].path_offset = static_cast<std::uint32_t>(offset);
        // A file without a running upload task reports 0 for speed and sources, whatever its copy
        // holds.
        records[i].upload_speed = file.running ? file.upload_speed : 0;
        records[i].transferring_sources = file.running ? file.transferring_sources : 0;
        records[i].enabled = file.enabled ? 1 : 0;
        std::memcpy(block + offset, file.path.c_str(), file.path.size() + 1);
        offset += file.path.size() + 1;
    }
    *out = list;
    return S_OK;
}

HRESULT CEmuleInterface::FreeSharedFiles(record_list* list) {
    free_record_list(list);
    return S_OK;
}

// Posted: the kernel thread finds the shared file by its path.
HRESULT CEmuleInterface::SetFileEnabled(std::uint32_t length, const char* path, std::uint32_t enable) {
    if (length == 0 || path == nullptr) return E_FAIL;
    // Without the kernel's sink nothing is posted, yet the call succeeds. Unlike the server calls,
    // this one does not start the kernel.
    if (kernel_thread_sink() == nullptr) return S_OK;
    // The path is copied into a string that travels with the call, since the host's buffer may be
    // gone when the kernel thread runs it. Only the value 1 enables; 2, for example, disables just
    // as 0 does.
    post_kernel_call(&emule_upload_file_helper::instance(), &emule_upload_file_helper::set_file_enabled,
                     std::string(counted_string(length, path).view()), enable == 1);
    return S_OK;
}

// Kind 4 only: the upload speeds of the running upload tasks, copied on the
// kernel thread.
HRESULT CEmuleInterface::GetUploadSpeedTotal(std::uint32_t kind, std::uint32_t* total) {
    if (total == nullptr) return E_FAIL;
    *total = 0;
    // The total has already been set to 0, so an unknown kind leaves a defined value beside
    // S_FALSE.
    if (kind != 4) return S_FALSE;
    std::vector<emule_upload_file_helper::shared_file_copy> files;
    // When the copy cannot be fetched the total stays 0 and the call still succeeds, so 0 does not
    // prove that uploads are idle.
    if (!emule_upload_file_helper::fetch_shared_files(files)) return S_OK;
    for (const auto& file : files)
        if (file.running) *total += file.upload_speed;
    return S_OK;
}

// ---------------------------------------------------------------------------
// emule_download_task_listener

IEmuleTask* CEmuleInterface::reference_task_object(emule_download_task* task) {
    // The lock covers the lookup and the AddRef together. If it were released in between,
    // on_task_removed could drop the entry and the object could go before it was counted.
    scoped_lock guard(_task_object_lock);
    const auto found = _task_object_map.find(task);
    if (found == _task_object_map.end() || found->second == nullptr) return nullptr;
    found->second->AddRef();
    return found->second;
}

void CEmuleInterface::on_task_started(emule_download_task* task) {
    IEmuleTask* object = reference_task_object(task);
    // A task that has no entry in the map raises no event for the host.
    if (object == nullptr) return;
    // The map's lock is no longer held here, so a sink may call back into methods that take it.
    // The reference taken above keeps the object alive until all sinks have returned.
    _events.fire([object](IEmuleEvents* sink) {
        if (sink != nullptr) sink->OnTaskStarted(object);
    });
    // May be the last reference: the task object then hands its task to
    // deferred_task_deleter.
    object->Release();
}

void CEmuleInterface::on_task_ended(emule_download_task* task, std::uint32_t state) {
    IEmuleTask* object = reference_task_object(task);
    if (object == nullptr) return;
    // The same order as in on_task_started: reference, sinks, release. The state is only retyped
    // as signed for the host's interface.
    _events.fire([object, state](IEmuleEvents* sink) {
        if (sink != nullptr) sink->OnTaskEnded(object, static_cast<std::int32_t>(state));
    });
    object->Release();
}

void CEmuleInterface::on_task_removed(emule_download_task* task) {
    scoped_lock guard(_task_object_lock);
    // There is no Release to go with this, because the map never owned a reference. The entry must
    // go before the task's memory is reused, or a new task at the same address would find the old
    // object.
    _task_object_map.erase(task);
}

void CEmuleInterface::get_task_object(emule_download_task* task, IEmuleTask** out) {
    if (out == nullptr) return;
    *out = nullptr;
    scoped_lock guard(_task_object_lock);
    const auto found = _task_object_map.find(task);
    if (found == _task_object_map.end() || found->second == nullptr) return;
    void* object = nullptr;
    // The query takes a reference that the caller must release. *out was cleared at the start, so
    // it stays null when the task is unknown or the query fails.
    if (SUCCEEDED(found->second->QueryInterface(IID_IEmuleTask, &object))) *out = static_cast<IEmuleTask*>(object);
}

void CEmuleInterface::add_task_object(emule_download_task* task, IEmuleTask* object) {
    scoped_lock guard(_task_object_lock);
    // A second call for the same task replaces the earlier pointer; neither the old nor the new
    // object has its count changed.
    _task_object_map[task] = object;
}

std::size_t CEmuleInterface::task_object_count() const {
    scoped_lock guard(_task_object_lock);
    return _task_object_map.size();
}
