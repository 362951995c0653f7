// CPelmoraPlugin: the module's one creatable class. The host makes one, calls
// Init once with its host object and Uninit once before it unloads the
// module; everything the kernel does begins in Init.
//
// Init keeps the host object, advises the host of the plug-in's
// IPelmoraEvents face, fetches the host services into their process-wide
// holders, makes the host API object (CEmuleInterface) and registers its
// ITravik face, and starts the kernel. Uninit undoes it in reverse: stops
// the kernel, withdraws and releases the host API object, destroys the
// holders and un-advises the host. Both answer 0 whatever happens: a
// service the host does not offer leaves its holder holding null, and a
// kernel that did not start is started by the first host call that needs
// it.
#pragma once

#include <cstdint>

#include "kp_common/com_utility/unknown_base.h"
#include "platform/host_api/plugin_host.h"

struct IAsynIoService;
struct IStatCollector;
class CEmuleInterface;

// Slot 6 of IPelmoraPlugin and slot 6 of IPelmoraEvents have the same name
// and answer different constants, so each face answers its own here.
struct pelmora_plugin_face : IPelmoraPlugin {
    HRESULT reserved_6() final { return S_FALSE; }
};
struct pelmora_events_face : IPelmoraEvents {
    HRESULT reserved_6() final { return S_OK; }
};

class CPelmoraPlugin : public pelmora_plugin_face, public pelmora_events_face, public CUnknownMultiThread {
public:
    CPelmoraPlugin();
    ~CPelmoraPlugin() override;

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    // IPelmoraPlugin.
    HRESULT GetFlags(std::uint32_t* flags) override;
    HRESULT Init(IPelmoraPluginHost* host) override;
    HRESULT Uninit() override;

    // IPelmoraEvents.
    HRESULT reserved_3() override;
    HRESULT OnEvent(const GUID* event_id, IUnknown* argument) override;
    HRESULT reserved_5() override;

private:
    // The host drops a statistics collector: the kernel's statistics object
    // (when it exists and registered itself there) removes itself from it.
    void on_stat_collector_closing(IStatCollector* collector);

    IPelmoraPluginHost* _host_ptr = nullptr;
    IAsynIoService* _asyn_io_service_ptr = nullptr;
    CEmuleInterface* _emule_interface_ptr = nullptr;
};
