/*
 * Keeps the process-wide host pointer and fetches host services by interface id. The host pointer
 * and the manager live in two separate holders, each with its own reference, so set_plugin_host
 * does not change the host an existing manager asks. All the getters run through get_service,
 * whose result is always S_OK, so callers must test the returned pointer and not the result.
 */
#include "plugin/qv_interface_manager.h"

#include "platform/host_api/asyn_io_service.h"
#include "platform/host_api/back_agent.h"
#include "platform/host_api/choke_service.h"
#include "platform/host_api/debug_console.h"
#include "platform/host_api/file_io_system.h"
#include "platform/host_api/multi_language.h"
#include "platform/host_api/p2p_transfer_layer.h"
#include "platform/host_api/range_dispatcher.h"
#include "platform/host_api/setting_store.h"
#include "platform/host_api/sub_task_factory.h"
#include "platform/host_api/upload_manager.h"

namespace {
// The holder of the process-wide host pointer.
class plugin_host_holder : public service_holder<plugin_host_holder, IPelmoraPluginHost> {
public:
    // service_holder keeps one static instance pointer per Holder type, so this class does not
    // share one with qv_interface_manager although both wrap IPelmoraPluginHost.
    explicit plugin_host_holder(IPelmoraPluginHost* host) : service_holder(host) {}
};
}  // namespace

IPelmoraPluginHost* get_plugin_host() { return plugin_host_holder::service(); }

void set_plugin_host(IPelmoraPluginHost* host) {
    if (host == nullptr) {
        plugin_host_holder::destroy();
    } else {
        // The new holder takes its reference before the old one is deleted, so setting the same
        // host again cannot drop its last reference in between.
        plugin_host_holder::replace(host);
    }
}

template <typename Interface>
HRESULT qv_interface_manager::get_service(const IID& iid, Interface** out) {
    // Returning before the host is asked avoids obtaining a reference that nobody could release.
    if (out == nullptr) return S_OK;
    *out = nullptr;
    if (_service_ptr == nullptr) return S_OK;
    void* service = nullptr;
    // Whatever a failed call stored is discarded: a host answering E_NOINTERFACE gives the caller
    // null and S_OK.
    if (FAILED(_service_ptr->GetService(iid, &service))) service = nullptr;
    *out = static_cast<Interface*>(service);
    return S_OK;
}

// The template deduces Interface from `out` and casts from void*, so the compiler cannot notice an
// id that belongs to another interface; each id must match its getter's type.
HRESULT qv_interface_manager::get_asyn_io_service(IAsynIoService** out) { return get_service(IID_IAsynIoService, out); }
HRESULT qv_interface_manager::get_range_dispatcher_service(IRangeDispatcherService** out) {
    return get_service(IID_IRangeDispatcherService, out);
}
HRESULT qv_interface_manager::get_multi_language(IMultiLanguage2** out) {
    return get_service(IID_IMultiLanguage2, out);
}
HRESULT qv_interface_manager::get_stat_data_store(IStatDataStore** out) { return get_service(IID_IStatDataStore, out); }
HRESULT qv_interface_manager::get_setting_store(ISettingStore** out) { return get_service(IID_ISettingStore, out); }
HRESULT qv_interface_manager::get_file_io_system(IFileIoSystem** out) { return get_service(IID_IFileIoSystem, out); }
HRESULT qv_interface_manager::get_back_agent(IBackAgent** out) { return get_service(IID_IBackAgent, out); }
HRESULT qv_interface_manager::get_debug_console(IDebugConsole** out) { return get_service(IID_IDebugConsole, out); }
HRESULT qv_interface_manager::get_p2p_transfer_layer(IP2pTransferLayer** out) {
    return get_service(IID_IP2pTransferLayer, out);
}
HRESULT qv_interface_manager::get_upload_manager(IUploadManager** out) { return get_service(IID_IUploadManager, out); }
HRESULT qv_interface_manager::get_choke_service(IChokeService** out) { return get_service(IID_IChokeService, out); }
HRESULT qv_interface_manager::get_p2sp_sub_task_factory(IP2spSubTaskFactory** out) {
    return get_service(IID_IP2spSubTaskFactory, out);
}
HRESULT qv_interface_manager::get_bt_sub_task_factory(IBtSubTaskFactory** out) {
    return get_service(IID_IBtSubTaskFactory, out);
}
