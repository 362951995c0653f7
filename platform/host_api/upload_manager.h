// IUploadManager: the host's send scheduler. When the kernel's setting
// `upload_limit` is on, a peer connection does not send its packets itself:
// it hands each prepared send operation to the scheduler, which sends it on
// the connection's socket when the host's upload shaping allows, at most at
// the rate the kernel asks for that connection. IUploadOperation is the
// scheduler's face of a host operation: every IAsynIoOperation that
// IAsynIoService makes also answers IID_IUploadOperation.
//
// How the kernel uses it, per connection (on the kernel thread):
// 1. It fills a send operation (buffer and window), calls the operation's
//    IUploadOperation::Prepare, then QueueSend; S_OK means the scheduler has
//    taken the send. It hands over one send at a time per connection and the
//    next only after the completion of the one before.
// 2. The scheduler starts the send on the socket (the whole window, as
//    IAsynIoDevice::Send) when its turn comes. Completion: the operation's
//    own sink gets OnOperationComplete, as for any send, at most once, on the
//    kernel thread, never inside QueueSend; error first.
// 3. On every completion it receives, the kernel asks IsOwnOperation first
//    (S_OK: the completion belongs to the scheduler and the kernel leaves
//    it), and after a successful one calls OnOperationComplete.
// 4. When the connection goes away it calls Withdraw for a send it handed
//    over (S_OK: the send is taken back, never sent, never completed), then
//    ForgetSocket.
//
// Scheduling rules of the stand-in: sends of one socket go in the order
// queued; a file-data send waits for the socket's rate (bytes per second;
// -1 or 0 means no per-socket limit) and the host's upload budget; a control
// send (file-data flag 0) goes as soon as the socket has no send in flight.
//
// Choices of this ABI: this interface is our own design around the calls the
// kernel makes; its slots are 3 to 7 in the order above; IUploadOperation
// has the one slot 3. The values that the kernel passes as constants (0 and
// 1 in QueueSend, 0 in Prepare) and the crypt-capability byte are passed
// through; the stand-in ignores them.
#pragma once

#include <cstdint>

#include "platform/com/com.h"

struct IAsynIoOperation;
struct IAsynTcpSocket;

inline constexpr IID IID_IUploadManager = "{980EDE48-03A9-4319-A899-A286E0B635EB}"_guid;
inline constexpr IID IID_IUploadOperation = "{1A885E07-1A92-4235-B303-35B837741CAD}"_guid;

struct IUploadOperation : IUnknown {
    // slot 3. Called before each QueueSend of this operation with a context
    // value (the kernel gives 0) and the operation's buffer; the scheduler
    // keeps both with the queued send.
    virtual HRESULT Prepare(std::uintptr_t context, std::uint8_t* buffer) = 0;
};

struct IUploadManager : IUnknown {
    // slot 3. Queues the send of `operation`'s window on `socket` (usually a
    // throttled socket; any IAsynTcpSocket). Completion: the send's, on the
    // operation's own sink (at most once, on the kernel thread, never inside
    // this call, error first). Cancellation: Withdraw or ForgetSocket before
    // it starts (no completion), Close of the operation afterwards.
    // Arguments: `tag` is the kernel's label of the packet; `file_data` is 1
    // for file data, 0 for control packets; `buffer` and `offset` repeat the
    // operation's buffer and 0; `rate` is the connection's upload rate in
    // bytes per second (-1 when not set). The scheduler keeps references to
    // the operation and the socket until the send completes or is withdrawn
    // or forgotten. S_OK when taken; a negative result when refused (nothing
    // is queued; the send stays the kernel's).
    virtual HRESULT QueueSend(std::uint32_t value_a, IUploadOperation* operation, IAsynTcpSocket* socket,
                              std::uint32_t tag, std::uint8_t crypt_capability, std::int32_t file_data,
                              const std::uint8_t* buffer, std::uint32_t offset, std::int32_t rate,
                              std::int32_t value_b) = 0;
    // slot 4. The kernel saw a successful completion of `operation` (of any
    // kind: connect, receive or send) on a connection that uses the
    // scheduler, and did not leave it to the scheduler. Informational; the
    // stand-in answers 0.
    virtual HRESULT OnOperationComplete(IAsynIoOperation* operation) = 0;
    // slot 5. S_OK when `operation` is one of the scheduler's own (its
    // completion is the scheduler's business), S_FALSE otherwise. The
    // stand-in makes no operations of its own and answers S_FALSE.
    virtual HRESULT IsOwnOperation(IAsynIoOperation* operation) = 0;
    // slot 6. Takes back a queued send of `operation` on `socket`: S_OK when
    // it had not started (it is dropped: no send, no completion, references
    // released); S_FALSE when it is in flight (its completion still comes
    // unless the operation is closed) or unknown.
    virtual HRESULT Withdraw(IAsynTcpSocket* socket, IUploadOperation* operation) = 0;
    // slot 7. Forgets `socket`: every send of it that has not started is
    // dropped without a completion, and the scheduler releases the socket.
    virtual HRESULT ForgetSocket(IAsynTcpSocket* socket) = 0;
};
