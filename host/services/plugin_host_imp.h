// CPelmoraPluginHost: the stand-in host's host object, the one the host hands
// to IPelmoraPlugin::Init. Its first face (IPelmoraPluginHost) advises and
// un-advises the plug-in's event sinks, keeps the interfaces the plug-in
// registers by IID, and answers services, objects and new instances from
// what the host offered it before the start; its second face
// (IPelmoraPluginHost2, by QueryInterface) creates objects and hands out
// speed-limiter groups.
//
// What it answers for what it was not offered:
// - GetService and GetObject: E_NOINTERFACE with a null out pointer;
// - CreateInstance and CreateObject of a class it does not make:
//   CLASS_E_CLASSNOTAVAILABLE with a null out pointer;
// - GetSpeedLimiterGroup of another group: E_INVALIDARG with null;
// - QueryInterface of IModuleControl: the module control offered, else
//   E_NOINTERFACE.
// GetObject looks among the host's own objects first, then among the
// interfaces that plug-ins registered.
//
// Threads: every operation may be called from any thread. Events are raised
// on the kernel thread (raise_event); an Unadvise made while an event is
// being delivered waits for that delivery (on another thread) and, once it
// returns, no event reaches the sink. With the host log on, every
// operation is logged.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/services/host_com_object.h"
#include "platform/host_api/plugin_host.h"

class CPelmoraPluginHost final
    : public host_com_object<IPelmoraPluginHost_reserved_stubs, IPelmoraPluginHost2_reserved_stubs> {
public:
    // Makes a new instance of a class for CreateInstance and CreateObject:
    // the interface asked for and the out pointer, as COM passes them.
    using class_factory = std::function<HRESULT(const IID& iid, void** out)>;

    // A new host object with one reference (the caller's).
    static CPelmoraPluginHost* create();

    // What the host offers; each keeps a reference to the object. Offer
    // before the start; a second offer under the same id replaces the first.
    void offer_service(const IID& iid, IUnknown* service);
    void offer_object(const IID& iid, IUnknown* object);
    void offer_class(const CLSID& clsid, class_factory factory);
    void offer_speed_limiter_group(const GUID& group_id, ISpeedLimiterGroup* group);
    // The module control that QueryInterface(IID_IModuleControl) answers
    // on either face.
    void offer_module_control(IUnknown* control);

    // Delivers an event to every advised sink, on the calling thread (the
    // kernel thread).
    void raise_event(const GUID& event_id, IUnknown* argument);

    std::size_t advised_count() const;
    // The ids under which plug-ins have interfaces registered now.
    std::vector<IID> registered_ids() const;
    // The object registered under `iid`, referenced; E_NOINTERFACE when none.
    HRESULT registered_interface(const IID& iid, IUnknown** out) const;

    // Lets go of everything held: sinks, registrations, services, objects,
    // classes and groups (at the host's shutdown, after Uninit).
    void clear();

    // IUnknown
    HRESULT QueryInterface(const IID& iid, void** out) override;

    // IPelmoraPluginHost
    HRESULT Advise(IPelmoraEvents* events) override;
    HRESULT Unadvise(IPelmoraEvents* events) override;
    HRESULT RegisterInterface(const IID& iid, IUnknown* object) override;
    HRESULT UnregisterInterface(const IID& iid) override;
    HRESULT GetService(const IID& iid, void** out) override;
    HRESULT GetObject(const IID& iid, void** out) override;
    HRESULT CreateInstance(const CLSID& clsid, const IID& iid, void** out) override;

    // IPelmoraPluginHost2
    HRESULT CreateObject(const CLSID& clsid, const IID& iid, void** out) override;
    HRESULT GetSpeedLimiterGroup(const GUID& group_id, ISpeedLimiterGroup** out) override;

private:
    CPelmoraPluginHost() = default;
    ~CPelmoraPluginHost();

    using id_map = std::map<std::string, IUnknown*>;
    static std::string key_of(const GUID& id) { return guid_to_string(id); }
    static void release_all(id_map& map);
    HRESULT create(const char* operation, const CLSID& clsid, const IID& iid, void** out);

    // Held while an event is delivered, and by Unadvise: an Unadvise from
    // another thread waits for the delivery; one from inside OnEvent (the
    // same thread) goes on.
    std::recursive_mutex _delivery_lock;

    mutable std::mutex _lock;  // guards everything below
    std::vector<IPelmoraEvents*> _sinks;
    id_map _registered;
    id_map _services;
    id_map _objects;
    std::map<std::string, class_factory> _classes;
    id_map _groups;
    IUnknown* _module_control_ptr = nullptr;
};
