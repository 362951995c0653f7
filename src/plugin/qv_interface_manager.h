// The process-wide host pointer and `qv_interface_manager`, which asks the
// host for one service by interface id on each call.
//
// The host pointer is the host object given to the plug-in's initialise; its
// holder keeps one reference and is destroyed again by uninitialise (the
// plug-in keeps a reference of its own for its lifetime). Code that asks the
// host for objects or instances uses get_plugin_host.
#pragma once

#include "platform/com/com.h"
#include "platform/host_api/plugin_host.h"
#include "plugin/service_holder.h"

struct IAsynIoService;
struct IRangeDispatcherService;
struct IMultiLanguage2;
struct IStatDataStore;
struct ISettingStore;
struct IFileIoSystem;
struct IBackAgent;
struct IDebugConsole;
struct IP2pTransferLayer;
struct IUploadManager;
struct IChokeService;
struct IP2spSubTaskFactory;
struct IBtSubTaskFactory;

// The host object; null before initialise and after uninitialise. Not
// referenced for the caller.
IPelmoraPluginHost* get_plugin_host();
// Replaces the host pointer (taking a reference on `host`, releasing the
// one it held); null clears it.
void set_plugin_host(IPelmoraPluginHost* host);

// The process-wide manager (service_holder's instance, create_if_absent and
// destroy) keeps its own reference on the host, which may be null.
class qv_interface_manager : public service_holder<qv_interface_manager, IPelmoraPluginHost> {
public:
    explicit qv_interface_manager(IPelmoraPluginHost* host) : service_holder(host) {}

    // Each getter asks the host for its service: *out holds a reference for
    // the caller, or null when the host has no such service. Every getter
    // answers 0.
    HRESULT get_asyn_io_service(IAsynIoService** out);
    HRESULT get_range_dispatcher_service(IRangeDispatcherService** out);
    HRESULT get_multi_language(IMultiLanguage2** out);
    HRESULT get_stat_data_store(IStatDataStore** out);
    HRESULT get_setting_store(ISettingStore** out);
    HRESULT get_file_io_system(IFileIoSystem** out);
    HRESULT get_back_agent(IBackAgent** out);
    HRESULT get_debug_console(IDebugConsole** out);
    HRESULT get_p2p_transfer_layer(IP2pTransferLayer** out);
    HRESULT get_upload_manager(IUploadManager** out);
    HRESULT get_choke_service(IChokeService** out);
    HRESULT get_p2sp_sub_task_factory(IP2spSubTaskFactory** out);
    HRESULT get_bt_sub_task_factory(IBtSubTaskFactory** out);

private:
    template <typename Interface>
    HRESULT get_service(const IID& iid, Interface** out);
};
