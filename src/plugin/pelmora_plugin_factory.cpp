/*
 * Answers the module's class-object requests and makes the plug-in object. Control passes from
 * get_plugin_class_object to a new factory, and from that factory's CreateInstance to a new
 * plug-in; both refuse unsupported requests only after clearing the out pointer.
 */
#include "plugin/pelmora_plugin_factory.h"

#include "kp_common/com_utility/query_interface.h"
#include "platform/com/module_lock.h"
#include "platform/host_api/plugin_host.h"
#include "plugin/pelmora_plugin.h"

CPelmoraPluginFactory::CPelmoraPluginFactory() : CUnknownMultiThread("CPelmoraPluginFactory") {}

HRESULT CPelmoraPluginFactory::QueryInterface(const IID& iid, void** out) {
    return query_interface(this, iid, out, {{IID_IClassFactory, static_cast<IClassFactory*>(this)}});
}

HRESULT CPelmoraPluginFactory::CreateInstance(IUnknown* outer, const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    CPelmoraPlugin* plugin = new CPelmoraPlugin();
    const HRESULT hr = plugin->QueryInterface(iid, out);
    // Drops the reference held since creation, leaving the caller's as the only one. When
    // QueryInterface failed there is no other, so this call frees the plug-in.
    static_cast<IPelmoraPlugin*>(plugin)->Release();
    return hr;
}

HRESULT CPelmoraPluginFactory::LockServer(std::int32_t lock) {
    if (lock != 0)
        module_lock::lock();
    else
        module_lock::unlock();
    return S_OK;
}

HRESULT get_plugin_class_object(const CLSID& clsid, const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (clsid != CLSID_PelmoraPlugin) return CLASS_E_CLASSNOTAVAILABLE;
    CPelmoraPluginFactory* factory = new CPelmoraPluginFactory();
    const HRESULT hr = factory->QueryInterface(iid, out);
    // The same hand-over as in CreateInstance.
    factory->Release();
    return hr;
}
