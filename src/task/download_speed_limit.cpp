/*
 * Gets limiters from the asynchronous I/O service and places them in limiter groups of the host.
 * The group lookup serves both the creation of a limiter and attach with a null parent.
 */
#include "task/download_speed_limit.h"

#include "platform/host_api/asyn_io_service.h"
#include "platform/host_api/plugin_host.h"
#include "plugin/asyn_io_service.h"
#include "plugin/qv_interface_manager.h"

ISpeedLimiterGroup* get_default_limiter_group() {
    IPelmoraPluginHost* host = get_plugin_host();
    if (host == nullptr) return nullptr;
    IPelmoraPluginHost2* host2 = nullptr;
    if (FAILED(host->QueryInterface(IID_IPelmoraPluginHost2, reinterpret_cast<void**>(&host2))) || host2 == nullptr)
        return nullptr;
    ISpeedLimiterGroup* group = nullptr;
    if (FAILED(host2->GetSpeedLimiterGroup(ID_DefaultSpeedLimiterGroup, &group))) group = nullptr;
    // The interface is given back on success and failure alike; the group carries its own
    // reference out.
    host2->Release();
    return group;
}

bool create_speed_limiter(ISpeedLimiter** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    IAsynIoService* service = asyn_io_service::service();
    if (service == nullptr) return false;
    ISpeedLimiter* limiter = nullptr;
    if (FAILED(service->CreateSpeedLimiter(&limiter)) || limiter == nullptr) return false;
    // Joining is optional here: without a group, or when JoinGroup fails, the caller still gets
    // the limiter.
    if (ISpeedLimiterGroup* group = get_default_limiter_group()) {
        limiter->JoinGroup(group);
        group->Release();
    }
    *out = limiter;
    return true;
}

// A given limiter stays in whatever group it has. When no new one can be made, the pointer stays
// null and attach answers false.
download_speed_limit::download_speed_limit(ISpeedLimiter* limiter) {
    if (limiter != nullptr) {
        _limiter_ptr = limiter;
        _limiter_ptr->AddRef();
    } else {
        create_speed_limiter(&_limiter_ptr);
    }
}

download_speed_limit::~download_speed_limit() {
    if (_limiter_ptr != nullptr) _limiter_ptr->Release();
}

bool download_speed_limit::attach(IUnknown* parent) {
    if (_limiter_ptr == nullptr) return false;
    if (parent != nullptr) return SUCCEEDED(_limiter_ptr->JoinGroup(parent));
    ISpeedLimiterGroup* group = get_default_limiter_group();
    if (group == nullptr) return false;
    const bool joined = SUCCEEDED(_limiter_ptr->JoinGroup(group));
    group->Release();
    return joined;
}
