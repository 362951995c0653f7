// IAsynIoOperation: one asynchronous request slot of the host's
// asynchronous I/O service, and IAsynIoOperationEvents, the kernel's sink
// that receives its completions.
//
// The kernel makes an operation with IAsynIoService::CreateOperation, giving
// its completion sink. An operation carries a byte buffer with a window
// (offset, length) inside it, a pointer-sized user value for the kernel, and
// the result of its last request (a Win32 error code and a byte count). It is
// handed to one request at a time (a device's receive or send, a connect, an
// accept, a name resolution, a file creation) and reused for the next one
// after its completion.
//
// The asynchronous contract, for every request started on an operation:
// - The request completes at most once, by one call of the sink's
//   OnOperationComplete with the operation, on the kernel thread (the
//   service's event-loop thread), never inside the call that started it.
// - Before the sink is called the result is set: GetResult gives the error
//   first (0 on success, else a Win32 or Winsock error code) and the byte
//   count. A request that fails to start answers a negative result at once
//   and then never completes.
// - A request whose device is closed completes with error 995 (the operation
//   was aborted) unless the operation is closed first.
// - Close (slot 18) cancels: after it returns no completion of this
//   operation is ever delivered, whether or not the request had finished.
// - At most one request is pending per operation; starting another while one
//   is pending answers E_UNEXPECTED and starts nothing.
//
// Error codes the kernel looks at: 0 success, 995 aborted, 10039 datagram
// without destination, 10048 address in use, 10054 connection reset, 10060
// timed out, 10061 connection refused, 11001 host not found, 112 disk full.
//
// Choices of this ABI (slots 5, 7, 11, 13 to 17 are not all known from the
// host's interface): slot 11 GetBufferSize, slot 13 GetWindow and slot 15 SetResult are
// our own; slots 16 and 17 carry a datagram's peer as an IPv4 address in
// network byte order and a port as a host-order number.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/host_api/reserved_stubs.h"

struct IAsynIoOperation;

inline constexpr IID IID_IAsynIoOperationEvents = "{A13FF036-B25B-4796-A21B-58ACAA42070E}"_guid;

// The kernel's completion sink; the operation keeps a reference to it until
// the operation is closed or released.
struct IAsynIoOperationEvents : IUnknown {
    // slot 3. The request last started on `operation` has completed; its
    // result is ready. The kernel answers 0.
    virtual HRESULT OnOperationComplete(IAsynIoOperation* operation) = 0;
};

struct IAsynIoOperation : IUnknown {
    // slot 3. Stores the kernel's user value (its own operation object).
    virtual HRESULT SetUserValue(std::uintptr_t value) = 0;
    // slot 4. The stored user value; 0 before any was stored.
    virtual HRESULT GetUserValue(std::uintptr_t* value) = 0;
    // slot 5: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_5() = 0;
    // slot 6. The result of the last completed request: the error code first
    // (0 on success), then the bytes moved (received, sent; 0 for connect,
    // accept, resolution and file creation). Both 0 before any completion.
    virtual HRESULT GetResult(std::uint32_t* error, std::uint32_t* bytes) = 0;
    // slot 7: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_7() = 0;
    // slot 8. The object that the last completed request produced, referenced:
    // an IAsynDnsResult for a name resolution, the accepted IAsynTcpSocket
    // for an accept. S_FALSE and *out null when there is none (any other
    // request, or a failed one).
    virtual HRESULT GetResultObject(IUnknown** out) = 0;
    // slot 9. Replaces the buffer with `size` new bytes (contents undefined)
    // and sets the window to the whole buffer; size 0 frees it.
    // E_OUTOFMEMORY leaves the old buffer; E_UNEXPECTED while a request is
    // pending.
    virtual HRESULT AllocateBuffer(std::uint32_t size) = 0;
    // slot 10. The buffer's first byte; null when there is no buffer. The
    // pointer stays valid until the next AllocateBuffer or the release.
    virtual HRESULT GetBuffer(std::uint8_t** buffer) = 0;
    // slot 11 (our choice). The buffer's size in bytes.
    virtual HRESULT GetBufferSize(std::uint32_t* size) = 0;
    // slot 12. The window of the next request: `length` bytes at `offset`
    // inside the buffer. E_INVALIDARG (window unchanged) when offset + length
    // exceeds the buffer size.
    virtual HRESULT SetWindow(std::uint32_t offset, std::uint32_t length) = 0;
    // slot 13 (our choice). The current window.
    virtual HRESULT GetWindow(std::uint32_t* offset, std::uint32_t* length) = 0;
    // slot 14: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_14() = 0;
    // slot 15 (our choice). Sets the result that GetResult reports, for an
    // operation that the kernel completes itself through
    // IAsynIoService::CompleteOperation (its emulated devices fill the window
    // first).
    virtual HRESULT SetResult(std::uint32_t error, std::uint32_t bytes) = 0;
    // slot 16. The peer of the next datagram send: IPv4 address in network
    // byte order, port as a number.
    virtual HRESULT SetPeerAddress(std::uint32_t ipv4, std::uint16_t port) = 0;
    // slot 17. The sender of the datagram that the last receive delivered
    // (same forms); both 0 before any.
    virtual HRESULT GetPeerAddress(std::uint32_t* ipv4, std::uint16_t* port) = 0;
    // slot 18. The kernel is done with the operation: a pending request is
    // cancelled and no completion of this operation is delivered after this
    // returns; the sink's reference is released. Called before the last
    // Release. Any later request answers E_UNEXPECTED.
    virtual HRESULT Close() = 0;
};

// IAsynIoOperation with its reserved slots answering E_NOTIMPL.
using IAsynIoOperation_reserved_stubs = reserved_stubs<IAsynIoOperation, 5, 7, 14>;
