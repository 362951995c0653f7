/*
 * Keeps reference-counted COM objects in maps keyed by the text form of their GUID, and answers a
 * plug-in's lookups from them. What the host offers and what plug-ins register go into separate
 * maps; lookups take a reference under _lock, then call the object with the lock released. Events
 * go to a snapshot of the advised sinks, under a second lock that Unadvise shares. Where both
 * locks are needed, _delivery_lock is taken before _lock, and that order must be kept to avoid
 * deadlock.
 */
#include "host/services/plugin_host_imp.h"

#include <algorithm>

#include "host/services/host_log.h"
#include "platform/host_api/module_control.h"
#include "platform/host_api/speed_limiter.h"

namespace {

// On success the reference that QueryInterface adds belongs to the caller, so GetService and
// GetObject still drop the temporary one they took for the call.
HRESULT hand_out(IUnknown* object, const IID& iid, void** out) {
    // The object answers for itself which face `iid` is.
    return object->QueryInterface(iid, out);
}

// Called with _lock free throughout this class, so writing to the log does not hold up other
// threads' lookups.
void log_line(const std::string& line) {
    if (host_log::verbose()) host_log::write(line);
}

}  // namespace

CPelmoraPluginHost* CPelmoraPluginHost::create() { return new CPelmoraPluginHost(); }

CPelmoraPluginHost::~CPelmoraPluginHost() { clear(); }

// Expects non-null values, which holds because the methods that fill the maps turn null objects
// away. The map must be out of other threads' reach: clear passes its own local maps.
void CPelmoraPluginHost::release_all(id_map& map) {
    for (auto& [id, object] : map) object->Release();
    map.clear();
}

// Swaps every container with an empty local one under the lock, so other threads see either
// everything or nothing. A second call finds nothing to release, which is why the destructor can
// call it again after an explicit clear.
void CPelmoraPluginHost::clear() {
    std::vector<IPelmoraEvents*> sinks;
    id_map registered, services, objects, groups;
    std::map<std::string, class_factory> classes;
    IUnknown* control = nullptr;
    {
        std::lock_guard guard(_lock);
        sinks.swap(_sinks);
        registered.swap(_registered);
        services.swap(_services);
        objects.swap(_objects);
        groups.swap(_groups);
        // The factories are destroyed with this local map when the method ends, after the lock is
        // gone, so whatever they captured is also let go outside it.
        classes.swap(_classes);
        std::swap(control, _module_control_ptr);
    }
    // Released outside the lock: a release may run code that calls back.
    for (IPelmoraEvents* sink : sinks) sink->Release();
    release_all(registered);
    release_all(services);
    release_all(objects);
    release_all(groups);
    if (control != nullptr) control->Release();
}

void CPelmoraPluginHost::offer_service(const IID& iid, IUnknown* service) {
    if (service == nullptr) return;
    // Referenced before the swap, so that offering the same object again under the same id cannot
    // destroy it: its count goes from 1 to 2 here and back to 1 when the previous entry is
    // released.
    service->AddRef();
    IUnknown* previous = nullptr;
    {
        std::lock_guard guard(_lock);
        // For a new id the map creates a null slot, so previous stays null and nothing is released
        // below.
        IUnknown*& slot = _services[key_of(iid)];
        previous = slot;
        slot = service;
    }
    if (previous != nullptr) previous->Release();
}

// Unlike the other offers this one accepts null, which withdraws the current control;
// QueryInterface then answers E_NOINTERFACE for it.
void CPelmoraPluginHost::offer_module_control(IUnknown* control) {
    if (control != nullptr) control->AddRef();
    IUnknown* previous = nullptr;
    {
        std::lock_guard guard(_lock);
        previous = _module_control_ptr;
        _module_control_ptr = control;
    }
    if (previous != nullptr) previous->Release();
}

void CPelmoraPluginHost::offer_object(const IID& iid, IUnknown* object) {
    if (object == nullptr) return;
    object->AddRef();
    IUnknown* previous = nullptr;
    {
        std::lock_guard guard(_lock);
        IUnknown*& slot = _objects[key_of(iid)];
        previous = slot;
        slot = object;
    }
    if (previous != nullptr) previous->Release();
}

void CPelmoraPluginHost::offer_class(const CLSID& clsid, class_factory factory) {
    std::lock_guard guard(_lock);
    _classes[key_of(clsid)] = std::move(factory);
}

void CPelmoraPluginHost::offer_speed_limiter_group(const GUID& group_id, ISpeedLimiterGroup* group) {
    if (group == nullptr) return;
    group->AddRef();
    IUnknown* previous = nullptr;
    {
        std::lock_guard guard(_lock);
        IUnknown*& slot = _groups[key_of(group_id)];
        previous = slot;
        slot = group;
    }
    if (previous != nullptr) previous->Release();
}

void CPelmoraPluginHost::raise_event(const GUID& event_id, IUnknown* argument) {
    // Held through the whole delivery, so events raised on different threads reach the sinks one
    // after the other. It is recursive, so a sink may call Unadvise or cause another event from
    // inside OnEvent.
    std::lock_guard delivery(_delivery_lock);
    std::vector<IPelmoraEvents*> sinks;
    {
        std::lock_guard guard(_lock);
        sinks = _sinks;
        // Keeps each sink alive until its turn, even if it is un-advised meanwhile. A sink advised
        // during the delivery is not in this copy and first hears the next event.
        for (IPelmoraEvents* sink : sinks) sink->AddRef();
    }
    log_line("event " + host_log::id_name(event_id) + " to " + std::to_string(sinks.size()) + " sink(s)");
    for (IPelmoraEvents* sink : sinks) {
        bool advised = false;
        {
            std::lock_guard guard(_lock);
            // With sinks A, B and C, if A un-advises B inside OnEvent, B is not found here and is
            // only released, while C still gets the event.
            advised = std::find(_sinks.begin(), _sinks.end(), sink) != _sinks.end();
        }
        // A sink that an earlier one un-advised during this delivery gets
        // nothing more.
        if (advised) sink->OnEvent(&event_id, argument);
        sink->Release();
    }
}

std::size_t CPelmoraPluginHost::advised_count() const {
    std::lock_guard guard(_lock);
    return _sinks.size();
}

std::vector<IID> CPelmoraPluginHost::registered_ids() const {
    std::lock_guard guard(_lock);
    std::vector<IID> ids;
    // Each key was made by guid_to_string, so it is expected to parse back; a key in any other
    // form would break this dereference.
    for (const auto& [key, object] : _registered) ids.push_back(*parse_guid(key));
    return ids;
}

HRESULT CPelmoraPluginHost::registered_interface(const IID& iid, IUnknown** out) const {
    if (out == nullptr) return E_POINTER;
    std::lock_guard guard(_lock);
    const auto found = _registered.find(key_of(iid));
    if (found == _registered.end()) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Referenced while the lock is held; otherwise an UnregisterInterface on another thread could
    // release the last reference first.
    found->second->AddRef();
    *out = found->second;
    return S_OK;
}

// ---------------------------------------------------------------------------
// IUnknown

HRESULT CPelmoraPluginHost::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    // IUnknown is answered with the first face whichever face is asked, since COM compares objects
    // by their IUnknown pointer.
    if (iid == IID_IUnknown || iid == IID_IPelmoraPluginHost) {
        *out = static_cast<IPelmoraPluginHost*>(this);
    } else if (iid == IID_IPelmoraPluginHost2) {
        *out = static_cast<IPelmoraPluginHost2*>(this);
    } else if (iid == IID_IModuleControl) {
        IUnknown* control = nullptr;
        {
            std::lock_guard guard(_lock);
            control = _module_control_ptr;
            if (control != nullptr) control->AddRef();
        }
        if (control == nullptr) {
            log_line("QueryInterface(IModuleControl): this host offers no module control");
            *out = nullptr;
            return E_NOINTERFACE;
        }
        // The control adds the caller's reference itself, so this branch returns without reaching
        // the AddRef below, which counts references to the host object.
        const HRESULT hr = control->QueryInterface(iid, out);
        control->Release();
        return hr;
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// ---------------------------------------------------------------------------
// IPelmoraPluginHost

HRESULT CPelmoraPluginHost::Advise(IPelmoraEvents* events) {
    if (events == nullptr) return E_POINTER;
    {
        std::lock_guard guard(_lock);
        // Sinks are compared by pointer, so one pointer can be advised only once, and a single
        // Unadvise removes it completely.
        if (std::find(_sinks.begin(), _sinks.end(), events) != _sinks.end()) return E_UNEXPECTED;
        events->AddRef();
        _sinks.push_back(events);
    }
    log_line("Advise: event sink added");
    return S_OK;
}

HRESULT CPelmoraPluginHost::Unadvise(IPelmoraEvents* events) {
    if (events == nullptr) return E_POINTER;
    // Taken before _lock, as in raise_event. Waiting for it while holding _lock would deadlock
    // with a delivery that needs _lock to check its next sink.
    std::lock_guard delivery(_delivery_lock);
    {
        std::lock_guard guard(_lock);
        const auto found = std::find(_sinks.begin(), _sinks.end(), events);
        if (found == _sinks.end()) return E_UNEXPECTED;
        _sinks.erase(found);
    }
    // Gives back the reference Advise took. During a delivery the snapshot holds its own, so a
    // sink that un-advises itself inside OnEvent survives until that call returns.
    events->Release();
    log_line("Unadvise: event sink removed");
    return S_OK;
}

HRESULT CPelmoraPluginHost::RegisterInterface(const IID& iid, IUnknown* object) {
    if (object == nullptr) return E_POINTER;
    object->AddRef();
    IUnknown* previous = nullptr;
    {
        std::lock_guard guard(_lock);
        IUnknown*& slot = _registered[key_of(iid)];
        previous = slot;
        slot = object;
    }
    if (previous != nullptr) previous->Release();
    log_line("RegisterInterface(" + host_log::id_name(iid) + ")" +
             (previous != nullptr ? ": replaces the earlier one" : ""));
    return S_OK;
}

HRESULT CPelmoraPluginHost::UnregisterInterface(const IID& iid) {
    IUnknown* object = nullptr;
    {
        std::lock_guard guard(_lock);
        const auto found = _registered.find(key_of(iid));
        if (found != _registered.end()) {
            object = found->second;
            _registered.erase(found);
        }
    }
    log_line("UnregisterInterface(" + host_log::id_name(iid) + ")" + (object == nullptr ? ": none registered" : ""));
    // S_FALSE is a success code: SUCCEEDED is true for it, so a caller that wants to know whether
    // something was removed must compare with S_OK.
    if (object == nullptr) return S_FALSE;
    object->Release();
    return S_OK;
}

HRESULT CPelmoraPluginHost::GetService(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    IUnknown* service = nullptr;
    {
        std::lock_guard guard(_lock);
        const auto found = _services.find(key_of(iid));
        if (found != _services.end()) {
            service = found->second;
            service->AddRef();
        }
    }
    if (service == nullptr) {
        log_line("GetService(" + host_log::id_name(iid) + "): not offered by this host");
        return E_NOINTERFACE;
    }
    const HRESULT hr = hand_out(service, iid, out);
    service->Release();
    log_line("GetService(" + host_log::id_name(iid) +
             "): " + (SUCCEEDED(hr) ? "handed out" : "refused by the service"));
    return hr;
}

HRESULT CPelmoraPluginHost::GetObject(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    IUnknown* object = nullptr;
    {
        std::lock_guard guard(_lock);
        const std::string key = key_of(iid);
        // The choice is made by id alone. If the host's own object then refuses the interface, the
        // call fails without trying a registered one under the same id.
        if (const auto own = _objects.find(key); own != _objects.end())
            object = own->second;
        else if (const auto published = _registered.find(key); published != _registered.end())
            object = published->second;
        if (object != nullptr) object->AddRef();
    }
    if (object == nullptr) {
        log_line("GetObject(" + host_log::id_name(iid) + "): no such object in this host");
        return E_NOINTERFACE;
    }
    const HRESULT hr = hand_out(object, iid, out);
    object->Release();
    log_line("GetObject(" + host_log::id_name(iid) + "): " + (SUCCEEDED(hr) ? "handed out" : "refused by the object"));
    return hr;
}

// Shared by CreateInstance and CreateObject; operation only names the caller in the log.
HRESULT CPelmoraPluginHost::create(const char* operation, const CLSID& clsid, const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    class_factory factory;
    {
        std::lock_guard guard(_lock);
        const auto found = _classes.find(key_of(clsid));
        // Copied so that the factory runs without the lock and may call back into this object, and
        // so that a concurrent clear cannot destroy it in mid-call.
        if (found != _classes.end()) factory = found->second;
    }
    const std::string call =
        std::string(operation) + "(" + host_log::id_name(clsid) + ", " + host_log::id_name(iid) + ")";
    // An empty function offered for a class counts as no class at all.
    if (!factory) {
        log_line(call + ": this host makes no such class");
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    const HRESULT hr = factory(iid, out);
    // Enforces the null result on failure, whatever the factory left in the out pointer.
    if (FAILED(hr)) *out = nullptr;
    log_line(call + (SUCCEEDED(hr) ? ": made" : ": failed"));
    return hr;
}

HRESULT CPelmoraPluginHost::CreateInstance(const CLSID& clsid, const IID& iid, void** out) {
    return create("CreateInstance", clsid, iid, out);
}

// ---------------------------------------------------------------------------
// IPelmoraPluginHost2

HRESULT CPelmoraPluginHost::CreateObject(const CLSID& clsid, const IID& iid, void** out) {
    return create("CreateObject", clsid, iid, out);
}

HRESULT CPelmoraPluginHost::GetSpeedLimiterGroup(const GUID& group_id, ISpeedLimiterGroup** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    IUnknown* group = nullptr;
    {
        std::lock_guard guard(_lock);
        const auto found = _groups.find(key_of(group_id));
        if (found != _groups.end()) {
            group = found->second;
            group->AddRef();
        }
    }
    if (group == nullptr) {
        log_line("GetSpeedLimiterGroup(" + host_log::id_name(group_id) + "): no such group");
        return E_INVALIDARG;
    }
    void* face = nullptr;
    // The map key is a group's id, not an interface id, so the interface is asked for by its fixed
    // IID. The result goes to a local first, which leaves the caller's pointer null if the group
    // refuses.
    const HRESULT hr = group->QueryInterface(IID_ISpeedLimiterGroup, &face);
    group->Release();
    if (SUCCEEDED(hr)) *out = static_cast<ISpeedLimiterGroup*>(face);
    log_line("GetSpeedLimiterGroup(" + host_log::id_name(group_id) +
             "): " + (SUCCEEDED(hr) ? "handed out" : "refused"));
    return hr;
}
