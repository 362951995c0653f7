// asyn_io_handler: the base of every kernel object that issues asynchronous
// requests, and CAsynIoOperationEvents, the COM sink through which the
// host's asynchronous I/O service reports their completions.
//
// The handler owns its operations (made by create_operation) until it
// releases them. A completion arrives on the kernel thread in on_complete
// with the operation, which stays the handler's to reuse or release.
// Destroying the handler detaches its sink and closes and deletes every
// operation it still holds: nothing is delivered to it afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "kp_common/com_utility/unknown_base.h"
#include "platform/host_api/asyn_io_service.h"
#include "runtime/asyn_io_operation.h"

class asyn_io_handler;

class CAsynIoOperationEvents : public CUnknownMultiThread, public IAsynIoOperationEvents {
public:
    explicit CAsynIoOperationEvents(asyn_io_handler* handler);

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    // Hands the operation named by the host operation's user value to the
    // handler.
    HRESULT OnOperationComplete(IAsynIoOperation* operation) override;

    // Later completions reach no one.
    void detach() { _handler = nullptr; }

private:
    asyn_io_handler* _handler;
};

class asyn_io_handler {
public:
    // Takes the process-wide asynchronous I/O service (it may be missing:
    // then no operation can be made).
    asyn_io_handler();
    virtual ~asyn_io_handler();

    asyn_io_handler(const asyn_io_handler&) = delete;
    asyn_io_handler& operator=(const asyn_io_handler&) = delete;

    virtual void on_complete(asyn_io_operation* operation) = 0;

    // A new operation whose completions come here, with a buffer of
    // `buffer_length` bytes when that is not 0; null when the service cannot
    // make one.
    asyn_io_operation* create_operation(std::uint32_t buffer_length);
    // Deletes `operation` when it is one of this handler's; false (nothing
    // deleted) otherwise.
    bool release_operation(asyn_io_operation* operation);
    // Deletes every operation of this handler.
    void release_all_operations();

    std::size_t operation_count() const { return _operations.size(); }
    IAsynIoService* io_service() const { return _service_ptr; }

private:
    IAsynIoService* _service_ptr;
    CAsynIoOperationEvents* _sink_ptr;
    std::vector<asyn_io_operation*> _operations;
};
