// The plug-in boundary: the host object that the host download manager hands
// to the module (IPelmoraPluginHost and its second face IPelmoraPluginHost2),
// and the module's own plug-in object (IPelmoraPlugin, class
// CLSID_PelmoraPlugin) with the event face it advises the host of
// (IPelmoraEvents).
//
// The host creates one plug-in object through the module's class factory,
// calls Init once with its host object and Uninit once before it unloads the
// module. Through the host object the kernel fetches the host services by
// interface id (GetService), reaches other host objects (GetObject), creates
// host objects (CreateInstance, CreateObject), registers its own main object
// (RegisterInterface) and reaches the host's speed-limiter groups.
//
// Rules shared by every operation here:
// - Interface ids and class ids pass by reference (a pointer to 16 bytes).
// - An out pointer receives a referenced interface on success (the caller
//   releases it) and null on failure; a failure result is negative.
// - Every operation of the host object (both faces) may be called from any
//   thread. The stand-in calls Init, Uninit and OnEvent on the kernel thread
//   (its event-loop thread).
//
// Choices of this ABI (not all ids and slots are known from the host's
// interface):
// - IID_IPelmoraPluginHost and IID_IPelmoraEvents are our own.
// - IPelmoraPluginHost2 derives from IUnknown, not from IPelmoraPluginHost:
//   its slot 10 (the default limiter group) differs from the first face's
//   slot 10 (GetService). It is reached by QueryInterface on the host object.
// - IPelmoraPluginHost2::CreateObject is slot 3 (our choice).
// - The host's module control (IModuleControl) is reached by QueryInterface
//   on IPelmoraPluginHost2; a host without one answers E_NOINTERFACE.
// - The unknown slots of IPelmoraPlugin and IPelmoraEvents keep their place
//   as reserved operations; the kernel answers the constants noted there.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/host_api/reserved_stubs.h"

struct ISpeedLimiterGroup;
struct IPelmoraEvents;

// The one creatable class of the module.
inline constexpr CLSID CLSID_PelmoraPlugin = "{34B2E147-6B19-47BA-99C8-0755C2AFD066}"_guid;

// Our own choice: the host's interface does not give this face's id.
inline constexpr IID IID_IPelmoraPluginHost = "{43EC148B-6A5B-42BC-955C-247F09F60251}"_guid;
inline constexpr IID IID_IPelmoraPluginHost2 = "{BDB926E0-3F37-4710-B379-BBD9CEB14E9C}"_guid;
inline constexpr IID IID_IPelmoraPlugin = "{D2D3CA33-E582-49E9-83D8-A7CBAC3BB187}"_guid;
// Our own choice: the host's interface does not give this face's id.
inline constexpr IID IID_IPelmoraEvents = "{555E564D-991B-4440-A5AB-FC0905B7D4EB}"_guid;

// The identifier of the host's default speed-limiter group, for
// IPelmoraPluginHost2::GetSpeedLimiterGroup.
inline constexpr GUID ID_DefaultSpeedLimiterGroup = "{00C8A828-7FBF-4AFB-84A6-FD0BD0336624}"_guid;

struct IPelmoraPluginHost : IUnknown {
    // slot 3. Adds `events` to the host's event sinks (the host keeps a
    // reference until Unadvise). The host then calls IPelmoraEvents::OnEvent
    // on the kernel thread. Advising a sink that is already advised answers
    // E_UNEXPECTED and changes nothing.
    virtual HRESULT Advise(IPelmoraEvents* events) = 0;
    // slot 4. Removes `events` and releases the host's reference; no event
    // reaches it after this returns. E_UNEXPECTED when it is not advised.
    virtual HRESULT Unadvise(IPelmoraEvents* events) = 0;
    // slots 5 to 7: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_5() = 0;
    virtual HRESULT reserved_6() = 0;
    virtual HRESULT reserved_7() = 0;
    // slot 8. Publishes `object` under `iid` to the host's other components
    // (the kernel registers its ITravik face this way). The host keeps a
    // reference until UnregisterInterface. Registering an iid that is already
    // registered replaces the earlier object (which is released).
    virtual HRESULT RegisterInterface(const IID& iid, IUnknown* object) = 0;
    // slot 9. Withdraws and releases the object registered under `iid`;
    // S_FALSE when none is.
    virtual HRESULT UnregisterInterface(const IID& iid) = 0;
    // slot 10. One of the host's services by interface id: on success *out
    // holds a referenced pointer of that interface. A negative result means
    // the host has no such service; *out is then null.
    virtual HRESULT GetService(const IID& iid, void** out) = 0;
    // slot 11. Another host object by interface id (for instance the
    // resource reporter); same out rules as GetService.
    virtual HRESULT GetObject(const IID& iid, void** out) = 0;
    // slot 12. A new host object of class `clsid`, asked for `iid` (for
    // instance a statistics record object). Negative when the host cannot
    // make one; *out is then null.
    virtual HRESULT CreateInstance(const CLSID& clsid, const IID& iid, void** out) = 0;
};

// IPelmoraPluginHost with its reserved slots answering E_NOTIMPL.
using IPelmoraPluginHost_reserved_stubs = reserved_stubs<IPelmoraPluginHost, 5, 6, 7>;

struct IPelmoraPluginHost2 : IUnknown {
    // slot 3 (our choice). A new host object of class `clsid`, asked for
    // `iid` (for instance the message object of class
    // {B9AFBE01-1B19-4D0B-9675-7C1959E9AEDD} asked for IConnectInfo). Same
    // rules as IPelmoraPluginHost::CreateInstance.
    virtual HRESULT CreateObject(const CLSID& clsid, const IID& iid, void** out) = 0;
    // slots 4 to 9: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_4() = 0;
    virtual HRESULT reserved_5() = 0;
    virtual HRESULT reserved_6() = 0;
    virtual HRESULT reserved_7() = 0;
    virtual HRESULT reserved_8() = 0;
    virtual HRESULT reserved_9() = 0;
    // slot 10. The host's speed-limiter group named `group_id`
    // (ID_DefaultSpeedLimiterGroup for the default group), referenced.
    // Negative and *out null when the host has no such group.
    virtual HRESULT GetSpeedLimiterGroup(const GUID& group_id, ISpeedLimiterGroup** out) = 0;
};

// IPelmoraPluginHost2 with its reserved slots answering E_NOTIMPL.
using IPelmoraPluginHost2_reserved_stubs = reserved_stubs<IPelmoraPluginHost2, 4, 5, 6, 7, 8, 9>;

// The module's plug-in object, made by the module's class factory for
// CLSID_PelmoraPlugin. It also answers IPelmoraEvents.
struct IPelmoraPlugin : IUnknown {
    // slot 3. Writes 0 to *flags (when flags is not null) and answers 0.
    virtual HRESULT GetFlags(std::uint32_t* flags) = 0;
    // slot 4. Keeps the host object, advises the host of the plug-in's
    // IPelmoraEvents face, fetches the host services, registers the kernel's
    // main object and starts the kernel. Answers 0 whatever happens.
    virtual HRESULT Init(IPelmoraPluginHost* host) = 0;
    // slot 5. Stops the kernel, withdraws the main object, releases the host
    // services and un-advises the host. Answers 0.
    virtual HRESULT Uninit() = 0;
    // slot 6. Takes no arguments and answers 1 (S_FALSE).
    virtual HRESULT reserved_6() = 0;
};

// The face the plug-in advises the host of: host events.
struct IPelmoraEvents : IUnknown {
    // slot 3. Takes no arguments and answers 0.
    virtual HRESULT reserved_3() = 0;
    // slot 4. One host event. `event_id` names the event (may be null: the
    // event is then ignored); `argument` is the event's object, or null.
    // When *event_id equals IStatCollector's IID
    // {772D1C1A-319C-4433-9DCE-2499CCBC503A} the host is about to drop that
    // statistics collector and `argument` is the collector (it answers
    // IStatCollector); the kernel removes its statistics object from it. Any
    // other event is ignored. Answers 0. Called on the kernel thread.
    virtual HRESULT OnEvent(const GUID* event_id, IUnknown* argument) = 0;
    // slots 5 and 6. Take no arguments and answer 0.
    virtual HRESULT reserved_5() = 0;
    virtual HRESULT reserved_6() = 0;
};
