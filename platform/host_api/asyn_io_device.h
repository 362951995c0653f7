// The host's asynchronous devices: IAsynIoDevice (receive, send, close), its
// TCP socket IAsynTcpSocket and UDP socket IAsynUdpSocket, and the TCP
// listener IAsynTcpListener. They are made by the host's asynchronous I/O
// service (IAsynIoService) or handed over by its peer-to-peer transfer layer.
//
// Every request runs on an IAsynIoOperation and names its bytes by the
// operation's window: a receive fills the window, a send sends it.
//
// Every request below (Receive, Send, ReceiveAll, SendAll, Connect,
// ReceiveFrom, SendTo, Accept) completes at most once, by the operation
// sink's OnOperationComplete on the kernel thread, never inside the call that
// starts it, with the error first (IAsynIoOperation::GetResult). It is
// cancelled by Close of the operation (no completion at all) or by Close of
// the device (completion with error 995). A request that answers a negative
// result did not start and never completes.
//
// The kernel implements IAsynTcpSocket itself for its NAT-traversal streams
// and hands such objects to the host (throttled sockets, the upload
// scheduler), so the host reaches a socket only through this interface.
//
// Synchronous results are 0 on success; a failure carrying a Win32 or
// Winsock error code is socket_error_result(code), and any other failure a
// negative HRESULT.
//
// Choices of this ABI: slots 13 and 14 of IAsynTcpSocket are the datagram
// forms, which stream sockets refuse; IAsynTcpListener is bound and set
// listening by one call (slot 3) and tells its address at slot 4; the ids of
// IAsynIoDevice, IAsynUdpSocket and IAsynTcpListener are not needed (no one
// asks an object for them) and are not defined.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/com.h"

struct IAsynIoOperation;

inline constexpr IID IID_IAsynTcpSocket = "{35671780-4E44-4563-A330-2876AEE3A5BB}"_guid;

// A synchronous failure that carries a Win32 or Winsock error code (for
// instance 10048, address in use): the code in the low 16 bits of a failure
// result with facility 7; 0 stays S_OK.
constexpr HRESULT socket_error_result(std::uint32_t code) {
    return code == 0 ? S_OK : static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu));
}

// The code inside a socket_error_result; 0 for S_OK and for failures of
// another facility.
constexpr std::uint32_t socket_error_code(HRESULT result) {
    const auto bits = static_cast<std::uint32_t>(result);
    return (bits & 0xFFFF0000u) == 0x80070000u ? (bits & 0xFFFFu) : 0;
}

// An IPv4 socket address, laid out as the system's socket address record:
// family 2 at byte 0, port at byte 2 and address at byte 4, both in network
// byte order, then 8 zero bytes.
struct socket_address {
    std::uint16_t family;
    std::uint16_t port;
    std::uint32_t ipv4;
    std::uint8_t zero[8];
};
static_assert(sizeof(socket_address) == 16);
static_assert(offsetof(socket_address, port) == 2);
static_assert(offsetof(socket_address, ipv4) == 4);

inline constexpr std::uint16_t socket_address_family_ipv4 = 2;

struct IAsynIoDevice : IUnknown {
    // slot 3. Receive into the window. Completion: when at least one byte has
    // arrived (bytes = the count, at most the window length). On TCP a
    // completion with error 0 and 0 bytes means the peer closed its side. On
    // UDP one datagram: its sender goes to the operation's peer address; a
    // datagram longer than the window is discarded and the receive stays
    // pending.
    virtual HRESULT Receive(IAsynIoOperation* operation) = 0;
    // slot 4. Send the window. Completion: on TCP when the whole window has
    // been sent (bytes = window length) or with an error; a stream send never
    // completes part-way. On UDP sends one datagram to the operation's peer
    // address (error 10039 when none was set).
    virtual HRESULT Send(IAsynIoOperation* operation) = 0;
    // slot 5. Receive until the whole window is filled (TCP). Completion:
    // when it is full, with error 0 and fewer bytes only when the peer closed
    // first, or with an error. On UDP the same as Receive.
    virtual HRESULT ReceiveAll(IAsynIoOperation* operation) = 0;
    // slot 6. Send the whole window. Completion: as Send.
    virtual HRESULT SendAll(IAsynIoOperation* operation) = 0;
    // slot 7. Closes the device: every pending request on it completes with
    // error 995, later requests answer a negative result. Closing twice is
    // harmless.
    virtual HRESULT Close() = 0;
};

struct IAsynTcpSocket : IAsynIoDevice {
    // slot 8. Connect to `host` (a dotted IPv4 address or a host name,
    // `host_length` characters, no terminator) at `port` (a number).
    // Completion: error 0 when connected, else 10061 refused, 10060 timed
    // out, 10054 reset or 11001 name not found; bytes 0. `flags` are passed
    // through (the stand-in ignores them). The stand-in reaches only
    // 127.0.0.0/8 unless it runs with network access (error 10051 otherwise).
    virtual HRESULT Connect(IAsynIoOperation* operation, std::uint32_t host_length, const char* host,
                            std::uint16_t port, std::uint32_t flags) = 0;
    // slot 9. The local address of a connected socket; negative when the
    // socket has none.
    virtual HRESULT GetLocalAddress(socket_address* address) = 0;
    // slot 10. The remote address of a connected socket; negative when none.
    virtual HRESULT GetRemoteAddress(socket_address* address) = 0;
    // slots 11 and 12. Two socket options of the host, one 32-bit value each;
    // the kernel passes its values through and the stand-in accepts and
    // ignores them (answers 0).
    virtual HRESULT SetOption1(std::uint32_t value) = 0;
    virtual HRESULT SetOption2(std::uint32_t value) = 0;
    // slots 13 and 14 (our choice). Datagram forms (receive with sender,
    // send to the operation's peer address). Stream sockets do not support
    // them: they answer E_NOTIMPL and start nothing.
    virtual HRESULT ReceiveFrom(IAsynIoOperation* operation) = 0;
    virtual HRESULT SendTo(IAsynIoOperation* operation) = 0;
};

struct IAsynUdpSocket : IAsynIoDevice {
    // slot 8. Binds the socket to `port` (a number; 0 lets the host choose)
    // on the host's local address. socket_error_result(10048) when the port
    // is in use; the socket can then be bound again with another port.
    virtual HRESULT Bind(std::uint16_t port) = 0;
};

struct IAsynTcpListener : IUnknown {
    // slot 3 (our choice). Binds to `ipv4` (network byte order; 0 for the
    // host's local address) and `port` (a number; 0 lets the host choose)
    // and starts listening with room for `backlog` waiting connections.
    // socket_error_result(10048) when the address is in use.
    virtual HRESULT Listen(std::uint32_t ipv4, std::uint16_t port, std::int32_t backlog) = 0;
    // slot 4 (our choice). The bound address; negative before Listen.
    virtual HRESULT GetLocalAddress(socket_address* address) = 0;
    // slot 5. Accept one connection. Completion: error 0 when a peer has
    // connected; the operation's result object (IAsynIoOperation slot 8) is
    // then the new connected IAsynTcpSocket.
    virtual HRESULT Accept(IAsynIoOperation* operation) = 0;
    // slot 6. Stops listening: a pending accept completes with error 995
    // (cancellation).
    virtual HRESULT Close() = 0;
};
