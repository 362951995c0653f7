/*
 * Accepts TCP connections through an asio acceptor and reports each through the caller's
 * operation. Listen must succeed before Accept, one Accept takes one connection, and Close is
 * final. The acceptor and its flags live in a shared state that pending handlers also hold, so
 * they outlast the listener object. The listener registers with the service core, which can then
 * close it at shutdown.
 */
#include "host/services/tcp_listener_imp.h"

#include <arpa/inet.h>
#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>

#include "host/services/asyn_io_operation_imp.h"
#include "host/services/tcp_socket_imp.h"

namespace kp_host_io {

HRESULT CAsynTcpListener::create(std::shared_ptr<service_core> core, IAsynTcpListener** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (core->is_shut_down()) return E_UNEXPECTED;
    *out = new CAsynTcpListener(std::move(core));
    return S_OK;
}

CAsynTcpListener::CAsynTcpListener(std::shared_ptr<service_core> core)
    : _core(std::move(core)), _state(std::make_shared<acceptor_state>(_core->context())) {
    _core->add_target(this);
}

CAsynTcpListener::~CAsynTcpListener() {
    // The core holds a plain pointer to this object, so it is taken off the list before anything
    // is torn down.
    _core->remove_target(this);
    Close();
}

HRESULT CAsynTcpListener::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown) {
        AddRef();
        *out = static_cast<IUnknown*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT CAsynTcpListener::Listen(std::uint32_t ipv4, std::uint16_t port, std::int32_t backlog) {
    if (_state->closed || _core->is_shut_down()) return E_UNEXPECTED;
    if (_state->listening) return socket_error_result(10022);
    const std::uint32_t address = ipv4 != 0 ? ipv4 : _core->local_address();
    // Tested after the default is filled in, so the host's own address has to pass as well.
    if (_core->policy() == network_policy::loopback_only && !is_loopback(address)) {
        return socket_error_result(wsa_address_not_available);
    }
    const int most = asio::socket_base::max_listen_connections;
    // Zero or negative asks for the system's maximum; 5 stays 5, and anything above the maximum is
    // lowered to it.
    const int room = backlog <= 0 ? most : std::min<int>(backlog, most);
    auto& acceptor = _state->acceptor;
    asio::error_code error;
    acceptor.open(asio::ip::tcp::v4(), error);
    // The option has to be set before bind to affect it. Each step runs only if the one before
    // succeeded, so `error` keeps the first failure.
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4(ntohl(address)), port), error);
    if (!error) acceptor.listen(room, error);
    if (error) {
        // A separate code keeps the failure to be reported. Closing lets a later Listen open the
        // acceptor again.
        asio::error_code ignored;
        acceptor.close(ignored);
        return socket_error_result(winsock_error(error));
    }
    _state->listening = true;
    return S_OK;
}

HRESULT CAsynTcpListener::GetLocalAddress(socket_address* address) {
    if (address == nullptr) return E_POINTER;
    if (!_state->listening || _state->closed) return E_FAIL;
    asio::error_code error;
    const auto endpoint = _state->acceptor.local_endpoint(error);
    if (error) return E_FAIL;
    fill_socket_address(endpoint.address(), endpoint.port(), address);
    return S_OK;
}

HRESULT CAsynTcpListener::Accept(IAsynIoOperation* operation) {
    CAsynIoOperation* own = CAsynIoOperation::from(operation);
    if (own == nullptr) return E_INVALIDARG;
    if (_state->closed || _core->is_shut_down()) return E_UNEXPECTED;
    if (!_state->listening) return socket_error_result(10022);
    // Comes after the checks, so a refused call leaves the operation unstarted.
    const HRESULT started = own->begin();
    if (FAILED(started)) return started;
    // The handler captures references instead of `this`, since the listener may be gone when it
    // runs. The slot lets the operation cancel its accept.
    _state->acceptor.async_accept(asio::bind_cancellation_slot(
        own->cancellation_slot(), [op = com_ref<CAsynIoOperation>(own), state = _state, core = _core](
                                      const asio::error_code& error, asio::ip::tcp::socket peer) {
            if (error) {
                op->finish(winsock_error(error), 0);
                return;
            }
            IAsynTcpSocket* accepted = nullptr;
            // Fails if the service has shut down meanwhile; the peer socket, moved into wrap, is
            // then closed as it is destroyed.
            if (FAILED(CAsynTcpSocket::wrap(core, std::move(peer), {}, &accepted))) {
                op->finish(win32_operation_aborted, 0);
                return;
            }
            op->finish(0, 0, com_ref<IUnknown>::adopt(accepted));
        }));
    return S_OK;
}

HRESULT CAsynTcpListener::Close() {
    if (_state->closed) return S_FALSE;
    _state->closed = true;
    _state->listening = false;
    asio::error_code ignored;
    // Pending accepts are cancelled; their handlers run later from the loop, not inside this call.
    _state->acceptor.close(ignored);
    return S_OK;
}

}  // namespace kp_host_io
