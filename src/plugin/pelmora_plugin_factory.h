// The module's class factory: it makes CPelmoraPlugin, the one class the
// module serves, and counts LockServer calls in the module lock.
#pragma once

#include <cstdint>

#include "kp_common/com_utility/unknown_base.h"
#include "platform/com/com.h"

class CPelmoraPluginFactory : public IClassFactory, public CUnknownMultiThread {
public:
    CPelmoraPluginFactory();

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    // A new CPelmoraPlugin asked for `iid`; no aggregation.
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override;
    // Not 0: one more module lock; 0: one less.
    HRESULT LockServer(std::int32_t lock) override;
};

// What DllGetClassObject answers: the factory asked for `iid` when `clsid`
// is CLSID_PelmoraPlugin, else CLASS_E_CLASSNOTAVAILABLE.
HRESULT get_plugin_class_object(const CLSID& clsid, const IID& iid, void** out);
