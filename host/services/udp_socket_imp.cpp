/*
 * Sends and receives IPv4 datagrams for kernel operations through asio, one datagram per
 * operation. Bind, or the first Send, opens the socket; an open socket counts as bound, and
 * Receive refuses to start without one. Receive and Send return argument and state errors
 * directly, but once begin() succeeds they return S_OK and the outcome arrives through the
 * operation's completion. Handlers hold references to the operation and the shared state, so
 * neither depends on the COM object staying alive.
 */
#include "host/services/udp_socket_imp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <asio/bind_cancellation_slot.hpp>

#include "host/services/asyn_io_operation_imp.h"

namespace kp_host_io {

HRESULT CAsynUdpSocket::create(std::shared_ptr<service_core> core, IAsynUdpSocket** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (core->is_shut_down()) return E_UNEXPECTED;
    *out = new CAsynUdpSocket(std::move(core));
    return S_OK;
}

CAsynUdpSocket::CAsynUdpSocket(std::shared_ptr<service_core> core)
    : _core(std::move(core)), _state(std::make_shared<datagram_state>(_core->context())) {
    _core->add_target(this);
}

CAsynUdpSocket::~CAsynUdpSocket() {
    // Unregister first: the core holds a plain pointer to this object, and its shutdown must not
    // call into one being destroyed.
    _core->remove_target(this);
    Close();
}

HRESULT CAsynUdpSocket::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown) {
        AddRef();
        *out = static_cast<IUnknown*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT CAsynUdpSocket::open_and_bind(std::uint16_t port) {
    asio::error_code error;
    _state->socket.open(asio::ip::udp::v4(), error);
    if (!error) {
        const asio::ip::udp::endpoint endpoint(asio::ip::address_v4(ntohl(_core->local_address())), port);
        _state->socket.bind(endpoint, error);
    }
    if (error) {
        // Closing makes is_open() false again, so a failed bind can be retried. The separate error
        // code keeps the bind error for the result.
        asio::error_code ignored;
        _state->socket.close(ignored);
        return socket_error_result(winsock_error(error));
    }
    return S_OK;
}

HRESULT CAsynUdpSocket::Bind(std::uint16_t port) {
    if (_state->closed || _core->is_shut_down()) return E_UNEXPECTED;
    if (_state->socket.is_open()) return socket_error_result(10022);  // bound already
    return open_and_bind(port);
}

void CAsynUdpSocket::receive_one(const std::shared_ptr<datagram_state>& state, CAsynIoOperation* operation) {
    // MSG_TRUNC makes the system report a datagram's whole length, so that
    // one longer than the window completes the receive with 10040 (message
    // too long) and its sender, never as a cut datagram.
    state->socket.async_receive_from(
        asio::buffer(operation->window_data(), operation->window_length()), state->sender, MSG_TRUNC,
        asio::bind_cancellation_slot(
            operation->cancellation_slot(),
            [op = com_ref<CAsynIoOperation>(operation), state](const asio::error_code& error, std::size_t bytes) {
                if (error) {
                    op->finish(winsock_error(error), 0);
                    return;
                }
                // The peer is recorded before finish(), so it is already in place when the
                // completion is seen, also for a datagram that is too long.
                const auto address = state->sender.address();
                op->set_received_peer(address.is_v4() ? htonl(address.to_v4().to_uint()) : 0, state->sender.port());
                // With a 1500-byte window and a 2000-byte datagram, bytes is 2000, so the receive
                // fails instead of passing off 1500 bytes as whole.
                if (bytes > op->window_length()) {
                    op->finish(wsa_message_size, 0);
                    return;
                }
                // An empty datagram ends here with error 0 and 0 bytes; unlike on a TCP stream,
                // that does not mean the peer closed.
                op->finish(0, static_cast<std::uint32_t>(bytes));
            }));
}

HRESULT CAsynUdpSocket::Receive(IAsynIoOperation* operation) {
    CAsynIoOperation* own = CAsynIoOperation::from(operation);
    if (own == nullptr) return E_INVALIDARG;
    if (_state->closed || _core->is_shut_down()) return E_UNEXPECTED;
    if (!_state->socket.is_open()) return socket_error_result(10022);  // not bound
    if (own->window_length() == 0) return E_INVALIDARG;
    const HRESULT started = own->begin();
    if (FAILED(started)) return started;
    receive_one(_state, own);
    return S_OK;
}

// One datagram completes this too, even when it leaves the window partly filled.
HRESULT CAsynUdpSocket::ReceiveAll(IAsynIoOperation* operation) { return Receive(operation); }

HRESULT CAsynUdpSocket::Send(IAsynIoOperation* operation) {
    CAsynIoOperation* own = CAsynIoOperation::from(operation);
    if (own == nullptr) return E_INVALIDARG;
    if (_state->closed || _core->is_shut_down()) return E_UNEXPECTED;
    if (!_state->socket.is_open()) {
        // The port chosen here stays for the socket's life, so a later Bind answers 10022.
        const HRESULT bound = open_and_bind(0);
        if (FAILED(bound)) return bound;
    }
    const HRESULT started = own->begin();
    if (FAILED(started)) return started;
    const std::uint32_t ipv4 = own->send_peer_ipv4();
    const std::uint16_t port = own->send_peer_port();
    // Only address and port both zero count as no peer.
    if (ipv4 == 0 && port == 0) {
        own->post_finish(wsa_destination_required, 0);
        return S_OK;
    }
    if (!_core->allows(ipv4)) {
        own->post_finish(wsa_network_unreachable, 0);
        return S_OK;
    }
    const asio::ip::udp::endpoint destination(asio::ip::address_v4(ntohl(ipv4)), port);
    _state->socket.async_send_to(
        asio::buffer(own->window_data(), own->window_length()), destination,
        asio::bind_cancellation_slot(own->cancellation_slot(), [op = com_ref<CAsynIoOperation>(own), state = _state](
                                                                   const asio::error_code& error, std::size_t bytes) {
            op->finish(winsock_error(error), static_cast<std::uint32_t>(bytes));
        }));
    return S_OK;
}

HRESULT CAsynUdpSocket::SendAll(IAsynIoOperation* operation) { return Send(operation); }

HRESULT CAsynUdpSocket::Close() {
    if (_state->closed) return S_FALSE;
    // Kept apart from is_open(), which is also false before binding: this flag is final and stops
    // Send from opening the socket again.
    _state->closed = true;
    asio::error_code ignored;
    _state->socket.close(ignored);
    return S_OK;
}

}  // namespace kp_host_io
