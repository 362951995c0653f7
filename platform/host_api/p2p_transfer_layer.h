// IP2pTransferLayer: the host's peer-to-peer transfer layer. It owns the TCP
// port on which the host accepts peer connections for all of its plug-ins,
// knows the host's addresses, peer id, firewall and network state, offers
// each incoming connection to the registered acceptors (the kernel's is an
// IP2pConnectionAcceptor), and makes outgoing peer connections
// (IP2pConnection).
//
// Rules shared by every operation here:
// - IPv4 addresses are in network byte order; ports are numbers.
// - The queries (slots 4 to 14) may be called from any thread; acceptor
//   registration and Connect are called on the kernel thread, and the
//   transfer layer calls the acceptors on the kernel thread.
//
// Incoming connections: for each new connection the transfer layer reads the
// first bytes, as many as the largest sniff length of the registered
// acceptors, and offers each acceptor's Claim the first sniff-length bytes of
// them, in registration order; the first that answers S_OK gets the
// connection through Accept, and a connection that none claims is closed. The bytes read for Claim are not
// lost: the first receives on the connection's socket deliver them again,
// followed by the rest of the stream. A connection that closes, or sends
// nothing more for the host's time-out, before that many bytes arrived is
// closed without being offered.
//
// Choices of this ABI: acceptor registration, unregistration and the
// outgoing connect are slots 15, 16 and 17; IP2pConnection derives from
// IUnknown (its socket face IAsynTcpSocket is reached by QueryInterface),
// its id is our own, and its slots 13 to 16 are receive, time-out get and
// set, and the connected query; the acceptor's Claim takes (bytes, length)
// and Accept the connection's IP2pConnection face.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/host_api/reserved_stubs.h"

struct IAsynIoOperation;
struct IStringSetter;
struct IP2pConnection;
struct IP2pConnectionAcceptor;

inline constexpr IID IID_IP2pTransferLayer = "{040E0FB3-FC0C-4D26-B1E1-D3136E1EAD23}"_guid;
// Our own choice: the host's interface does not give this face's id.
inline constexpr IID IID_IP2pConnection = "{BAAE6280-5000-4B03-815A-6E43155D4BC5}"_guid;
inline constexpr IID IID_IP2pConnectionAcceptor = "{7EEBD8D9-6A2C-45E4-B282-E0C7DB981902}"_guid;

// The bits of the capability byte of IP2pTransferLayer::Connect: the low
// byte of the kernel's peer capability word. The kernel also always sets
// 0x02, 0x08 and 0x20, whose meaning is the host's.
inline constexpr std::uint8_t p2p_capability_peer_id_known = 0x01;
inline constexpr std::uint8_t p2p_capability_same_lan = 0x04;

struct IP2pTransferLayer : IUnknown {
    // slot 3: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_3() = 0;
    // slot 4. S_OK (0) when the host is firewalled (cannot accept incoming
    // connections from outside), S_FALSE when it is not.
    virtual HRESULT IsFirewalled() = 0;
    // slot 5: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_5() = 0;
    // slot 6. The host's local IPv4 address.
    virtual HRESULT GetLocalIp(std::uint32_t* ipv4) = 0;
    // slot 7. The host's public IPv4 address; 0 when it has none.
    virtual HRESULT GetPublicIp(std::uint32_t* ipv4) = 0;
    // slot 8. The TCP port on which the host accepts peer connections.
    virtual HRESULT GetListenPort(std::uint16_t* port) = 0;
    // slot 9. The host's network type, a host value passed on unchanged.
    virtual HRESULT GetNetworkType(std::uint32_t* type) = 0;
    // slot 10: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_10() = 0;
    // slot 11. The host's peer id, handed to `peer_id` once before this
    // returns (empty while the host has none).
    virtual HRESULT GetLocalPeerId(IStringSetter* peer_id) = 0;
    // slot 12: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_12() = 0;
    // slot 13. The address and port that a NAT device maps to the listen
    // port: S_OK with both when the host knows a mapping, a negative result
    // (both 0) when it does not.
    virtual HRESULT GetMappedAddress(std::uint32_t* ipv4, std::uint16_t* port) = 0;
    // slot 14. The host's network state; 0, 2 and 3 mean a network that is
    // ready for server connections.
    virtual HRESULT GetNetworkState(std::uint32_t* state) = 0;
    // slot 15 (our choice). Registers an acceptor for incoming connections;
    // the host keeps a reference and asks its sniff length now (the value
    // must not change while it is registered). S_FALSE when it is already
    // registered.
    virtual HRESULT RegisterAcceptor(IP2pConnectionAcceptor* acceptor) = 0;
    // slot 16 (our choice). Unregisters the acceptor and releases it; no
    // call reaches it after this returns. S_FALSE when it was not registered.
    virtual HRESULT UnregisterAcceptor(IP2pConnectionAcceptor* acceptor) = 0;
    // slot 17 (our choice). A new outgoing connection, not yet connected, to
    // the peer named by `target` (the peer's transfer-layer peer id,
    // `target_length` characters, possibly empty), with the capability byte
    // (the p2p_capability_* bits). The connection is made by Connect on its
    // IAsynTcpSocket face with the peer's address and port. A negative
    // result and *out null when the host gives none.
    virtual HRESULT Connect(std::uint32_t target_length, const char* target, std::uint8_t capability,
                            IP2pConnection** out) = 0;
};

// IP2pTransferLayer with its reserved slots answering E_NOTIMPL.
using IP2pTransferLayer_reserved_stubs = reserved_stubs<IP2pTransferLayer, 3, 5, 10, 12>;

// One peer connection of the transfer layer. Its socket face
// (IID_IAsynTcpSocket, by QueryInterface) is the stream; this face adds the
// connection's own controls.
struct IP2pConnection : IUnknown {
    // slots 3 to 12: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_3() = 0;
    virtual HRESULT reserved_4() = 0;
    virtual HRESULT reserved_5() = 0;
    virtual HRESULT reserved_6() = 0;
    virtual HRESULT reserved_7() = 0;
    virtual HRESULT reserved_8() = 0;
    virtual HRESULT reserved_9() = 0;
    virtual HRESULT reserved_10() = 0;
    virtual HRESULT reserved_11() = 0;
    virtual HRESULT reserved_12() = 0;
    // slot 13 (our choice of meaning). Receive into the operation's window,
    // exactly as IAsynIoDevice::Receive on the socket face (the same stream):
    // completion at most once, on the kernel thread, never inside this call,
    // error first; cancelled by Close of the operation or of the socket.
    virtual HRESULT Receive(IAsynIoOperation* operation) = 0;
    // slot 14 (our choice of meaning). The send time-out (below).
    virtual HRESULT GetTimeout(std::uint32_t* timeout) = 0;
    // slot 15 (our choice of meaning). Sets the send time-out, in
    // microseconds (the kernel passes its milliseconds times 1000); 0, the
    // initial value, means none. A send that moves no byte for longer fails
    // with error 10060 and the connection closes.
    virtual HRESULT SetTimeout(std::uint32_t timeout) = 0;
    // slot 16 (our choice of meaning). S_OK while the connection is
    // connected, S_FALSE otherwise.
    virtual HRESULT IsConnected() = 0;
};

// IP2pConnection with its reserved slots answering E_NOTIMPL.
using IP2pConnection_reserved_stubs = reserved_stubs<IP2pConnection, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12>;

// The kernel's acceptor of incoming connections.
struct IP2pConnectionAcceptor : IUnknown {
    // slot 3. How many first bytes of a connection Claim needs.
    virtual HRESULT GetSniffLength(std::uint32_t* length) = 0;
    // slot 4. S_OK when the connection whose first `length` bytes are
    // `bytes` is the acceptor's, S_FALSE when it is not. `length` is the
    // sniff length (never more); the bytes are valid during the call only.
    virtual HRESULT Claim(const std::uint8_t* bytes, std::uint32_t length) = 0;
    // slot 5. Takes a connection that Claim answered S_OK for; the acceptor
    // adds its own reference when it keeps the connection. The kernel
    // answers 0 whether or not it keeps it; a connection that no one keeps
    // closes when its last reference goes.
    virtual HRESULT Accept(IP2pConnection* connection) = 0;
};
