/*
 * Sends three-word messages through the host service and hands them back to a handler. Posts and
 * sends name the sink as destination; the service calls the sink, which forwards to the handler
 * under _lock. detach takes the same lock, and _closed decides whether the service may be used at
 * all.
 */
#include "runtime/asyn_message_handler.h"

#include "kp_common/com_utility/query_interface.h"
#include "plugin/asyn_io_service.h"
#include "runtime/kernel_thread.h"

CAsynMessageEvents::CAsynMessageEvents(asyn_message_handler* handler)
    : CUnknownMultiThread("CAsynMessageEvents"), _handler(handler) {}

HRESULT CAsynMessageEvents::QueryInterface(const IID& iid, void** out) {
    return query_interface(static_cast<IAsynMessageEvents*>(this), iid, out,
                           {{IID_IAsynMessageEvents, static_cast<IAsynMessageEvents*>(this)}});
}

HRESULT CAsynMessageEvents::OnMessage(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) {
    const kernel_delivery delivery;
    // The handler may destroy itself, and with it its reference to this sink.
    AddRef();
    {
        // The inner block gives up the lock before Release, which may delete the sink and the
        // mutex inside it.
        scoped_lock guard(_lock);
        if (_handler != nullptr) _handler->on_message(a, b, c);
    }
    Release();
    return S_OK;
}

HRESULT CAsynMessageEvents::OnCancel(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) {
    // The handler may destroy itself, and with it its reference to this sink.
    AddRef();
    {
        scoped_lock guard(_lock);
        if (_handler != nullptr) _handler->on_cancel(a, b, c);
    }
    Release();
    return S_OK;
}

void CAsynMessageEvents::detach() {
    scoped_lock guard(_lock);
    _handler = nullptr;
}

asyn_message_handler::asyn_message_handler() : _sink_ptr(new CAsynMessageEvents(this)) {
    _service_ptr = asyn_io_service::service();
    if (_service_ptr == nullptr) return;
    _service_ptr->AddRef();
    // _closed becomes false here alone, so wherever it is false _service_ptr is not null.
    if (SUCCEEDED(_service_ptr->RegisterMessageSink(_sink_ptr))) _closed = false;
}

asyn_message_handler::~asyn_message_handler() {
    // The subclass part is already gone and on_cancel is pure virtual here, so unregistering must
    // not forward cancels to this object.
    _sink_ptr->detach();
    if (!_closed) unregister();
    _sink_ptr->Release();
    if (_service_ptr != nullptr) _service_ptr->Release();
}

HRESULT asyn_message_handler::post_message(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) {
    if (_closed) return E_FAIL;
    return _service_ptr->PostMessage(_sink_ptr, a, b, c);
}

HRESULT asyn_message_handler::send_message(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) {
    if (_closed) return E_FAIL;
    return _service_ptr->SendMessage(_sink_ptr, a, b, c);
}

void asyn_message_handler::unregister() {
    // The first caller gets false and goes on; a repeated or concurrent call gets true and
    // returns.
    if (_closed.exchange(true)) return;
    _service_ptr->UnregisterMessageSink(_sink_ptr);
}
