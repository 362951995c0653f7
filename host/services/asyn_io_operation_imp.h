// CAsynIoOperation: the stand-in host's IAsynIoOperation. One request slot
// with a byte buffer and window, the kernel's user value, the result of the
// last request and the addresses of a datagram. Used on the loop thread only.
//
// The devices of the service start a request with begin(), fill or send the
// window, and end it with finish() (on the loop thread, from an asio
// handler) or post_finish() (when the result is known at once: the
// completion still comes on a later turn of the loop). finish() calls the
// sink unless the operation was closed or the service shut down meanwhile.
//
// Every operation also answers IID_IUploadOperation, the face through which
// the kernel hands a send to the host's upload scheduler
// (upload_scheduler.h); the scheduler watches the end of the sends it starts
// (watch_finish).
#pragma once

#include <asio/cancellation_signal.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "host/services/asyn_io_service_core.h"
#include "host/services/host_com_object.h"
#include "platform/host_api/asyn_io_operation.h"
#include "platform/host_api/upload_manager.h"

namespace kp_host_io {

// Private id through which the service recognises its own operations.
inline constexpr IID IID_host_operation = "{5C2B7E91-0F3A-4C8D-9E61-2A7B3D4C5E6F}"_guid;

class CAsynIoOperation final : public host_com_object<IAsynIoOperation_reserved_stubs, IUploadOperation> {
public:
    static HRESULT create(std::shared_ptr<service_core> core, IAsynIoOperationEvents* sink, IAsynIoOperation** out);
    // The service's own operation behind `operation`, not referenced; null
    // for any other object.
    static CAsynIoOperation* from(IAsynIoOperation* operation);
    static CAsynIoOperation* from(IUploadOperation* operation);

    // IUnknown
    HRESULT QueryInterface(const IID& iid, void** out) override;

    // IAsynIoOperation
    HRESULT SetUserValue(std::uintptr_t value) override;
    HRESULT GetUserValue(std::uintptr_t* value) override;
    HRESULT GetResult(std::uint32_t* error, std::uint32_t* bytes) override;
    HRESULT GetResultObject(IUnknown** out) override;
    HRESULT AllocateBuffer(std::uint32_t size) override;
    HRESULT GetBuffer(std::uint8_t** buffer) override;
    HRESULT GetBufferSize(std::uint32_t* size) override;
    HRESULT SetWindow(std::uint32_t offset, std::uint32_t length) override;
    HRESULT GetWindow(std::uint32_t* offset, std::uint32_t* length) override;
    HRESULT SetResult(std::uint32_t error, std::uint32_t bytes) override;
    HRESULT SetPeerAddress(std::uint32_t ipv4, std::uint16_t port) override;
    HRESULT GetPeerAddress(std::uint32_t* ipv4, std::uint16_t* port) override;
    HRESULT Close() override;

    // IUploadOperation. The scheduler sends the window, so the context and
    // the buffer are not kept; E_UNEXPECTED once the operation is closed.
    HRESULT Prepare(std::uintptr_t context, std::uint8_t* buffer) override;

    // Starts a request: S_OK, or E_UNEXPECTED (and nothing starts) when the
    // operation is closed, a request is pending or the service shut down.
    HRESULT begin();
    // Ends the pending request with (error, bytes) and the object it made
    // (referenced, may be null) and calls the sink; see the file comment.
    void finish(std::uint32_t error, std::uint32_t bytes, com_ref<IUnknown> result = {});
    // The same, on a later turn of the loop.
    void post_finish(std::uint32_t error, std::uint32_t bytes, com_ref<IUnknown> result = {});
    // The same from a worker thread: the reference `operation` moves to the
    // loop, so the operation is never released on the worker.
    static void finish_on_loop(com_ref<CAsynIoOperation> operation, std::uint32_t error, std::uint32_t bytes,
                               com_ref<IUnknown> result = {});

    bool is_closed() const { return _closed; }
    bool is_pending() const { return _pending; }

    // Runs `watcher` once, on the loop thread, when the pending request ends
    // (also when the operation was closed meanwhile), before the sink hears
    // of it; a new watcher replaces the old one, and null removes it.
    void watch_finish(std::function<void()> watcher) { _finish_watcher = std::move(watcher); }

    // The window of the request being started.
    std::uint8_t* window_data() const { return _buffer.get() + _window_offset; }
    std::uint32_t window_length() const { return _window_length; }

    // The destination of a datagram send (SetPeerAddress), and the sender of
    // a received one.
    std::uint32_t send_peer_ipv4() const { return _send_ipv4; }
    std::uint16_t send_peer_port() const { return _send_port; }
    void set_received_peer(std::uint32_t ipv4, std::uint16_t port) {
        _received_ipv4 = ipv4;
        _received_port = port;
    }

    // The slot that Close signals to cancel the asio request in flight.
    asio::cancellation_slot cancellation_slot() { return _cancel.slot(); }

    service_core& core() const { return *_core; }

private:
    CAsynIoOperation(std::shared_ptr<service_core> core, IAsynIoOperationEvents* sink);
    ~CAsynIoOperation();

    std::shared_ptr<service_core> _core;
    IAsynIoOperationEvents* _sink;  // referenced until Close
    std::uintptr_t _user_value = 0;
    std::unique_ptr<std::uint8_t[]> _buffer;
    std::uint32_t _buffer_size = 0;
    std::uint32_t _window_offset = 0;
    std::uint32_t _window_length = 0;
    std::uint32_t _error = 0;
    std::uint32_t _bytes = 0;
    com_ref<IUnknown> _result_object;
    std::uint32_t _send_ipv4 = 0;
    std::uint16_t _send_port = 0;
    std::uint32_t _received_ipv4 = 0;
    std::uint16_t _received_port = 0;
    bool _pending = false;
    bool _closed = false;
    asio::cancellation_signal _cancel;
    std::function<void()> _finish_watcher;
};

}  // namespace kp_host_io
