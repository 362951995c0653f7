// asyn_message_handler: the base of every kernel object that receives posted
// messages, and CAsynMessageEvents, the COM sink through which the host's
// asynchronous I/O service delivers them.
//
// A message is three pointer-sized words. A posted message reaches the
// handler later, on the kernel thread, in on_message, or in on_cancel when
// the service drops it (the sink was unregistered while it was queued, or the
// service shut down): exactly one of them, exactly once.
//
// The handler registers its sink when it is made. A subclass unregisters
// (`unregister`) in its own destructor, so that messages still queued reach
// its on_cancel while it is whole. The base destructor detaches the sink
// from the handler first and then unregisters it when the subclass did not:
// messages dropped then reach no one, and nothing is ever delivered to a
// destroyed handler.
#pragma once

#include <atomic>
#include <cstdint>

#include "kp_common/com_utility/unknown_base.h"
#include "platform/host_api/asyn_io_service.h"
#include "runtime/mutex.h"

class asyn_message_handler;

class CAsynMessageEvents : public CUnknownMultiThread, public IAsynMessageEvents {
public:
    explicit CAsynMessageEvents(asyn_message_handler* handler);

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    HRESULT OnMessage(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) override;
    HRESULT OnCancel(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) override;

    // Cuts the link to the handler: later deliveries are ignored. Waits for a
    // delivery in progress on another thread to end.
    void detach();

private:
    // Held for the whole of each delivery (re-entrant: a handler may send to
    // itself), so that detach cannot complete while the handler is called.
    mutex _lock;
    asyn_message_handler* _handler;
};

class asyn_message_handler {
public:
    // Registers the sink with the process-wide asynchronous I/O service;
    // without a service the handler stays unregistered (closed) and every
    // post or send fails.
    asyn_message_handler();
    virtual ~asyn_message_handler();

    asyn_message_handler(const asyn_message_handler&) = delete;
    asyn_message_handler& operator=(const asyn_message_handler&) = delete;

    virtual void on_message(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) = 0;
    virtual void on_cancel(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) = 0;

    // Queues a message and returns at once; the service's result. On failure
    // nothing is delivered and what the words carry stays the caller's.
    HRESULT post_message(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c);
    // Delivers a message to on_message and returns when it has been handled
    // (at once on the kernel thread). S_OK after on_message ran; E_ABORT when
    // the message was dropped and went to on_cancel; E_FAIL when the sink is
    // not registered (nothing called).
    HRESULT send_message(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c);
    // Unregisters the sink: every queued message goes to on_cancel before
    // this returns; later posts fail.
    void unregister();

    bool is_closed() const { return _closed.load(); }

private:
    IAsynIoService* _service_ptr = nullptr;
    CAsynMessageEvents* _sink_ptr;
    std::atomic<bool> _closed{true};
};
