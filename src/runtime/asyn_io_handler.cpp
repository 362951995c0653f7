/*
 * Routes completions from the host's I/O service back to the kernel object that started the
 * request. Operations made by one handler share its single sink; when the host calls that sink,
 * the user value is turned back into the asyn_io_operation and passed to on_complete. Sink and
 * handler point at each other, so teardown cuts that link before anything is deleted.
 */
#include "runtime/asyn_io_handler.h"

#include <algorithm>

#include "kp_common/com_utility/query_interface.h"
#include "plugin/asyn_io_service.h"
#include "runtime/kernel_thread.h"

CAsynIoOperationEvents::CAsynIoOperationEvents(asyn_io_handler* handler)
    : CUnknownMultiThread("CAsynIoOperationEvents"), _handler(handler) {}

HRESULT CAsynIoOperationEvents::QueryInterface(const IID& iid, void** out) {
    return query_interface(static_cast<IAsynIoOperationEvents*>(this), iid, out,
                           {{IID_IAsynIoOperationEvents, static_cast<IAsynIoOperationEvents*>(this)}});
}

HRESULT CAsynIoOperationEvents::OnOperationComplete(IAsynIoOperation* operation) {
    if (_handler == nullptr || operation == nullptr) return S_OK;
    std::uintptr_t value = 0;
    // The user value is the operation's own address, so 0 means there is nothing to deliver.
    if (FAILED(operation->GetUserValue(&value)) || value == 0) return S_OK;
    const kernel_delivery delivery;
    // The handler may destroy itself, and with it its reference to this sink.
    AddRef();
    _handler->on_complete(reinterpret_cast<asyn_io_operation*>(value));
    Release();
    return S_OK;
}

asyn_io_handler::asyn_io_handler()
    : _service_ptr(asyn_io_service::service()), _sink_ptr(new CAsynIoOperationEvents(this)) {
    if (_service_ptr != nullptr) _service_ptr->AddRef();
}

asyn_io_handler::~asyn_io_handler() {
    // A completion reported while the operations below are being closed finds a null handler and
    // is dropped.
    _sink_ptr->detach();
    release_all_operations();
    _sink_ptr->Release();
    if (_service_ptr != nullptr) _service_ptr->Release();
}

asyn_io_operation* asyn_io_handler::create_operation(std::uint32_t buffer_length) {
    if (_service_ptr == nullptr) return nullptr;
    IAsynIoOperation* host_operation = nullptr;
    if (FAILED(_service_ptr->CreateOperation(_sink_ptr, &host_operation)) || host_operation == nullptr) return nullptr;
    auto* operation = new asyn_io_operation(this, host_operation);
    if (buffer_length > 0 && !operation->allocate_buffer(buffer_length)) {
        // The operation is not in the list yet, so nothing else would delete it.
        delete operation;
        return nullptr;
    }
    _operations.push_back(operation);
    return operation;
}

bool asyn_io_handler::release_operation(asyn_io_operation* operation) {
    const auto found = std::find(_operations.begin(), _operations.end(), operation);
    // The pointer is compared without being dereferenced, so null or another handler's operation
    // is refused.
    if (found == _operations.end()) return false;
    _operations.erase(found);
    delete operation;
    return true;
}

void asyn_io_handler::release_all_operations() {
    std::vector<asyn_io_operation*> doomed;
    // The list is emptied before the first delete, so a call back into this handler finds no
    // operation to delete twice.
    doomed.swap(_operations);
    for (asyn_io_operation* operation : doomed) delete operation;
}
