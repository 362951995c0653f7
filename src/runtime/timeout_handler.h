// timeout_handler: the base of every kernel object that owns timers, and
// CAsynTimerEvents, the COM sink through which the host's asynchronous I/O
// service reports their expiries.
//
// A timer is (this handler's sink, id, period in ms, repeat) on the host's
// service; on_timer(id) runs on the kernel thread at each expiry. Timers run
// until killed or until stop_timers. Destroying the handler detaches its
// sink and kills its timers while the service runs: no expiry reaches it
// afterwards.
#pragma once

#include <cstdint>

#include "kp_common/com_utility/unknown_base.h"
#include "platform/host_api/asyn_io_service.h"

class timeout_handler;

class CAsynTimerEvents : public CUnknownMultiThread, public IAsynTimerEvents {
public:
    explicit CAsynTimerEvents(timeout_handler* handler);

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    HRESULT OnTimer(std::uint32_t timer_id) override;

    // Later expiries reach no one.
    void detach() { _handler = nullptr; }

private:
    timeout_handler* _handler;
};

class timeout_handler {
public:
    timeout_handler();
    virtual ~timeout_handler();

    timeout_handler(const timeout_handler&) = delete;
    timeout_handler& operator=(const timeout_handler&) = delete;

    virtual void on_timer(std::uint32_t timer_id) = 0;

    // Sets (or restarts) timer `timer_id`: after `period_ms`, and then every
    // `period_ms` when `repeat`. False when the service refuses or is
    // missing.
    bool set_timer(std::uint32_t timer_id, std::uint32_t period_ms, bool repeat);
    // Kills timer `timer_id`; an expiry not yet delivered never is.
    void kill_timer(std::uint32_t timer_id);
    // Kills every timer of this handler and marks it stopped.
    void stop_timers();

    bool is_stopped() const { return _stopped; }
    IAsynTimerEvents* timer_sink() const { return _sink_ptr; }
    IAsynIoService* io_service() const { return _service_ptr; }

private:
    IAsynIoService* _service_ptr;
    CAsynTimerEvents* _sink_ptr;
    bool _stopped = false;
};
