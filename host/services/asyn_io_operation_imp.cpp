/*
 * Carries one asynchronous request at a time from its start to the completion call on its event
 * sink. The owner sets up a buffer and a window, begin() marks the request pending, and finish()
 * ends that state, stores the result and tells the sink; afterwards the same object can begin
 * again. While a request is pending, the buffer, window and result cannot be changed. Close() is
 * final: it cancels what is in flight and drops the sink, so no completion is reported after it.
 */
#include "host/services/asyn_io_operation_imp.h"

#include <asio/post.hpp>
#include <new>

namespace kp_host_io {

HRESULT CAsynIoOperation::create(std::shared_ptr<service_core> core, IAsynIoOperationEvents* sink,
                                 IAsynIoOperation** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (sink == nullptr) return E_INVALIDARG;
    // `core` is read here and moved only below, so the check must stay ahead of the construction.
    if (core->is_shut_down()) return E_UNEXPECTED;
    *out = new CAsynIoOperation(std::move(core), sink);
    return S_OK;
}

// Gets from an interface back to the object behind it. An object that does not know the private id
// refuses it and gives null. The pointer is borrowed: the caller must not release it and needs a
// reference of its own to keep it.
CAsynIoOperation* CAsynIoOperation::from(IAsynIoOperation* operation) {
    if (operation == nullptr) return nullptr;
    void* own = nullptr;
    if (FAILED(operation->QueryInterface(IID_host_operation, &own))) return nullptr;
    return static_cast<CAsynIoOperation*>(own);  // the private id adds no reference
}

CAsynIoOperation* CAsynIoOperation::from(IUploadOperation* operation) {
    if (operation == nullptr) return nullptr;
    void* own = nullptr;
    if (FAILED(operation->QueryInterface(IID_host_operation, &own))) return nullptr;
    return static_cast<CAsynIoOperation*>(own);
}

CAsynIoOperation::CAsynIoOperation(std::shared_ptr<service_core> core, IAsynIoOperationEvents* sink)
    : _core(std::move(core)), _sink(sink) {
    // This reference is given back once, by Close() or else by the destructor; Close() sets the
    // pointer to null so that both cannot do it.
    _sink->AddRef();
}

CAsynIoOperation::~CAsynIoOperation() {
    if (_sink != nullptr) _sink->Release();
}

HRESULT CAsynIoOperation::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    // Stores the plain object pointer, the type from() casts back to; a pointer to one of the base
    // interfaces could have a different address.
    if (iid == IID_host_operation) {
        *out = this;
        return S_OK;
    }
    // The cast goes through IAsynIoOperation because IUnknown is reachable through two bases.
    // Taking the same one each time gives the object one identity to compare.
    if (iid == IID_IUnknown) {
        AddRef();
        *out = static_cast<IUnknown*>(static_cast<IAsynIoOperation*>(this));
        return S_OK;
    }
    if (iid == IID_IUploadOperation) {
        AddRef();
        *out = static_cast<IUploadOperation*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT CAsynIoOperation::SetUserValue(std::uintptr_t value) {
    _user_value = value;
    return S_OK;
}

HRESULT CAsynIoOperation::GetUserValue(std::uintptr_t* value) {
    if (value == nullptr) return E_POINTER;
    *value = _user_value;
    return S_OK;
}

HRESULT CAsynIoOperation::GetResult(std::uint32_t* error, std::uint32_t* bytes) {
    if (error != nullptr) *error = _error;
    if (bytes != nullptr) *bytes = _bytes;
    return S_OK;
}

HRESULT CAsynIoOperation::GetResultObject(IUnknown** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // S_FALSE is a success code, so a caller that tests only with FAILED() must also check for
    // null. A returned object carries a reference for the caller.
    if (!_result_object) return S_FALSE;
    _result_object->AddRef();
    *out = _result_object.get();
    return S_OK;
}

HRESULT CAsynIoOperation::AllocateBuffer(std::uint32_t size) {
    // The request in flight may still be using the old memory.
    if (_pending) return E_UNEXPECTED;
    if (size == 0) {
        _buffer.reset();
    } else {
        // The nothrow form turns a lack of memory into a return code, and the old buffer and
        // window stay as they were. The new bytes are not initialised.
        std::unique_ptr<std::uint8_t[]> fresh(new (std::nothrow) std::uint8_t[size]);
        if (!fresh) return E_OUTOFMEMORY;
        _buffer = std::move(fresh);
    }
    _buffer_size = size;
    _window_offset = 0;
    // The window covers the whole new buffer until SetWindow() narrows it.
    _window_length = size;
    return S_OK;
}

// The pointer stays owned by the operation and is invalid after the next successful
// AllocateBuffer(). It is null when the size is 0.
HRESULT CAsynIoOperation::GetBuffer(std::uint8_t** buffer) {
    if (buffer == nullptr) return E_POINTER;
    *buffer = _buffer.get();
    return S_OK;
}

HRESULT CAsynIoOperation::GetBufferSize(std::uint32_t* size) {
    if (size == nullptr) return E_POINTER;
    *size = _buffer_size;
    return S_OK;
}

// With a buffer of 1000 bytes, offset 200 and length 800 fit, while length 801 is refused. Offset
// 4294967295 with length 2 would wrap to 1 in 32 bits and seem to fit.
HRESULT CAsynIoOperation::SetWindow(std::uint32_t offset, std::uint32_t length) {
    // Compared in 64 bits: offset + length must not wrap past the buffer.
    if (static_cast<std::uint64_t>(offset) + length > _buffer_size) return E_INVALIDARG;
    if (_pending) return E_UNEXPECTED;
    _window_offset = offset;
    _window_length = length;
    return S_OK;
}

HRESULT CAsynIoOperation::GetWindow(std::uint32_t* offset, std::uint32_t* length) {
    if (offset != nullptr) *offset = _window_offset;
    if (length != nullptr) *length = _window_length;
    return S_OK;
}

HRESULT CAsynIoOperation::SetResult(std::uint32_t error, std::uint32_t bytes) {
    if (_pending) return E_UNEXPECTED;
    _error = error;
    _bytes = bytes;
    return S_OK;
}

// Sets the address to send to. GetPeerAddress() reads a separate pair, the received address, so it
// does not return what was set here.
HRESULT CAsynIoOperation::SetPeerAddress(std::uint32_t ipv4, std::uint16_t port) {
    _send_ipv4 = ipv4;
    _send_port = port;
    return S_OK;
}

HRESULT CAsynIoOperation::GetPeerAddress(std::uint32_t* ipv4, std::uint16_t* port) {
    if (ipv4 != nullptr) *ipv4 = _received_ipv4;
    if (port != nullptr) *port = _received_port;
    return S_OK;
}

HRESULT CAsynIoOperation::Close() {
    if (_closed) return S_FALSE;
    // Set first, so that a finish() still to come skips the sink. `_pending` stays set until that
    // finish() runs.
    _closed = true;
    // The asio request in flight (if any) ends with "aborted"; its handler
    // still holds a reference, so the buffer it fills stays alive until then.
    if (_pending) _cancel.emit(asio::cancellation_type::all);
    _result_object = {};
    if (_sink != nullptr) {
        IAsynIoOperationEvents* sink = _sink;
        // Cleared before the Release, which may destroy the sink and lead back into this object.
        _sink = nullptr;
        sink->Release();
    }
    return S_OK;
}

HRESULT CAsynIoOperation::Prepare(std::uintptr_t, std::uint8_t*) { return _closed ? E_UNEXPECTED : S_OK; }

// Must succeed before a request is started: finish() ignores an operation that is not pending, and
// its completion would be lost.
HRESULT CAsynIoOperation::begin() {
    if (_closed || _pending || _core->is_shut_down()) return E_UNEXPECTED;
    _pending = true;
    return S_OK;
}

void CAsynIoOperation::finish(std::uint32_t error, std::uint32_t bytes, com_ref<IUnknown> result) {
    if (!_pending) return;
    // Cleared before the callbacks, so that the sink can set a new buffer or begin the next
    // request from inside its call.
    _pending = false;
    // The finished request's cancellation handler goes with it, so that a
    // later Close signals nothing stale.
    _cancel.slot().clear();
    // The upload scheduler learns first that its send has ended, so that the
    // socket is free for the next send the sink may queue.
    if (_finish_watcher) {
        com_ref<CAsynIoOperation> alive(this);
        // Moved out before the call, so it runs once, and the watcher can install a successor
        // without destroying the function being run. It runs for a closed operation too.
        std::function<void()> watcher = std::move(_finish_watcher);
        _finish_watcher = nullptr;
        watcher();
    }
    // Checked after the watcher, which may itself have closed the operation.
    if (_closed || _sink == nullptr || _core->is_shut_down()) return;
    _error = error;
    _bytes = bytes;
    _result_object = std::move(result);
    // The sink may close and release the operation inside its call.
    com_ref<CAsynIoOperation> self(this);
    // Close() inside the callback gives up the operation's own reference to the sink; this one
    // keeps the sink alive until its method returns.
    com_ref<IAsynIoOperationEvents> sink(_sink);
    sink->OnOperationComplete(this);
}

// Posting means that finish() never runs inside this call, so a caller can return before the sink
// hears of the result. The captured reference keeps the operation alive until then.
void CAsynIoOperation::post_finish(std::uint32_t error, std::uint32_t bytes, com_ref<IUnknown> result) {
    asio::post(_core->context(),
               [self = com_ref<CAsynIoOperation>(this), error, bytes, result = std::move(result)]() mutable {
                   self->finish(error, bytes, std::move(result));
               });
}

void CAsynIoOperation::finish_on_loop(com_ref<CAsynIoOperation> operation, std::uint32_t error, std::uint32_t bytes,
                                      com_ref<IUnknown> result) {
    // Fetched before `operation` is moved into the handler, after which it can no longer be asked
    // for its core.
    asio::io_context& context = operation->core().context();
    asio::post(context, [op = std::move(operation), error, bytes, result = std::move(result)]() mutable {
        op->finish(error, bytes, std::move(result));
    });
}

}  // namespace kp_host_io
