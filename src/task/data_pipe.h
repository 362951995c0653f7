// data_pipe: the COM object that the kernel hands to the host's range
// dispatcher for one download source. It answers IEmuleDataPipe, IDataPipe
// and IUnknown with one face, keeps the list of host pipe-event sinks, and
// turns each slot into one of its virtual operations (emule_download_pipe
// is the implementation).
//
// The sinks are raw pointers in the order advised; no reference is held.
// A sink un-advised while an event is being raised is not called again,
// not even for the rest of that event.
//
// Kernel thread only; no locks.
#pragma once

#include <cstdint>
#include <vector>

#include "kp_common/com_utility/unknown_base.h"
#include "platform/host_api/data_pipe.h"
#include "runtime/range_queue.h"

class data_pipe : public CUnknownSingleThread, public IEmuleDataPipe {
public:
    data_pipe();
    ~data_pipe() override;

    // IUnknown
    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    // IDataPipe
    HRESULT Advise(IDataPipeEvents* sink) override;
    HRESULT Unadvise(IDataPipeEvents* sink) override;
    HRESULT QueryFlag5() override;
    HRESULT QueryFlag6() override;
    HRESULT GetPeerRanges(IRangesSetter* setter) override;
    HRESULT GetAssignedRanges(IRangesSetter* setter) override;
    HRESULT GetRequestedRanges(IRangesSetter* setter) override;
    HRESULT AssignRanges(std::uint32_t count, const range_record* first) override;
    HRESULT QueryFlag11() override;
    HRESULT GetMaxValue(std::uint64_t* value) override;
    HRESULT Open() override;
    HRESULT Close() override;
    HRESULT GetBlockSize(std::uint32_t* size) override;
    HRESULT GetDispatchUnit(std::uint32_t* unit) override;
    HRESULT SetDispatchUnit(std::uint32_t unit) override;
    HRESULT GetResource(IResource** resource) override;
    HRESULT IsLowId(std::uint32_t* low_id) override;
    HRESULT QueryValue20() override { return 1; }

    // The virtual operations behind the slots, in their order.
    virtual bool query_flag_5() = 0;
    virtual void get_peer_ranges(IRangesSetter* setter) = 0;
    virtual void get_assigned_ranges(IRangesSetter* setter) = 0;
    virtual void get_requested_ranges(IRangesSetter* setter) = 0;
    virtual bool query_flag_11() = 0;
    virtual std::uint64_t get_max_value() = 0;
    virtual bool query_flag_6() = 0;
    virtual void open() = 0;
    virtual void close() = 0;
    virtual void assign_ranges(const range_queue& ranges) = 0;
    virtual std::uint32_t get_block_size() = 0;
    virtual std::uint32_t get_dispatch_unit() = 0;
    virtual void set_dispatch_unit(std::uint32_t unit) = 0;
    // Referenced for the caller; null when there is none.
    virtual IResource* get_resource() = 0;
    virtual bool is_low_id() = 0;

    // The sink events. The pipe raises opened, closed and data received
    // itself; the download logic raises the conversation's events on the
    // sinks of an open pipe, and the peer's upload side raises data sent.
    void notify_opened();
    void notify_closed();
    void notify_connecting();
    void notify_connected();
    void notify_connection_ready();
    void notify_transfer_accepted();
    void notify_connection_closed();
    void notify_data_received(std::uint64_t start, std::uint64_t length);
    void notify_data_sent(std::uint64_t start, std::uint64_t length);
    void notify_ranges_wanted();

    std::size_t sink_count() const { return _sinks.size(); }

private:
    // Calls `event` on every sink advised when it starts and still advised
    // when its turn comes.
    template <typename Event>
    void raise(Event event);

    std::vector<IDataPipeEvents*> _sinks;
};

// The host's ranges handed to `setter` as one range array; nothing for a
// null setter.
void give_ranges(IRangesSetter* setter, const range_queue& ranges);
