/*
 * Turns log text and GUIDs into readable stderr output. One mutex covers both the on/off switch
 * and the stream, so the check of the switch and the output of a line form a single step. The name
 * lookup stands apart: it only reads a constant table and takes no lock, so callers can put its
 * result into a line before handing that line to the writer.
 */
#include "host/services/host_log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/host_api/asyn_dns.h"
#include "platform/host_api/asyn_io_device.h"
#include "platform/host_api/asyn_io_operation.h"
#include "platform/host_api/asyn_io_service.h"
#include "platform/host_api/back_agent.h"
#include "platform/host_api/choke_service.h"
#include "platform/host_api/connect_info.h"
#include "platform/host_api/data_objects.h"
#include "platform/host_api/data_pipe.h"
#include "platform/host_api/debug_console.h"
#include "platform/host_api/dispatcher_objects.h"
#include "platform/host_api/file_io_system.h"
#include "platform/host_api/module_control.h"
#include "platform/host_api/multi_language.h"
#include "platform/host_api/p2p_transfer_layer.h"
#include "platform/host_api/plugin_host.h"
#include "platform/host_api/range_dispatcher.h"
#include "platform/host_api/range_record.h"
#include "platform/host_api/resource.h"
#include "platform/host_api/resource_reporter.h"
#include "platform/host_api/setting_store.h"
#include "platform/host_api/speed_limiter.h"
#include "platform/host_api/stat_collector.h"
#include "platform/host_api/string_setter.h"
#include "platform/host_api/sub_task_factory.h"
#include "platform/host_api/sub_task_object.h"
#include "platform/host_api/task_monitor.h"
#include "platform/host_api/task_object.h"
#include "platform/host_api/task_records.h"
#include "platform/host_api/traffic_counter.h"
#include "platform/host_api/travik.h"
#include "platform/host_api/upload_manager.h"

namespace host_log {

namespace {

// Guards g_verbose and the output to stderr. It is not recursive, so code that holds it must not
// call set_verbose, verbose or write, which each lock it again.
std::mutex g_lock;
// A plain bool, not an atomic: read or change it only with g_lock held.
bool g_verbose = false;

// Holds two borrowed pointers, so whatever they point to must live as long as the table. The GUID
// is read through its pointer only at lookup time, not copied when the table is built.
struct named_id {
    const GUID* id;
    const char* name;
};

// Interface ids are listed without their IID_ prefix, while class, event and group ids keep
// theirs, so the log can tell IConnectInfo from CLSID_ConnectInfo. An id without a row still logs,
// as its GUID text; IID_IUnknown is one such case.
const named_id known_ids[] = {
    {&IID_IAsynDnsResult, "IAsynDnsResult"},
    {&IID_IAsynTcpSocket, "IAsynTcpSocket"},
    {&IID_IAsynIoOperationEvents, "IAsynIoOperationEvents"},
    {&IID_IAsynIoService, "IAsynIoService"},
    {&IID_IAsynTimerEvents, "IAsynTimerEvents"},
    {&IID_IAsynMessageEvents, "IAsynMessageEvents"},
    {&IID_IBackAgent, "IBackAgent"},
    {&IID_ICommand, "ICommand"},
    {&IID_IShubCommand, "IShubCommand"},
    {&IID_IShubCommand2, "IShubCommand2"},
    {&IID_IPhubCommand, "IPhubCommand"},
    {&IID_ICommandEvents, "ICommandEvents"},
    {&IID_IChokeService, "IChokeService"},
    {&IID_IChokePipe, "IChokePipe"},
    {&IID_IConnectInfo, "IConnectInfo"},
    {&CLSID_ConnectInfo, "CLSID_ConnectInfo"},
    {&IID_IRangesSetter, "IRangesSetter"},
    {&IID_IDataInputEvents, "IDataInputEvents"},
    {&IID_IDataInput, "IDataInput"},
    {&IID_IDataOutput, "IDataOutput"},
    {&IID_IDataPipe, "IDataPipe"},
    {&IID_IEmuleDataPipe, "IEmuleDataPipe"},
    {&IID_IDebugConsole, "IDebugConsole"},
    {&IID_IErrorCorrect, "IErrorCorrect"},
    {&IID_IPriorityRangesGetter, "IPriorityRangesGetter"},
    {&IID_IUndownloadRangesGetter, "IUndownloadRangesGetter"},
    {&IID_ITaskInfoForDispatcher, "ITaskInfoForDispatcher"},
    {&IID_IFileIoSystem, "IFileIoSystem"},
    {&IID_IFileIoSharedWrite, "IFileIoSharedWrite"},
    {&IID_IFileIoSystemEvents, "IFileIoSystemEvents"},
    {&IID_IModuleControl, "IModuleControl"},
    {&IID_IMultiLanguage2, "IMultiLanguage2"},
    {&IID_IP2pTransferLayer, "IP2pTransferLayer"},
    {&IID_IP2pConnection, "IP2pConnection"},
    {&IID_IP2pConnectionAcceptor, "IP2pConnectionAcceptor"},
    {&CLSID_PelmoraPlugin, "CLSID_PelmoraPlugin"},
    {&IID_IPelmoraPluginHost, "IPelmoraPluginHost"},
    {&IID_IPelmoraPluginHost2, "IPelmoraPluginHost2"},
    {&IID_IPelmoraPlugin, "IPelmoraPlugin"},
    {&IID_IPelmoraEvents, "IPelmoraEvents"},
    {&ID_DefaultSpeedLimiterGroup, "ID_DefaultSpeedLimiterGroup"},
    {&IID_IRangeDispatcherService, "IRangeDispatcherService"},
    {&IID_IRangeDispatcher, "IRangeDispatcher"},
    {&IID_IHostSubTaskSource, "IHostSubTaskSource"},
    {&IID_IResource, "IResource"},
    {&IID_IResourceReporter, "IResourceReporter"},
    {&IID_ISettingStore, "ISettingStore"},
    {&IID_IStatDataStore, "IStatDataStore"},
    {&IID_ISpeedLimiter, "ISpeedLimiter"},
    {&IID_ISpeedLimiterGroup, "ISpeedLimiterGroup"},
    {&IID_IStatCollector, "IStatCollector"},
    {&IID_IQvData, "IQvData"},
    {&IID_IStatObject, "IStatObject"},
    {&CLSID_QvData, "CLSID_QvData"},
    {&EVENT_ActiveStatReport, "EVENT_ActiveStatReport"},
    {&IID_IStringSetter, "IStringSetter"},
    {&IID_IP2spSubTaskFactory, "IP2spSubTaskFactory"},
    {&IID_IBtSubTaskFactory, "IBtSubTaskFactory"},
    {&IID_IP2spSubTaskEvents, "IP2spSubTaskEvents"},
    {&IID_IHostSubTaskOwner, "IHostSubTaskOwner"},
    {&IID_ISubTask, "ISubTask"},
    {&IID_ISubTask2, "ISubTask2"},
    {&IID_IEmuleSubTask, "IEmuleSubTask"},
    {&IID_ITaskMonitorService, "ITaskMonitorService"},
    {&IID_ITaskMonitor, "ITaskMonitor"},
    {&IID_ITask, "ITask"},
    {&IID_ITask2, "ITask2"},
    {&IID_ITask3, "ITask3"},
    {&IID_IEmuleTask, "IEmuleTask"},
    {&IID_IEmuleTask2, "IEmuleTask2"},
    {&IID_IEmuleTask3, "IEmuleTask3"},
    {&IID_IAcceleratable, "IAcceleratable"},
    {&IID_ITrafficCounter, "ITrafficCounter"},
    {&IID_IEmule, "IEmule"},
    {&IID_IEmule2, "IEmule2"},
    {&IID_IEmule3, "IEmule3"},
    {&IID_ITravik, "ITravik"},
    {&IID_IUploadFileManager, "IUploadFileManager"},
    {&IID_IUploadManager, "IUploadManager"},
    {&IID_IUploadOperation, "IUploadOperation"},
};

}  // namespace

// Waits for a line being written to finish. Once a call with false has returned, no further line
// comes out until the log is switched on again.
void set_verbose(bool on) {
    std::lock_guard guard(g_lock);
    g_verbose = on;
}

// The answer is a snapshot that another thread may change at once. It suits skipping costly text
// building; write makes its own check anyway.
bool verbose() {
    std::lock_guard guard(g_lock);
    return g_verbose;
}

void write(std::string_view line) {
    // Held until after the flush, so another thread can neither slip its line in between nor flip
    // the switch halfway.
    std::lock_guard guard(g_lock);
    // Tested before the string is built, so a silent log costs a lock but no allocation here.
    if (!g_verbose) return;
    std::string text = "kp_host: ";
    // Goes by the view's length, so `line` needs no terminating zero. An empty line still prints
    // the prefix, and a newline inside `line` starts a row without one.
    text.append(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string id_name(const GUID& id) {
    // A linear scan by value, so a copy of a known GUID matches too; if two rows held equal ids,
    // the earlier one would win.
    for (const named_id& known : known_ids)
        if (*known.id == id) return known.name;
    return guid_to_string(id);
}

}  // namespace host_log
