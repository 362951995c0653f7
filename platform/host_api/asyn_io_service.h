// IAsynIoService: the host's asynchronous I/O service, the only source of the
// kernel's thread. Its event loop runs every timer, message and I/O
// completion of the kernel, each delivered to a sink that the kernel
// implements (IAsynTimerEvents, IAsynMessageEvents, IAsynIoOperationEvents);
// that loop thread is the kernel thread. The service also makes the kernel's
// operations, sockets, listeners, resolvers, speed limiters and throttled
// sockets, creates files, and lends fixed-size pieces of memory.
//
// Rules shared by every operation here:
// - Delivery: a sink is called on the kernel thread only, never inside the
//   call that set up what it reports, and never after the kernel has killed
//   the timer, unregistered the message sink or closed the operation. The
//   two exceptions are stated where they apply: SendMessage on the kernel
//   thread runs its message inside the call, and UnregisterMessageSink hands
//   queued messages to OnCancel inside the call.
// - The service keeps a reference to each sink while it may still call it
//   (a live timer, a registered message sink, an operation not yet closed).
// - The timer operations (slots 5 to 7), the message operations (slots 8 to
//   11), GetState and the memory-lending operations may be called from any
//   thread (kernel objects that own a sink are also made and destroyed on
//   host threads); everything else is called on the kernel thread. A kill or
//   an unregister called off the kernel thread returns only after a delivery
//   to that sink that is running on the kernel thread has returned.
// - Timer periods run on the host's clock, which tests can drive.
// - Message words (a, b, c) are pointer-sized: the kernel passes pointers in
//   them.
//
// Choices of this ABI (slots 3, 4, 15, 16, 18, 22 to 24, 26, 27 and the
// memory-lending slots are not known from the host's interface): the memory-lending
// operations are slots 30 to 32; the unknown slots are reserved. A timer set
// again under the same (sink, id) is restarted with the new period. A message
// for a sink that is not registered is refused (negative result, no call).
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/host_api/asyn_dns.h"
#include "platform/host_api/asyn_io_device.h"
#include "platform/host_api/asyn_io_operation.h"
#include "platform/host_api/reserved_stubs.h"
#include "platform/host_api/speed_limiter.h"

inline constexpr IID IID_IAsynIoService = "{ECB1468E-DF17-4BAA-9105-84FC292F4B61}"_guid;
inline constexpr IID IID_IAsynTimerEvents = "{066765B7-E6C5-4A3C-BB69-E75AA440946F}"_guid;
inline constexpr IID IID_IAsynMessageEvents = "{E0913DE3-B289-4A4D-A244-8D90D67A4B68}"_guid;

// The kernel's timer sink.
struct IAsynTimerEvents : IUnknown {
    // slot 3. Timer `timer_id` of this sink has expired. The kernel answers 0.
    virtual HRESULT OnTimer(std::uint32_t timer_id) = 0;
};

// The kernel's message sink. Every message posted or sent to a registered
// sink reaches exactly one of the two operations, exactly once.
// Choice of this ABI: the slots and the three pointer-sized words.
struct IAsynMessageEvents : IUnknown {
    // slot 3. A message delivered: the three words as posted or sent. The
    // kernel answers 0.
    virtual HRESULT OnMessage(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) = 0;
    // slot 4. A message that the service drops without delivering it (the
    // sink was unregistered while it was queued, or the service is shutting
    // down): the same three words, so that the kernel can free what they
    // carry. The kernel answers 0.
    virtual HRESULT OnCancel(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) = 0;
};

struct IAsynIoService : IUnknown {
    // slots 3 and 4: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_3() = 0;
    virtual HRESULT reserved_4() = 0;

    // slot 5. Sets timer (sink, timer_id) to expire after `period_ms`
    // milliseconds, and then every `period_ms` when `repeat` is not 0.
    // Completion: each expiry calls sink->OnTimer(timer_id) on the kernel
    // thread, never inside this call; a one-shot timer is gone after its
    // call. A timer that exists under the same (sink, id) is restarted.
    // Cancellation: KillTimer or KillTimers; an expiry not yet delivered
    // then never is. A period of 0 counts as 1 ms. E_INVALIDARG for a null
    // sink.
    virtual HRESULT SetTimer(IAsynTimerEvents* sink, std::uint32_t timer_id, std::uint32_t period_ms,
                             std::int32_t repeat) = 0;
    // slot 6. Kills timer (sink, timer_id); S_FALSE when there is none.
    virtual HRESULT KillTimer(IAsynTimerEvents* sink, std::uint32_t timer_id) = 0;
    // slot 7. Kills every timer of `sink`.
    virtual HRESULT KillTimers(IAsynTimerEvents* sink) = 0;

    // slot 8. Registers a message sink (the service keeps a reference).
    // S_FALSE when it is already registered.
    virtual HRESULT RegisterMessageSink(IAsynMessageEvents* sink) = 0;
    // slot 9. Unregisters `sink`: every message still queued for it is handed
    // to its OnCancel before this returns (on the calling thread), none is
    // delivered afterwards, and the service's reference is released. A
    // SendMessage blocked on another thread for this sink returns a failure
    // after that OnCancel. S_FALSE when the sink is not registered.
    virtual HRESULT UnregisterMessageSink(IAsynMessageEvents* sink) = 0;
    // slot 10. Queues message (a, b, c) for `sink` and returns at once.
    // Completion: later, on the kernel thread, sink->OnMessage(a, b, c), or
    // sink->OnCancel(a, b, c) when the message is dropped; exactly one of
    // them, exactly once. Messages posted from one thread run in the order
    // they were posted. A sink that is not registered: E_FAIL and nothing is
    // called; what the words carry stays the caller's.
    virtual HRESULT PostMessage(IAsynMessageEvents* sink, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) = 0;
    // slot 11. Delivers message (a, b, c) to sink->OnMessage and returns when
    // it has been handled: on the kernel thread it runs at once, inside this
    // call; from another thread it is queued like a post and this call
    // waits. S_OK after OnMessage ran. When the message is dropped instead
    // (the sink is unregistered first, the service shuts down) OnCancel
    // gets it and this answers E_ABORT. A sink that is not registered:
    // E_FAIL and nothing is called.
    virtual HRESULT SendMessage(IAsynMessageEvents* sink, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) = 0;

    // slot 12. The service's state: 0 while it runs (timers can be killed),
    // 1 once it has stopped (nothing is delivered any more).
    virtual HRESULT GetState() = 0;

    // slot 13. A new operation whose completions go to `sink` (the operation
    // keeps a reference to it until it is closed or released), with no
    // buffer, window (0, 0), user value 0.
    virtual HRESULT CreateOperation(IAsynIoOperationEvents* sink, IAsynIoOperation** out) = 0;
    // slot 14. Completes `operation` as if a request on it had finished: the
    // result is what SetResult (operation slot 15) last stored. Completion:
    // OnOperationComplete later, on the kernel thread, never inside this
    // call; cancelled by Close of the operation. E_UNEXPECTED while a real
    // request is pending on it.
    virtual HRESULT CompleteOperation(IAsynIoOperation* operation) = 0;

    // slots 15 and 16: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_15() = 0;
    virtual HRESULT reserved_16() = 0;

    // slot 17. A new TCP listener, not yet listening.
    virtual HRESULT CreateTcpListener(IAsynTcpListener** out) = 0;

    // slot 18: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_18() = 0;

    // slot 19. A new TCP socket, not yet connected.
    virtual HRESULT CreateTcpSocket(IAsynTcpSocket** out) = 0;
    // slot 20. A new UDP socket, not yet bound.
    virtual HRESULT CreateUdpSocket(IAsynUdpSocket** out) = 0;

    // slot 21. Creates the file `path` (`path_length` characters, no
    // terminator), replacing a file of that name, with length `size` (the
    // space need not be written). A negative result means the creation could
    // not start; nothing completes then. Completion: at most once, on the
    // kernel thread, never inside this call: error 0 and 0 bytes when the
    // file exists with its length, else a Win32 error (112 disk full, 3 path
    // not found, 5 access denied, ...). Cancellation: Close of the operation
    // (the file may or may not exist then).
    virtual HRESULT CreateFile(IAsynIoOperation* operation, std::uint64_t size, std::uint32_t path_length,
                               const char* path) = 0;

    // slots 22 to 24: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_22() = 0;
    virtual HRESULT reserved_23() = 0;
    virtual HRESULT reserved_24() = 0;

    // slot 25. A new name resolver.
    virtual HRESULT CreateResolver(IAsynDnsResolver** out) = 0;

    // slots 26 and 27: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_26() = 0;
    virtual HRESULT reserved_27() = 0;

    // slot 28. A new speed limiter with no rate and no parent.
    virtual HRESULT CreateSpeedLimiter(ISpeedLimiter** out) = 0;
    // slot 29. A socket that forwards every operation to `socket` (any
    // IAsynTcpSocket, also one that the kernel implements) and paces the
    // bytes it receives and sends by `limiter`, or by the host's default
    // limiter when `limiter` is null. It keeps references to both; closing
    // it closes `socket`. Completions of its requests are those of the
    // forwarded requests (same operation, same sink).
    virtual HRESULT CreateThrottledTcpSocket(IAsynTcpSocket* socket, ISpeedLimiter* limiter, IAsynTcpSocket** out) = 0;

    // slot 30 (our choice). The size in bytes of one lent piece; the same for
    // the service's whole life, not 0.
    virtual HRESULT GetPieceSize(std::uint32_t* size) = 0;
    // slot 31 (our choice). Lends one piece of that size (contents undefined,
    // aligned for any type). E_OUTOFMEMORY and *piece null when none can be
    // lent. May be called from any thread.
    virtual HRESULT LendPiece(void** piece) = 0;
    // slot 32 (our choice). Takes back a piece that LendPiece gave; null is
    // ignored. May be called from any thread.
    virtual HRESULT TakeBackPiece(void* piece) = 0;
};

// IAsynIoService with its reserved slots answering E_NOTIMPL.
using IAsynIoService_reserved_stubs = reserved_stubs<IAsynIoService, 3, 4, 15, 16, 18, 22, 23, 24, 26, 27>;
