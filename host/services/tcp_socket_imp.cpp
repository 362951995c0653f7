#include "host/services/tcp_socket_imp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstring>

#include "host/services/asyn_io_operation_imp.h"
#include "host/services/dns_resolver_imp.h"

namespace kp_host_io {

namespace {

// Every send of the kernel is one whole packet, so a connection sends
// without Nagle's delay: a small packet (a part request, a compressed
// block's last piece) goes out at once instead of waiting for the peer's
// delayed acknowledgement of what went before.
void send_without_delay(asio::ip::tcp::socket& socket) {
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace

void fill_socket_address(const asio::ip::address& address, std::uint16_t port, socket_address* out) {
    *out = socket_address{};
    out->family = socket_address_family_ipv4;
    out->port = htons(port);
    out->ipv4 = address.is_v4() ? htonl(address.to_v4().to_uint()) : 0;
}

HRESULT CAsynTcpSocket::create(std::shared_ptr<service_core> core, IAsynTcpSocket** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (core->is_shut_down()) return E_UNEXPECTED;
    asio::ip::tcp::socket socket(core->context());
    *out = new CAsynTcpSocket(std::move(core), std::move(socket), {});
    return S_OK;
}

HRESULT CAsynTcpSocket::wrap(std::shared_ptr<service_core> core, asio::ip::tcp::socket socket, std::string replay,
                             IAsynTcpSocket** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (core->is_shut_down()) return E_UNEXPECTED;
    if (!socket.is_open() || &socket.get_executor().context() != &core->context()) return E_INVALIDARG;
    send_without_delay(socket);
    *out = new CAsynTcpSocket(std::move(core), std::move(socket), std::move(replay));
    return S_OK;
}

CAsynTcpSocket::CAsynTcpSocket(std::shared_ptr<service_core> core, asio::ip::tcp::socket socket, std::string replay)
    : _core(std::move(core)), _state(std::make_shared<stream_state>(std::move(socket))) {
    _state->replay = std::move(replay);
    _core->add_target(this);
}

CAsynTcpSocket::~CAsynTcpSocket() {
    _core->remove_target(this);
    Close();
}

HRESULT CAsynTcpSocket::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IAsynTcpSocket || iid == IID_IUnknown) {
        AddRef();
        *out = static_cast<IAsynTcpSocket*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CAsynTcpSocket::AddRef() { return _refs.fetch_add(1) + 1; }

ULONG CAsynTcpSocket::Release() {
    const ULONG left = _refs.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
}

HRESULT CAsynTcpSocket::start_receive(IAsynIoOperation* operation, bool whole_window) {
    CAsynIoOperation* own = CAsynIoOperation::from(operation);
    if (own == nullptr) return E_INVALIDARG;
    if (_state->closed || _core->is_shut_down()) return E_UNEXPECTED;
    if (!_state->socket.is_open() || _state->connecting) return socket_error_result(10057);
    if (own->window_length() == 0) return E_INVALIDARG;
    const HRESULT started = own->begin();
    if (FAILED(started)) return started;

    std::uint8_t* window = own->window_data();
    const std::uint32_t length = own->window_length();
    std::uint32_t replayed = 0;
    if (!_state->replay.empty()) {
        replayed = static_cast<std::uint32_t>(std::min<std::size_t>(length, _state->replay.size()));
        std::memcpy(window, _state->replay.data(), replayed);
        _state->replay.erase(0, replayed);
        if (!whole_window || replayed == length) {
            own->post_finish(0, replayed);
            return S_OK;
        }
    }

    auto handler = [op = com_ref<CAsynIoOperation>(own), state = _state, replayed](const asio::error_code& error,
                                                                                    std::size_t bytes) {
        const auto total = static_cast<std::uint32_t>(replayed + bytes);
        // The peer's orderly close: a receive ends with error 0, and with
        // the bytes that did arrive.
        if (error == asio::error::eof) {
            op->finish(0, total);
        } else {
            op->finish(winsock_error(error), total);
        }
    };
    const auto buffer = asio::buffer(window + replayed, length - replayed);
    if (whole_window) {
        asio::async_read(_state->socket, buffer, asio::bind_cancellation_slot(own->cancellation_slot(), handler));
    } else {
        _state->socket.async_read_some(buffer, asio::bind_cancellation_slot(own->cancellation_slot(), handler));
    }
    return S_OK;
}

HRESULT CAsynTcpSocket::start_send(IAsynIoOperation* operation) {
    CAsynIoOperation* own = CAsynIoOperation::from(operation);
    if (own == nullptr) return E_INVALIDARG;
    if (_state->closed || _core->is_shut_down()) return E_UNEXPECTED;
    if (!_state->socket.is_open() || _state->connecting) return socket_error_result(10057);
    const HRESULT started = own->begin();
    if (FAILED(started)) return started;
    if (own->window_length() == 0) {
        own->post_finish(0, 0);
        return S_OK;
    }
    asio::async_write(_state->socket, asio::buffer(own->window_data(), own->window_length()),
                      asio::bind_cancellation_slot(
                          own->cancellation_slot(),
                          [op = com_ref<CAsynIoOperation>(own), state = _state](const asio::error_code& error,
                                                                                std::size_t bytes) {
                              op->finish(winsock_error(error), static_cast<std::uint32_t>(bytes));
                          }));
    return S_OK;
}

HRESULT CAsynTcpSocket::Receive(IAsynIoOperation* operation) { return start_receive(operation, false); }
HRESULT CAsynTcpSocket::ReceiveAll(IAsynIoOperation* operation) { return start_receive(operation, true); }
HRESULT CAsynTcpSocket::Send(IAsynIoOperation* operation) { return start_send(operation); }
HRESULT CAsynTcpSocket::SendAll(IAsynIoOperation* operation) { return start_send(operation); }

HRESULT CAsynTcpSocket::Close() {
    if (_state->closed) return S_FALSE;
    _state->closed = true;
    _state->replay.clear();
    asio::error_code ignored;
    _state->socket.close(ignored);
    return S_OK;
}

HRESULT CAsynTcpSocket::Connect(IAsynIoOperation* operation, std::uint32_t host_length, const char* host,
                                std::uint16_t port, std::uint32_t /*flags*/) {
    CAsynIoOperation* own = CAsynIoOperation::from(operation);
    if (own == nullptr) return E_INVALIDARG;
    if (host == nullptr || host_length == 0 || host_length > max_host_name_length) return E_INVALIDARG;
    std::string name(host, host_length);
    if (name.find('\0') != std::string::npos) return E_INVALIDARG;
    if (_state->closed || _core->is_shut_down()) return E_UNEXPECTED;
    if (_state->connecting) return E_UNEXPECTED;
    if (_state->socket.is_open()) return socket_error_result(10056);  // already connected
    const HRESULT started = own->begin();
    if (FAILED(started)) return started;

    _state->connecting = true;
    name_answer answer;
    if (answer_without_query(name, _core->policy(), answer)) {
        // Refused by the policy (an outside address, or a name that is not
        // looked up): "network unreachable", not "host not found".
        const std::uint32_t error = answer.error == 0 ? 0 : wsa_network_unreachable;
        connect_to(_core, _state, own, error, answer.addresses, port);
        return S_OK;
    }
    _core->post_to_resolver_thread([op = com_ref<CAsynIoOperation>(own), state = _state, core = _core,
                                    name = std::move(name), port]() mutable {
        name_answer looked_up = query_name(name);
        asio::post(core->context(), [op = std::move(op), state = std::move(state), core = std::move(core),
                                     looked_up = std::move(looked_up), port]() mutable {
            connect_to(core, state, op.get(), looked_up.error, looked_up.addresses, port);
        });
    });
    return S_OK;
}

void CAsynTcpSocket::connect_to(const std::shared_ptr<service_core>& core, const std::shared_ptr<stream_state>& state,
                                CAsynIoOperation* operation, std::uint32_t error,
                                const std::vector<std::uint32_t>& addresses, std::uint16_t port) {
    // The first address the policy allows.
    std::uint32_t target = 0;
    if (error == 0) {
        auto allowed = std::find_if(addresses.begin(), addresses.end(), [&](std::uint32_t a) { return core->allows(a); });
        if (allowed == addresses.end()) {
            error = wsa_network_unreachable;
        } else {
            target = *allowed;
        }
    }
    if (state->closed) error = win32_operation_aborted;
    if (error != 0) {
        state->connecting = false;
        operation->post_finish(error, 0);
        return;
    }
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4(ntohl(target)), port);
    asio::error_code failure;
    // Outgoing connections to loopback leave from the host's own address.
    const std::uint32_t local = core->local_address();
    if (local != 0 && is_loopback(target)) {
        state->socket.open(asio::ip::tcp::v4(), failure);
        if (!failure) state->socket.bind(asio::ip::tcp::endpoint(asio::ip::address_v4(ntohl(local)), 0), failure);
        if (failure) {
            asio::error_code ignored;
            state->socket.close(ignored);
            state->connecting = false;
            operation->post_finish(winsock_error(failure), 0);
            return;
        }
    }
    state->socket.async_connect(
        endpoint, asio::bind_cancellation_slot(
                      operation->cancellation_slot(),
                      [op = com_ref<CAsynIoOperation>(operation), state](const asio::error_code& result) {
                          state->connecting = false;
                          if (result) {
                              // Closed again, so that the next Connect starts afresh.
                              asio::error_code ignored;
                              state->socket.close(ignored);
                          } else {
                              send_without_delay(state->socket);
                          }
                          op->finish(state->closed && result ? win32_operation_aborted : winsock_error(result), 0);
                      }));
}

HRESULT CAsynTcpSocket::GetLocalAddress(socket_address* address) {
    if (address == nullptr) return E_POINTER;
    asio::error_code error;
    const auto endpoint = _state->socket.local_endpoint(error);
    if (error || _state->closed) return E_FAIL;
    fill_socket_address(endpoint.address(), endpoint.port(), address);
    return S_OK;
}

HRESULT CAsynTcpSocket::GetRemoteAddress(socket_address* address) {
    if (address == nullptr) return E_POINTER;
    asio::error_code error;
    const auto endpoint = _state->socket.remote_endpoint(error);
    if (error || _state->closed) return E_FAIL;
    fill_socket_address(endpoint.address(), endpoint.port(), address);
    return S_OK;
}

HRESULT CAsynTcpSocket::SetOption1(std::uint32_t) { return S_OK; }
HRESULT CAsynTcpSocket::SetOption2(std::uint32_t) { return S_OK; }
HRESULT CAsynTcpSocket::ReceiveFrom(IAsynIoOperation*) { return E_NOTIMPL; }
HRESULT CAsynTcpSocket::SendTo(IAsynIoOperation*) { return E_NOTIMPL; }

}  // namespace kp_host_io
