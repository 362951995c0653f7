// The host API object: the one object through which the host drives the
// kernel. It has two faces: ITravik (tasks, ed2k links, the server list,
// imports of eMule downloads, keyword searches; the successor of IEmule,
// IEmule2 and IEmule3, so one vtable serves all four) and IUploadFileManager
// (the list of files the kernel shares). The host receives task events
// through its own IEmuleEvents sinks.
//
// How an operation runs is part of its contract:
// - on the calling thread alone;
// - posted: the work is posted to the kernel thread and the call returns at
//   once; nothing calls back when it is done, the result shows in later
//   queries; a job that the host's message service drops never runs;
// - waiting: the work is posted and the calling thread blocks until the
//   kernel thread has run it (no time-out). The kernel runs its waiting
//   operations one at a time: a second caller waits until the first is
//   answered, so callers on several host threads each get their own result;
// - sent: delivered synchronously to the kernel thread.
// Operations that need the kernel start it first when it does not run.
// Waiting and sent operations are not for the kernel thread: called there
// (from inside an IEmuleEvents call, or any other call the kernel makes into
// the host) they answer E_FAIL at once and do nothing, since the work they
// would wait for can only run after the caller returns.
//
// Rules shared by every operation:
// - Results: 0 success; 1 a negative answer (not found, not listed, false);
//   E_INVALIDARG a missing argument; E_FAIL a failed parse or a missing kernel
//   object; the task operations' own codes: -11 a missing required argument,
//   -9 a link that does not parse, -14 a resumed download's data file
//   missing, -25 its configuration file missing.
// - Strings going in are (32-bit length, characters) pairs that need no
//   terminator, unless the slot says NUL-terminated. Strings coming out go
//   to the caller's IStringSetter (slot 3), at most once, before the call
//   returns.
// - Memory handed to the host (record lists, blocks) comes from the kernel's
//   allocator; the host frees it only through FreeRecordList,
//   FreeRecordList2, FreeMemory and FreeSharedFiles.
// - Values that a slot takes and ignores are pointer-sized (std::uintptr_t):
//   their meaning is not known, so they may carry a pointer.
//
// Interface layout (a choice of this ABI: the host knows only the slots of
// the final face): IEmule holds slots 3-34 (the first operations, with the
// forms that take no configuration folder), IEmule2 adds 35-41 (the forms
// with a configuration folder), IEmule3 adds 42-48 (keyword search and four
// no-operation slots), ITravik adds 49-51.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/com.h"
#include "platform/host_api/sub_task_object.h"
#include "platform/host_api/task_object.h"
#include "platform/host_api/task_records.h"

struct IStringSetter;
struct IConnectInfo;
struct IDataInput;
struct IDataOutput;
struct IRangeDispatcher;

inline constexpr IID IID_IEmule = "{8AD53FEB-080D-49A5-B983-721B04B4EBB4}"_guid;
inline constexpr IID IID_IEmule2 = "{7AC36314-5575-4668-8387-230DF8859056}"_guid;
inline constexpr IID IID_IEmule3 = "{0BDBC5E0-3263-4996-BA4A-751B523FEF59}"_guid;
inline constexpr IID IID_ITravik = "{3AF87CAA-BADE-43D7-9F35-DDB6438A83BA}"_guid;
inline constexpr IID IID_IUploadFileManager = "{44DB0E7F-603F-4C9F-962A-3CA4276AEF76}"_guid;

// The task operations' own results.
inline constexpr HRESULT travik_result_missing_argument = -11;
inline constexpr HRESULT travik_result_bad_link = -9;
inline constexpr HRESULT travik_result_no_data_file = -14;
inline constexpr HRESULT travik_result_no_configuration_file = -25;

// The host's view of one file (1052 bytes): parsed links, links to build and
// keyword-search results. The 64-bit size at 0 makes natural alignment pad
// the record to 1056, so it is packed to 4 bytes.
#pragma pack(push, 4)
struct emule_file_record {
    std::uint64_t file_size;
    // NUL-terminated, at most 1023 characters. When the host hands a record
    // in, the kernel reads the name only up to its NUL within these bytes.
    char file_name[1024];
    std::uint8_t file_hash[16];
    // Filled only by keyword-search results.
    std::uint32_t source_count;
};
#pragma pack(pop)
static_assert(sizeof(emule_file_record) == 1052);
static_assert(offsetof(emule_file_record, file_size) == 0);
static_assert(offsetof(emule_file_record, file_name) == 8);
static_assert(offsetof(emule_file_record, file_hash) == 1032);
static_assert(offsetof(emule_file_record, source_count) == 1048);

// One eD2k server as the host sees it (444 bytes). Texts are cut to their
// field and NUL-terminated.
struct emule_server_record {
    // As stored in the server list: network byte order.
    std::uint32_t ip;
    char name[128];
    // The dotted address, ":", the port in decimal.
    char address[20];
    char description[256];
    // Seconds since 1970.
    std::uint32_t last_ping_time;
    std::uint32_t users;
    std::uint32_t max_users;
    std::uint32_t files;
    std::uint32_t soft_file_limit;
    std::uint32_t hard_file_limit;
    // 1 when bit 0x100 of the server's TCP flags is set, else 0.
    std::uint32_t tcp_flag_0x100;
    // 1 when bit 0x200 of the server's UDP flags is set, else 0.
    std::uint32_t udp_flag_0x200;
    // 0, 1 or 2 (1: preferred).
    std::uint32_t priority;
};
static_assert(sizeof(emule_server_record) == 444);
static_assert(offsetof(emule_server_record, ip) == 0);
static_assert(offsetof(emule_server_record, name) == 4);
static_assert(offsetof(emule_server_record, address) == 132);
static_assert(offsetof(emule_server_record, description) == 152);
static_assert(offsetof(emule_server_record, last_ping_time) == 408);
static_assert(offsetof(emule_server_record, users) == 412);
static_assert(offsetof(emule_server_record, max_users) == 416);
static_assert(offsetof(emule_server_record, files) == 420);
static_assert(offsetof(emule_server_record, soft_file_limit) == 424);
static_assert(offsetof(emule_server_record, hard_file_limit) == 428);
static_assert(offsetof(emule_server_record, tcp_flag_0x100) == 432);
static_assert(offsetof(emule_server_record, udp_flag_0x200) == 436);
static_assert(offsetof(emule_server_record, priority) == 440);

// One shared file (20 bytes). In the host's 32-bit Windows ABI the word at 4
// points to a separate block holding the path. A 64-bit pointer does not fit
// there, so here the word is an offset: the kernel puts every path,
// NUL-terminated, in the list's items block after the records, and
// `path_offset` counts bytes from the start of that block
// (`record_list::items`). One block holds the records and their paths, and
// FreeSharedFiles frees it with the head.
struct shared_file_record {
    // Length of the path in bytes plus 1 (its NUL).
    std::uint32_t path_size;
    std::uint32_t path_offset;
    // Bytes per second of the file's running upload; 0 when none runs.
    std::uint32_t upload_speed;
    // Transferring sources of that upload; 0 when none runs.
    std::uint32_t transferring_sources;
    // 1 when sharing is enabled for the file, else 0.
    std::uint32_t enabled;
};
static_assert(sizeof(shared_file_record) == 20);
static_assert(offsetof(shared_file_record, path_size) == 0);
static_assert(offsetof(shared_file_record, path_offset) == 4);
static_assert(offsetof(shared_file_record, upload_speed) == 8);
static_assert(offsetof(shared_file_record, transferring_sources) == 12);
static_assert(offsetof(shared_file_record, enabled) == 16);

// The path of a record of a shared-file list (NUL-terminated).
inline const char* shared_file_path(const record_list& list, const shared_file_record& record) {
    return static_cast<const char*>(list.items) + record.path_offset;
}

// One string of a string list handed to an IStringListSetter; valid during
// the call only. Layout chosen here (natural alignment).
struct string_list_entry {
    std::uint32_t length;
    const char* characters;
};

// A host object that receives a list of strings (the files of a download).
// No IID: the kernel never queries it.
struct IStringListSetter : IUnknown {
    // slot 3: called once, before the kernel's operation returns; the entries
    // and their characters are valid during this call only.
    virtual HRESULT Assign(std::uint32_t count, const string_list_entry* entries) = 0;
};

// The host's task-event sink, advised on ITravik. Events are raised on the
// kernel thread for the tasks made by CreateDownloadTask and
// ResumeDownloadTask; the kernel holds a reference on the task while it
// calls. Results are ignored. No IID: the kernel never queries it.
struct IEmuleEvents : IUnknown {
    // slot 3: the task's start succeeded (once per successful start).
    virtual HRESULT OnTaskStarted(IEmuleTask* task) = 0;
    // slot 4: the task's stop finished; `state` is its final state (10, 11 or
    // 12). Raised before the task's stop event is signalled.
    virtual HRESULT OnTaskEnded(IEmuleTask* task, std::int32_t state) = 0;
};

struct IEmule : IUnknown {
    // slot 3: on the calling thread. 0; E_UNEXPECTED when the sink is
    // advised already; E_FAIL when the sink list cannot grow. Holds a
    // reference on the sink.
    virtual HRESULT Advise(IEmuleEvents* sink) = 0;
    // slot 4: on the calling thread. 0; E_UNEXPECTED when not advised.
    virtual HRESULT Unadvise(IEmuleEvents* sink) = 0;
    // slot 5: parses an ed2k file link; fills size, name and hash of `record`
    // when it is not null (the source count is not written). 0; E_FAIL when
    // the text is not a valid link.
    virtual HRESULT ParseFileLink(std::uint32_t length, const char* link, emule_file_record* record) = 0;
    // slot 6: parses an ed2k server link; hands the dotted address to
    // `address` and stores the port, each when not null. 0; 1 when the link
    // does not parse or the address text is 64 characters or longer;
    // E_INVALIDARG when the length is 0 or above 10240 or `link` is null.
    virtual HRESULT ParseServerLink(std::uint32_t length, const char* link, IStringSetter* address,
                                    std::uint16_t* port) = 0;
    // slot 7: CreateDownloadTask with the configured configuration folder.
    virtual HRESULT CreateDownloadTaskV1(std::uint32_t link_length, const char* link, std::uintptr_t unused,
                                         std::uintptr_t task_value, std::uint32_t save_folder_length,
                                         const char* save_folder, std::uint32_t file_name_length, const char* file_name,
                                         IEmuleTask** task) = 0;
    // slot 8: ResumeDownloadTask with the configured configuration folder.
    virtual HRESULT ResumeDownloadTaskV1(std::uint32_t link_length, const char* link, std::uintptr_t unused,
                                         std::uintptr_t task_value, std::uint32_t save_folder_length,
                                         const char* save_folder, std::uint32_t file_name_length, const char* file_name,
                                         IEmuleTask** task) = 0;
    // slot 9: CreateUploadTask with the configured configuration folder.
    virtual HRESULT CreateUploadTaskV1(std::uint32_t link_length, const char* link, std::uintptr_t unused,
                                       std::uintptr_t task_value, std::uint32_t save_folder_length,
                                       const char* save_folder, std::uint32_t file_name_length, const char* file_name,
                                       IEmuleTask** task) = 0;
    // slot 10: makes an eMule sub task for a download the host runs by other
    // means; on the calling thread, the kernel is not started. The two keys
    // name the host's file to the hub; the window offset (where the eMule
    // file starts inside the host's file) and the host file's size pass as
    // 32-bit halves, low half first (a choice of this ABI); the four host
    // objects are referenced by the sub task; a query kind of 2 selects hub
    // query kind 2, any other value kind 1. The new object's IEmuleSubTask
    // goes to `sub_task` (the host holds the only reference). 0;
    // E_INVALIDARG when `sub_task` is null.
    virtual HRESULT CreateSubTask(std::uint32_t first_key_length, const char* first_key,
                                  std::uint32_t second_key_length, const char* second_key,
                                  std::uint32_t window_offset_low, std::uint32_t window_offset_high,
                                  std::uint32_t file_size_low, std::uint32_t file_size_high, IConnectInfo* connect_info,
                                  IRangeDispatcher* dispatcher, IDataOutput* output, IDataInput* input,
                                  std::uint32_t query_kind, IEmuleSubTask** sub_task) = 0;
    // slot 11: CheckDownloadFiles with the configured configuration folder.
    virtual HRESULT CheckDownloadFilesV1(std::uint32_t link_length, const char* link, std::uint32_t save_folder_length,
                                         const char* save_folder, std::uint32_t file_name_length,
                                         const char* file_name) = 0;
    // slot 12: DeleteDownloadFiles with the configured configuration folder.
    virtual HRESULT DeleteDownloadFilesV1(std::uint32_t link_length, const char* link, std::uint32_t save_folder_length,
                                          const char* save_folder, std::uint32_t file_name_length,
                                          const char* file_name) = 0;
    // slot 13: GetDownloadFiles with the configured configuration folder.
    virtual HRESULT GetDownloadFilesV1(std::uint32_t link_length, const char* link, std::uint32_t save_folder_length,
                                       const char* save_folder, std::uint32_t file_name_length, const char* file_name,
                                       IStringListSetter* files, std::uint32_t* count) = 0;
    // slot 14: frees a record list (its items block, then its head). 0, also
    // for null.
    virtual HRESULT FreeRecordList(record_list* list) = 0;
    // slot 15: loads a credits file into the kernel's credit list. 0; -11
    // when it could not be loaded.
    virtual HRESULT LoadCreditsFile(std::uint32_t path_length, const char* path) = 0;
    // slot 16: the server link's state (0 disconnected, 1 connecting, 2
    // connected) and the Kad node's state (0 off, 1 started, 2 stopped, 3
    // connected), each stored when not null. Our choice for the third value:
    // when not 0 it is the address of a std::uint32_t that receives the Kad
    // node's contact count. Each is a single 32-bit read on the calling
    // thread (nothing is marshalled, no kernel object is created). 0.
    virtual HRESULT GetNetworkState(std::uint32_t* server_state, std::uint32_t* kad_state,
                                    std::uintptr_t kad_contacts) = 0;
    // slot 17: waiting. The number of listed servers, from a fresh snapshot;
    // nothing is posted when `count` is null. 0.
    virtual HRESULT GetServerCount(std::uint32_t* count) = 0;
    // slot 18: waiting. Copies up to *count records (the room in `servers`)
    // from a fresh snapshot, in ascending address order, and stores the
    // number copied in *count. 0; E_INVALIDARG when `servers` or `count` is
    // null.
    virtual HRESULT GetServers(emule_server_record* servers, std::uint32_t* count) = 0;
    // slot 19: waiting. The listed server with this address, from a fresh
    // snapshot. 0; 1 not listed; E_INVALIDARG null record.
    virtual HRESULT GetServer(std::uint32_t ip, emule_server_record* server) = 0;
    // slot 20: the ed2k server link of a listed server. 0; 1 not listed;
    // E_INVALIDARG null setter.
    virtual HRESULT GetServerLink(std::uint32_t ip, IStringSetter* link) = 0;
    // slot 21: waiting. Adds a server by dotted address or host name
    // (NUL-terminated `host`, resolved on the calling thread) and the low 16
    // bits of `port`, with an optional name; stores its address. 0 added; 1
    // unresolved or already listed; E_INVALIDARG when `host` or `ip` is null
    // or the low 16 bits of `port` are 0.
    virtual HRESULT AddServer(const char* host, std::uint32_t port, std::uint32_t name_length, const char* name,
                              std::uint32_t* ip) = 0;
    // slot 22: waiting. Adds the server of an ed2k server link; stores its
    // address. 0 added; 1 invalid link or not added; E_INVALIDARG when the
    // length is 0 or `ip` is null.
    virtual HRESULT AddServerByLink(std::uint32_t length, const char* link, std::uint32_t* ip) = 0;
    // slot 23: posted. Removes a listed server (refused inside the kernel for
    // the server the link is attached to). Always 0; the change shows in the
    // next snapshot.
    virtual HRESULT RemoveServer(std::uint32_t ip) = 0;
    // slot 24: posted. Connects to the listed server with this address, or
    // picks one when `ip` is 0. Always 0; the outcome shows in
    // GetNetworkState.
    virtual HRESULT ConnectServer(std::uint32_t ip) = 0;
    // slot 25: takes the server link's next user-visible message: its text to
    // the setter and its number to *number. 0; 1 no message; E_INVALIDARG
    // null setter or number.
    virtual HRESULT GetServerMessage(IStringSetter* text, std::uint32_t* number) = 0;
    // slot 26: no operation; 0.
    virtual HRESULT reserved_26() = 0;
    // slot 27: posted. Sets a server's priority (0, 1 or 2; other values are
    // ignored). Always 0.
    virtual HRESULT SetServerPriority(std::uint32_t ip, std::uint32_t priority) = 0;
    // slot 28: StartImport with the configured configuration folder.
    virtual HRESULT StartImportV1(std::uint32_t temp_name_length, const char* temp_name,
                                  std::uint32_t source_path_length, const char* source_path) = 0;
    // slot 29: the state of the import named by its temporary file name: -1
    // unknown, 0 running, 1 finished; when finished, the error code (0
    // success, the importer's code, or -1) and the completed bytes. Null
    // pointers are skipped. 0.
    virtual HRESULT GetImportStatus(std::uint32_t temp_name_length, const char* temp_name, std::int32_t* error,
                                    std::uint64_t* bytes, std::int32_t* state) = 0;
    // slot 30: the ed2k file link of a finished import. 0; 1 import not known.
    virtual HRESULT GetImportLink(std::uint32_t temp_name_length, const char* temp_name, IStringSetter* link) = 0;
    // slot 31: posted. Cancels an import. Always 0.
    virtual HRESULT CancelImport(std::uint32_t temp_name_length, const char* temp_name) = 0;
    // slot 32: the temporary file name and the file name of an import, each
    // to its setter when not null. 0; 1 import not known.
    virtual HRESULT GetImportFileNames(std::uint32_t temp_name_length, const char* temp_name,
                                       IStringSetter* temp_file_name, IStringSetter* file_name) = 0;
    // slot 33: no operation; 0.
    virtual HRESULT reserved_33(std::uintptr_t first, std::uintptr_t second) = 0;
    // slot 34: frees one block the kernel allocated; 0, also for null.
    virtual HRESULT FreeMemory(void* block) = 0;
};

struct IEmule2 : IEmule {
    // slot 35: makes a download task for an ed2k file link, stopped (state 10)
    // until the host starts it; its IEmuleTask goes to `task` (the host holds
    // the only reference). Starts the kernel and asks once per process for
    // the first server connection, before any argument is looked at. The
    // folders and the name are NUL-terminated; their lengths are only tested
    // for 0; a file-name length of 0 takes the name from the link. `unused`
    // is not read; `task_value` is handed to the task and not used. 0; -11
    // when the link, save-folder or configuration-folder length is 0 or
    // `task` is null; -9 when the link does not parse.
    virtual HRESULT CreateDownloadTask(std::uint32_t link_length, const char* link, std::uintptr_t unused,
                                       std::uintptr_t task_value, std::uint32_t save_folder_length,
                                       const char* save_folder, std::uint32_t cfg_folder_length, const char* cfg_folder,
                                       std::uint32_t file_name_length, const char* file_name, IEmuleTask** task) = 0;
    // slot 36: as CreateDownloadTask, for a download whose files exist. Also
    // -14 when the temporary data file is missing, -25 when the configuration
    // file is missing.
    virtual HRESULT ResumeDownloadTask(std::uint32_t link_length, const char* link, std::uintptr_t unused,
                                       std::uintptr_t task_value, std::uint32_t save_folder_length,
                                       const char* save_folder, std::uint32_t cfg_folder_length, const char* cfg_folder,
                                       std::uint32_t file_name_length, const char* file_name, IEmuleTask** task) = 0;
    // slot 37: makes an upload task object for a file the host only shares
    // (its IEmuleTask goes to `task`); does not start the kernel. 0; -11 when
    // the link, save-folder, configuration-folder or file-name length is 0
    // or `task` is null; -9 when the link does not parse.
    virtual HRESULT CreateUploadTask(std::uint32_t link_length, const char* link, std::uintptr_t unused,
                                     std::uintptr_t task_value, std::uint32_t save_folder_length,
                                     const char* save_folder, std::uint32_t cfg_folder_length, const char* cfg_folder,
                                     std::uint32_t file_name_length, const char* file_name, IEmuleTask** task) = 0;
    // slot 38: 0 when the download's configuration file and temporary data
    // file exist and the data file's identity trailer names the link's hash,
    // or the data file has no readable trailer (cut short: the resume
    // restores it and checks the bytes again); else 1; E_INVALIDARG when a
    // length is 0 or the link does not parse.
    virtual HRESULT CheckDownloadFiles(std::uint32_t link_length, const char* link, std::uint32_t save_folder_length,
                                       const char* save_folder, std::uint32_t cfg_folder_length, const char* cfg_folder,
                                       std::uint32_t file_name_length, const char* file_name) = 0;
    // slot 39: sent. Tells the kernel the download is gone (it is reported
    // and removed from the shared files), then deletes the temporary data
    // file and the configuration file. 0; 1 when the link does not parse or
    // a deletion failed; E_INVALIDARG when a length is 0.
    virtual HRESULT DeleteDownloadFiles(std::uint32_t link_length, const char* link, std::uint32_t save_folder_length,
                                        const char* save_folder, std::uint32_t cfg_folder_length,
                                        const char* cfg_folder, std::uint32_t file_name_length,
                                        const char* file_name) = 0;
    // slot 40: hands `files` the two paths of the download, in this order:
    // the temporary data file, the configuration file; stores 2 in *count.
    // 0; 1 when the link does not parse; E_INVALIDARG when a length is 0 or
    // `files` or `count` is null.
    virtual HRESULT GetDownloadFiles(std::uint32_t link_length, const char* link, std::uint32_t save_folder_length,
                                     const char* save_folder, std::uint32_t cfg_folder_length, const char* cfg_folder,
                                     std::uint32_t file_name_length, const char* file_name, IStringListSetter* files,
                                     std::uint32_t* count) = 0;
    // slot 41: posted. Starts importing a download left by an eMule client,
    // named by its temporary file name, from `source_path` (null chars give
    // an empty source path). Always 0.
    // Completion: GetImportStatus answers state 1 (finished) with the error
    // code, never before this call returns; an import already running under
    // the name is left alone. Cancellation: CancelImport.
    virtual HRESULT StartImport(std::uint32_t temp_name_length, const char* temp_name, std::uint32_t cfg_folder_length,
                                const char* cfg_folder, std::uint32_t source_path_length, const char* source_path) = 0;
};

struct IEmule3 : IEmule2 {
    // slot 42: posted. Starts a Kad keyword search for the first search word
    // of the text; the 16-byte keyword id is written to `keyword_id` before
    // the call returns. 0; E_INVALIDARG when `keyword_id` is null or the text
    // has no keyword (the buffer is left untouched then). Results gather on
    // the kernel thread and are read with GetSearchResults. Cancellation:
    // StopKeywordSearch.
    virtual HRESULT StartKeywordSearch(std::uint32_t length, const char* text, std::uint8_t* keyword_id) = 0;
    // slot 43: posted. Stops the search of a 16-byte keyword id. 0;
    // E_INVALIDARG for a null id.
    virtual HRESULT StopKeywordSearch(const std::uint8_t* keyword_id) = 0;
    // slot 44: the results so far of the search of a 16-byte keyword id, as
    // a new record list of emule_file_record (null for an id that is not
    // searched; count 0 before the first result). 0; E_INVALIDARG when
    // `keyword_id` or `results` is null; E_FAIL when the kernel has no
    // searcher.
    virtual HRESULT GetSearchResults(const std::uint8_t* keyword_id, record_list** results) = 0;
    // slots 45 to 48: no operation; 0.
    virtual HRESULT reserved_45(std::uintptr_t first, std::uintptr_t second) = 0;
    virtual HRESULT reserved_46(std::uintptr_t value) = 0;
    virtual HRESULT reserved_47(std::uintptr_t value) = 0;
    virtual HRESULT reserved_48(std::uintptr_t first, std::uintptr_t second) = 0;
};

struct ITravik : IEmule3 {
    // slot 49: frees a record list as FreeRecordList. 0; E_INVALIDARG for null.
    virtual HRESULT FreeRecordList2(record_list* list) = 0;
    // slot 50: writes the ed2k file link of (name, size, hash), with no
    // optional parts, into the setter: "ed2k://|file|", name, "|", size, "|",
    // hash, "|/". The setter's result; E_INVALIDARG when the size is 0 or the
    // setter is null; E_FAIL when the link cannot be written.
    virtual HRESULT MakeFileLink(emule_file_record file, IStringSetter* link) = 0;
    // slot 51: no operation; 0.
    virtual HRESULT reserved_51(std::uintptr_t value) = 0;
};

// The shared-file list.
struct IUploadFileManager : IUnknown {
    // slot 3: stores 1 when `flag` is not null. 0.
    virtual HRESULT GetFlag(std::uint32_t* flag) = 0;
    // slot 4: sent. A new list of the shared files (record_list of
    // shared_file_record), or of those with a running upload only when
    // `running_only` is not 0. Leaves *list untouched when nothing is shared
    // or the kernel has not started, so the host sets it to null first. The
    // host frees the list with FreeSharedFiles. 0.
    virtual HRESULT GetSharedFiles(record_list** list, std::uint32_t running_only, std::uintptr_t ignored) = 0;
    // slot 5: frees a shared-file list (its items block with the paths, then
    // its head). 0, also for null.
    virtual HRESULT FreeSharedFiles(record_list* list) = 0;
    // slot 6: posted. Enables sharing of the file with this path (the entry's
    // folder followed by its file name, compared byte for byte) when `enable`
    // is 1, else disables it (stopping its upload). 0; E_FAIL when the length
    // is 0. A path that names no shared file is ignored.
    virtual HRESULT SetFileEnabled(std::uint32_t path_length, const char* path, std::uint32_t enable) = 0;
    // slot 7: sent. Stores 0 in *total, then, for kind 4, the sum of the
    // upload speeds of the shared files' running uploads. 0; 1 for a kind
    // other than 4; E_FAIL when `total` is null.
    virtual HRESULT GetUploadSpeedTotal(std::uint32_t kind, std::uint32_t* total) = 0;
};
