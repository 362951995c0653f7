/*
 * Expiries go from the host's service to a reference-counted sink and on to the handler's
 * on_timer. The sink's pointer back to the handler carries no ownership, so the sink may outlive
 * the handler once detach has cut the link. The handler holds a reference on the service, if there
 * is one, and releases both in its destructor.
 */
#include "runtime/timeout_handler.h"

#include "kp_common/com_utility/query_interface.h"
#include "plugin/asyn_io_service.h"
#include "runtime/kernel_thread.h"

CAsynTimerEvents::CAsynTimerEvents(timeout_handler* handler)
    : CUnknownMultiThread("CAsynTimerEvents"), _handler(handler) {}

HRESULT CAsynTimerEvents::QueryInterface(const IID& iid, void** out) {
    return query_interface(static_cast<IAsynTimerEvents*>(this), iid, out,
                           {{IID_IAsynTimerEvents, static_cast<IAsynTimerEvents*>(this)}});
}

HRESULT CAsynTimerEvents::OnTimer(std::uint32_t timer_id) {
    if (_handler == nullptr) return S_OK;
    const kernel_delivery delivery;
    // The handler may destroy itself, and with it its reference to this sink.
    AddRef();
    _handler->on_timer(timer_id);
    Release();
    return S_OK;
}

timeout_handler::timeout_handler() : _service_ptr(asyn_io_service::service()), _sink_ptr(new CAsynTimerEvents(this)) {
    if (_service_ptr != nullptr) _service_ptr->AddRef();
}

timeout_handler::~timeout_handler() {
    // Detaching comes first, so an expiry that arrives while the timers are being killed finds no
    // handler and returns S_OK.
    _sink_ptr->detach();
    // A service that has stopped delivers nothing more and kills nothing.
    if (_service_ptr != nullptr && _service_ptr->GetState() == 0) stop_timers();
    _sink_ptr->Release();
    if (_service_ptr != nullptr) _service_ptr->Release();
}

bool timeout_handler::set_timer(std::uint32_t timer_id, std::uint32_t period_ms, bool repeat) {
    if (_service_ptr == nullptr) return false;
    return SUCCEEDED(_service_ptr->SetTimer(_sink_ptr, timer_id, period_ms, repeat ? 1 : 0));
}

void timeout_handler::kill_timer(std::uint32_t timer_id) {
    if (_service_ptr != nullptr) _service_ptr->KillTimer(_sink_ptr, timer_id);
}

void timeout_handler::stop_timers() {
    if (_service_ptr != nullptr) _service_ptr->KillTimers(_sink_ptr);
    // The flag only records the stop: set_timer does not consult it.
    _stopped = true;
}
