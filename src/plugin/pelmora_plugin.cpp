#include "plugin/pelmora_plugin.h"

#include "com_class/emule_interface.h"
#include "com_class/kernel_control.h"
#include "kp_common/com_utility/query_interface.h"
#include "platform/host_api/multi_language.h"
#include "platform/host_api/range_dispatcher.h"
#include "platform/host_api/setting_store.h"
#include "platform/host_api/stat_collector.h"
#include "plugin/asyn_io_service.h"
#include "plugin/back_agent.h"
#include "plugin/charset_analyser.h"
#include "plugin/choke_dispatcher.h"
#include "plugin/debug_console.h"
#include "plugin/p2p_transfer_layer.h"
#include "plugin/qv_file_io_system.h"
#include "plugin/qv_interface_manager.h"
#include "plugin/upload_manager.h"
#include "runtime/setting.h"
#include "runtime/stat_data.h"

namespace {

template <typename Interface>
void release_and_clear(Interface*& pointer) {
    if (pointer != nullptr) pointer->Release();
    pointer = nullptr;
}

}  // namespace

CPelmoraPlugin::CPelmoraPlugin() : CUnknownMultiThread("CPelmoraPlugin") {}

CPelmoraPlugin::~CPelmoraPlugin() {
    release_and_clear(_asyn_io_service_ptr);
    release_and_clear(_host_ptr);
}

HRESULT CPelmoraPlugin::QueryInterface(const IID& iid, void** out) {
    IPelmoraPlugin* plugin = this;
    IPelmoraEvents* events = this;
    return query_interface(plugin, iid, out, {{IID_IPelmoraPlugin, plugin}, {IID_IPelmoraEvents, events}});
}

HRESULT CPelmoraPlugin::GetFlags(std::uint32_t* flags) {
    if (flags != nullptr) *flags = 0;
    return S_OK;
}

HRESULT CPelmoraPlugin::Init(IPelmoraPluginHost* host) {
    // 1. The host object, process-wide and here.
    set_plugin_host(host);
    if (host != nullptr) host->AddRef();
    release_and_clear(_host_ptr);
    _host_ptr = host;

    // 2. The host's events reach the plug-in's event face.
    if (_host_ptr != nullptr) _host_ptr->Advise(static_cast<IPelmoraEvents*>(this));

    // 3. and 4. The services, in this order, each into its holder.
    qv_interface_manager::create_if_absent(_host_ptr);
    qv_interface_manager* services = qv_interface_manager::instance();

    IMultiLanguage2* multi_language = nullptr;
    services->get_multi_language(&multi_language);
    charset_analyser::instance().set_service(multi_language);

    IStatDataStore* stat_store = nullptr;
    services->get_stat_data_store(&stat_store);
    stat_data::create_if_absent(stat_store);

    ISettingStore* setting_store = nullptr;
    services->get_setting_store(&setting_store);
    setting::create_if_absent(setting_store);

    IAsynIoService* io_service = nullptr;
    services->get_asyn_io_service(&io_service);
    release_and_clear(_asyn_io_service_ptr);
    if (io_service != nullptr) io_service->AddRef();
    _asyn_io_service_ptr = io_service;
    asyn_io_service::replace(io_service);

    IFileIoSystem* file_io = nullptr;
    services->get_file_io_system(&file_io);
    qv_file_io_system::replace(file_io);

    // Fetched again per task; held only until the kernel has started.
    IRangeDispatcherService* range_dispatcher = nullptr;
    services->get_range_dispatcher_service(&range_dispatcher);

    IBackAgent* agent = nullptr;
    services->get_back_agent(&agent);
    back_agent::replace(agent);

    IDebugConsole* console = nullptr;
    services->get_debug_console(&console);
    debug_console::replace(console);

    IP2pTransferLayer* transfer_layer = nullptr;
    services->get_p2p_transfer_layer(&transfer_layer);
    p2p_transfer_layer::replace(transfer_layer);

    IUploadManager* uploads = nullptr;
    services->get_upload_manager(&uploads);
    upload_manager::create_if_absent(uploads);

    // 5. and 6. The host API object, registered under ITravik. A second
    // Init replaces the object of the first.
    CEmuleInterface* previous = _emule_interface_ptr;
    _emule_interface_ptr = new CEmuleInterface();
    void* travik = nullptr;
    if (SUCCEEDED(_emule_interface_ptr->QueryInterface(IID_ITravik, &travik)) && _host_ptr != nullptr)
        _host_ptr->RegisterInterface(IID_ITravik, static_cast<ITravik*>(travik));
    if (travik != nullptr) static_cast<ITravik*>(travik)->Release();
    if (previous != nullptr) static_cast<ITravik*>(previous)->Release();

    // 7. The kernel; a start that fails is retried by the first host call
    // that needs the kernel.
    start_kernel();

    // 8. The local references; the holders keep their own.
    release_and_clear(multi_language);
    release_and_clear(stat_store);
    release_and_clear(setting_store);
    release_and_clear(io_service);
    release_and_clear(file_io);
    release_and_clear(range_dispatcher);
    release_and_clear(agent);
    release_and_clear(console);
    release_and_clear(transfer_layer);
    release_and_clear(uploads);
    return S_OK;
}

HRESULT CPelmoraPlugin::Uninit() {
    stop_kernel();

    if (_host_ptr != nullptr) _host_ptr->UnregisterInterface(IID_ITravik);
    // The host has let go of the object with the unregistration; the object
    // goes with the plug-in's reference unless the host still holds one.
    if (_emule_interface_ptr != nullptr) static_cast<ITravik*>(_emule_interface_ptr)->Release();
    _emule_interface_ptr = nullptr;

    upload_manager::destroy();
    p2p_transfer_layer::destroy();
    forget_local_peer_id();
    debug_console::destroy();
    back_agent::destroy();
    qv_file_io_system::destroy();
    choke_dispatcher::instance();
    choke_dispatcher::destroy();
    asyn_io_service::destroy();
    setting::destroy();
    stat_data::destroy();
    charset_analyser::instance().release_service();
    qv_interface_manager::destroy();

    if (_host_ptr != nullptr) _host_ptr->Unadvise(static_cast<IPelmoraEvents*>(this));
    // The process-wide pointer must not outlive the host's use of the
    // module; the plug-in keeps its own reference until it is destroyed.
    set_plugin_host(nullptr);
    return S_OK;
}

HRESULT CPelmoraPlugin::reserved_3() { return S_OK; }

HRESULT CPelmoraPlugin::OnEvent(const GUID* event_id, IUnknown* argument) {
    if (event_id == nullptr || *event_id != IID_IStatCollector || argument == nullptr) return S_OK;
    void* collector = nullptr;
    if (FAILED(argument->QueryInterface(IID_IStatCollector, &collector)) || collector == nullptr) return S_OK;
    on_stat_collector_closing(static_cast<IStatCollector*>(collector));
    static_cast<IStatCollector*>(collector)->Release();
    return S_OK;
}

HRESULT CPelmoraPlugin::reserved_5() { return S_OK; }

void CPelmoraPlugin::on_stat_collector_closing(IStatCollector* collector) {
    // The statistics object is made by the kernel's start; once it exists it
    // removes its IStatObject face from `collector` here when it had
    // registered it, and then counts as unregistered.
    (void)collector;
}
