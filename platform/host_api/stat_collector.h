// The statistics collector: the host service that gathers the kernel's
// statistics reports, the kernel's statistics objects it gathers them from,
// and the host's record objects that carry them.
//
// The kernel registers two kinds of IStatObject: one process-wide object
// (named "IEmule") whose record "transfer_stat" carries the transfer byte
// counts per client family since its previous report, and one object per
// download task (named "IEmuleActive", an "active" statistics object) whose
// record "trouble_link_stat" carries a one-shot link activity report and
// which it fires. A record is an IQvData made by the host (IPelmoraPluginHost
// CreateInstance with CLSID_QvData): a name and named values.
//
// Rules shared by every operation here:
// - The kernel calls the collector and the records on the kernel thread.
// - The collector calls the statistics objects on the kernel thread only,
//   never inside a call the kernel makes on it. (Our choice: the objects read
//   the kernel's counters without a lock.)
// - The collector references a registered object until it is removed;
//   RemoveStatObject and RemoveActiveStatObject drop that reference before
//   they return, and the collector never calls the object again.
// - Strings going in are (32-bit length, characters) pairs.
// - Results are 0 unless stated.
#pragma once

#include <cstdint>

#include "platform/com/com.h"

struct IStringSetter;

inline constexpr IID IID_IStatCollector = "{772D1C1A-319C-4433-9DCE-2499CCBC503A}"_guid;
inline constexpr IID IID_IQvData = "{93BAD8F6-48DB-4FC8-8508-6B99CB17A997}"_guid;
inline constexpr IID IID_IStatObject = "{44396E3B-BD1E-4CEC-B2DD-7F926D82A557}"_guid;
inline constexpr CLSID CLSID_QvData = "{2CDAD45E-494F-41D1-A1BD-AE5A9797E629}"_guid;
// The event id with which a download task's statistics object fires its
// report (IStatCollector::Fire).
inline constexpr GUID EVENT_ActiveStatReport = "{6FCCB245-C64A-44CC-B121-19B2BD9D023B}"_guid;
// The host signals the collector's own event to the plug-in (IPelmoraEvents
// OnEvent) with the id IID_IStatCollector and the collector as argument: the
// kernel then removes its process-wide object from that collector.

// The statistics names of the kernel's two kinds of object (GetName).
inline constexpr char stat_object_name_transfer[] = "IEmule";
inline constexpr char stat_object_name_active[] = "IEmuleActive";

// A host record: a name and named values.
struct IQvData : IUnknown {
    // slot 3: the record's name.
    virtual HRESULT SetName(std::uint32_t length, const char* name) = 0;
    virtual HRESULT reserved_4() = 0;  // slot 4
    // slot 5: a named 64-bit value (the 64 bits are kept as given).
    virtual HRESULT SetInt64(std::uint32_t name_length, const char* name, std::uint64_t value) = 0;
    virtual HRESULT reserved_6() = 0;  // slot 6
    // slot 7: a named text (bytes, not NUL-terminated; it may hold raw hash
    // bytes).
    virtual HRESULT SetString(std::uint32_t name_length, const char* name, std::uint32_t value_length,
                              const char* value) = 0;
    virtual HRESULT reserved_8() = 0;   // slot 8
    virtual HRESULT reserved_9() = 0;   // slot 9
    virtual HRESULT reserved_10() = 0;  // slot 10
    virtual HRESULT reserved_11() = 0;  // slot 11
    virtual HRESULT reserved_12() = 0;  // slot 12
    virtual HRESULT reserved_13() = 0;  // slot 13
    // slot 14: removes the name and every value.
    virtual HRESULT Clear() = 0;
};

// A kernel statistics object. The kernel's objects answer IStatObject and
// IUnknown only.
struct IStatObject : IUnknown {
    // slot 3: the object's statistics name (stat_object_name_*), to the
    // setter.
    virtual HRESULT GetName(IStringSetter* setter) = 0;
    // slot 4: the object's current record (referenced for the caller), or
    // null when it has none. The process-wide object fills a fresh
    // "transfer_stat" record on every call and starts counting again from 0.
    virtual HRESULT GetData(IQvData** data) = 0;
    // slot 5: the collector has finished a report of `data`. `event_id` is
    // the fired event (or the collector's own for a report it made on its
    // own); `result` is 0 when the report was delivered.
    virtual HRESULT OnReportDone(GUID event_id, HRESULT result, IQvData* data) = 0;
};

struct IStatCollector : IUnknown {
    // slot 3: registers the process-wide statistics object; the collector
    // asks it for its record (GetData) whenever it reports, on later turns.
    virtual HRESULT AddStatObject(IStatObject* object) = 0;
    // slot 4: removes it.
    virtual HRESULT RemoveStatObject(IStatObject* object) = 0;
    // slot 5: registers an active statistics object (one per download task).
    virtual HRESULT AddActiveStatObject(IStatObject* object) = 0;
    // slot 6: removes it.
    virtual HRESULT RemoveActiveStatObject(IStatObject* object) = 0;
    // slot 7: an active object has a report ready.
    // Asynchronous. Completion: exactly once per Fire of a registered object,
    // never inside this call, on the kernel thread: the collector takes the
    // record (GetData), delivers it, then calls OnReportDone(event_id,
    // result, record). Cancellation: RemoveActiveStatObject; after it
    // returns, nothing more is called.
    virtual HRESULT Fire(GUID event_id, IStatObject* object) = 0;
};
