/*
 * Turns the HRESULT answers of a host operation into plain values: a failed query gives null, 0 or
 * false. The constructor stores the wrapper's address in the host operation, and the destructor
 * ends that link by closing it.
 */
#include "runtime/asyn_io_operation.h"

#include "runtime/asyn_io_handler.h"

asyn_io_operation::asyn_io_operation(asyn_io_handler* owner, IAsynIoOperation* host_operation)
    : _owner(owner), _host_operation_ptr(host_operation) {
    _host_operation_ptr->SetUserValue(reinterpret_cast<std::uintptr_t>(this));
}

asyn_io_operation::~asyn_io_operation() {
    // The host operation still holds this object's address, and Release alone could leave it open
    // if another reference exists.
    _host_operation_ptr->Close();
    _host_operation_ptr->Release();
}

bool asyn_io_operation::get_result(std::uint32_t& bytes, std::uint32_t& error) const {
    bytes = 0;
    error = 0;
    // A failed call that leaves the error at 0 is reported as error 1, so failure is never
    // mistaken for success.
    if (FAILED(_host_operation_ptr->GetResult(&error, &bytes))) {
        bytes = 0;
        // ERROR_INVALID_FUNCTION: the operation could not say.
        if (error == 0) error = 1;
    }
    return error == 0;
}

IUnknown* asyn_io_operation::get_result_object() const {
    IUnknown* object = nullptr;
    if (FAILED(_host_operation_ptr->GetResultObject(&object))) return nullptr;
    return object;
}

std::uint8_t* asyn_io_operation::get_buffer() const {
    std::uint8_t* buffer = nullptr;
    if (FAILED(_host_operation_ptr->GetBuffer(&buffer))) return nullptr;
    return buffer;
}

std::uint32_t asyn_io_operation::get_buffer_size() const {
    std::uint32_t size = 0;
    if (FAILED(_host_operation_ptr->GetBufferSize(&size))) return 0;
    return size;
}

bool asyn_io_operation::allocate_buffer(std::uint32_t size) {
    return SUCCEEDED(_host_operation_ptr->AllocateBuffer(size));
}

bool asyn_io_operation::set_window(std::uint32_t offset, std::uint32_t length) {
    return SUCCEEDED(_host_operation_ptr->SetWindow(offset, length));
}

bool asyn_io_operation::complete() {
    // The service is reached through the owner, so an operation without an owner cannot be
    // completed this way.
    IAsynIoService* service = _owner == nullptr ? nullptr : _owner->io_service();
    return service != nullptr && SUCCEEDED(service->CompleteOperation(_host_operation_ptr));
}
