#include "host/services/tcp_socket_imp.h"

#include <arpa/inet.h>
#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <deque>
#include <vector>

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

// The completion of a receive that ended with `error` after `bytes`: the
// peer's orderly close is error 0.
std::uint32_t receive_error(const asio::error_code& error) {
    return !error || error == asio::error::eof ? 0 : winsock_error(error);
}

}  // namespace

// A receive that waits for bytes.
struct waiting_receive {
    com_ref<CAsynIoOperation> op;
    bool whole_window;
};

// The asio socket and its read-ahead buffer, shared with the handlers in
// flight. At most one read is in flight at a time, into the buffer or into
// the window of one receive; while a window is read into, the buffer is
// empty.
struct CAsynTcpSocket::stream_state {
    stream_state(asio::ip::tcp::socket s, const std::string& replay) : socket(std::move(s)) {
        if (!replay.empty()) {
            reserve(std::max(read_ahead_size, replay.size()));
            std::memcpy(ahead.get(), replay.data(), replay.size());
            ahead_end = replay.size();
        }
    }

    std::size_t buffered() const { return ahead_end - ahead_begin; }
    const std::uint8_t* buffered_data() const { return ahead.get() + ahead_begin; }

    // Hands the first `count` buffered bytes to `window`.
    void take(std::uint8_t* window, std::size_t count) {
        if (count == 0) return;
        std::memcpy(window, buffered_data(), count);
        ahead_begin += count;
        if (ahead_begin == ahead_end) ahead_begin = ahead_end = 0;
    }

    // Makes the buffer hold at least `size` bytes, keeping what it holds.
    void reserve(std::size_t size) {
        if (size <= ahead_size) return;
        std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[size]);
        if (buffered() > 0) std::memcpy(grown.get(), buffered_data(), buffered());
        ahead_end = buffered();
        ahead_begin = 0;
        ahead = std::move(grown);
        ahead_size = size;
    }

    // Puts bytes that a cancelled receive read back in front of the buffered
    // ones.
    void give_back(const std::uint8_t* bytes, std::size_t count) {
        if (count == 0) return;
        if (count > ahead_begin) {
            std::unique_ptr<std::uint8_t[]> joined(new std::uint8_t[std::max(read_ahead_size, count + buffered())]);
            if (buffered() > 0) std::memcpy(joined.get() + count, buffered_data(), buffered());
            ahead_end = count + buffered();
            ahead_size = std::max(read_ahead_size, ahead_end);
            ahead = std::move(joined);
            ahead_begin = count;
        }
        ahead_begin -= count;
        std::memcpy(ahead.get() + ahead_begin, bytes, count);
    }

    // Ends a waiting receive whose operation was closed: its request ends
    // aborted, and it takes no bytes.
    void drop(CAsynIoOperation* op) {
        auto found =
            std::find_if(waiting.begin(), waiting.end(), [&](const waiting_receive& w) { return w.op.get() == op; });
        if (found == waiting.end()) return;
        op->post_finish(win32_operation_aborted, 0);
        waiting.erase(found);
    }

    asio::ip::tcp::socket socket;
    std::unique_ptr<std::uint8_t[]> ahead;
    std::size_t ahead_size = 0;
    std::size_t ahead_begin = 0;
    std::size_t ahead_end = 0;
    std::deque<waiting_receive> waiting;
    // Sends not written yet, in the order they were started; and whether a
    // write is under way.
    std::deque<com_ref<CAsynIoOperation>> sends;
    bool writing = false;
    // The peer's close or the failure that ended the stream; reported once
    // the buffered bytes are taken, to every later receive.
    asio::error_code stream_error;
    bool reading = false;       // a read is in flight
    bool serving = false;       // serve() is running
    bool serve_posted = false;  // a turn of serve() is queued
    bool closed = false;
    bool connecting = false;
    std::uint64_t reads = 0;
};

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
    : _core(std::move(core)), _state(std::make_shared<stream_state>(std::move(socket), replay)) {
    _core->add_target(this);
}

CAsynTcpSocket::~CAsynTcpSocket() {
    _core->remove_target(this);
    Close();
}

HRESULT CAsynTcpSocket::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_host_tcp_socket) {
        *out = this;  // no reference
        return S_OK;
    }
    if (iid == IID_IAsynTcpSocket || iid == IID_IUnknown) {
        AddRef();
        *out = static_cast<IAsynTcpSocket*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

std::uint64_t CAsynTcpSocket::reads_started(IAsynTcpSocket* socket) {
    void* own = nullptr;
    if (socket == nullptr || FAILED(socket->QueryInterface(IID_host_tcp_socket, &own))) return 0;
    return static_cast<CAsynTcpSocket*>(own)->_state->reads;
}

HRESULT CAsynTcpSocket::start_receive(IAsynIoOperation* operation, bool whole_window) {
    CAsynIoOperation* own = CAsynIoOperation::from(operation);
    if (own == nullptr) return E_INVALIDARG;
    if (_state->closed || _core->is_shut_down()) return E_UNEXPECTED;
    if (!_state->socket.is_open() || _state->connecting) return socket_error_result(10057);
    if (own->window_length() == 0) return E_INVALIDARG;
    const HRESULT started = own->begin();
    if (FAILED(started)) return started;

    _state->waiting.push_back(waiting_receive{com_ref<CAsynIoOperation>(own), whole_window});
    // Closing the operation takes it out of the line; a read in flight goes
    // on for the receives after it.
    own->cancellation_slot().assign([weak = std::weak_ptr<stream_state>(_state), own](asio::cancellation_type) {
        if (auto state = weak.lock()) state->drop(own);
    });
    // Inside serve() (a receive started from a completion), the running
    // turn answers it.
    if (_state->serving) return S_OK;
    if (_state->buffered() > 0 || _state->stream_error) {
        // Answered on a later turn, never inside this call.
        if (!_state->serve_posted) {
            _state->serve_posted = true;
            asio::post(_core->context(), [state = _state] {
                state->serve_posted = false;
                serve(state);
            });
        }
    } else if (!_state->reading) {
        // Nothing to answer at once: this only starts the read.
        serve(_state);
    }
    return S_OK;
}

void CAsynTcpSocket::serve(const std::shared_ptr<stream_state>& state) {
    if (state->serving) return;
    state->serving = true;
    while (!state->closed && !state->waiting.empty()) {
        CAsynIoOperation* op = state->waiting.front().op.get();
        const bool whole_window = state->waiting.front().whole_window;
        const std::uint32_t length = op->window_length();
        const std::size_t buffered = state->buffered();
        std::uint32_t error = 0;
        std::uint32_t bytes = 0;
        if (op->is_closed()) {
            error = win32_operation_aborted;
        } else if (buffered > 0 && (!whole_window || buffered >= length)) {
            bytes = static_cast<std::uint32_t>(std::min<std::size_t>(length, buffered));
            state->take(op->window_data(), bytes);
        } else if (state->stream_error) {
            // A whole window ends short with what did arrive.
            bytes = static_cast<std::uint32_t>(buffered);
            state->take(op->window_data(), bytes);
            error = receive_error(state->stream_error);
        } else if (state->reading) {
            break;
        } else {
            const std::uint32_t wanted = length - static_cast<std::uint32_t>(buffered);
            if (length >= direct_read_size) {
                com_ref<CAsynIoOperation> direct = std::move(state->waiting.front().op);
                state->waiting.pop_front();
                state->take(direct->window_data(), buffered);
                start_direct_read(state, std::move(direct), whole_window, static_cast<std::uint32_t>(buffered));
            } else {
                start_buffer_read(state, wanted);
            }
            break;
        }
        // The sink may start receives (queued behind) or close the socket.
        com_ref<CAsynIoOperation> done = std::move(state->waiting.front().op);
        state->waiting.pop_front();
        done->finish(error, bytes);
    }
    state->serving = false;
}

void CAsynTcpSocket::start_buffer_read(const std::shared_ptr<stream_state>& state, std::uint32_t wanted) {
    // A whole window waits here for `wanted` more bytes behind the buffered
    // ones, so they must fit.
    if (!state->ahead) state->reserve(read_ahead_size);
    if (state->ahead_size - state->ahead_begin < state->buffered() + wanted) {
        std::memmove(state->ahead.get(), state->buffered_data(), state->buffered());
        state->ahead_end = state->buffered();
        state->ahead_begin = 0;
    }
    state->reading = true;
    ++state->reads;
    state->socket.async_read_some(
        asio::buffer(state->ahead.get() + state->ahead_end, state->ahead_size - state->ahead_end),
        [state](const asio::error_code& error, std::size_t bytes) {
            state->reading = false;
            // Close has ended the waiting receives and dropped the buffer.
            if (state->closed) return;
            state->ahead_end += bytes;
            if (error) state->stream_error = error;
            serve(state);
        });
}

void CAsynTcpSocket::start_direct_read(const std::shared_ptr<stream_state>& state, com_ref<CAsynIoOperation> op,
                                       bool whole_window, std::uint32_t filled) {
    auto handler = [state, op, filled](const asio::error_code& error, std::size_t bytes) {
        state->reading = false;
        const auto total = static_cast<std::uint32_t>(filled + bytes);
        if (state->closed) {
            op->finish(receive_error(error), total);
            return;
        }
        // The read's own abort is the operation's cancellation, not the
        // stream's end.
        if (error && error != asio::error::operation_aborted) state->stream_error = error;
        if (op->is_closed()) {
            // Cancelled: what it read is the next receive's.
            state->give_back(op->window_data(), total);
            op->finish(win32_operation_aborted, 0);
        } else {
            state->serving = true;
            op->finish(receive_error(error), total);
            state->serving = false;
        }
        serve(state);
    };
    state->reading = true;
    ++state->reads;
    CAsynIoOperation* own = op.get();
    const auto window = asio::buffer(own->window_data() + filled, own->window_length() - filled);
    if (whole_window) {
        asio::async_read(state->socket, window, asio::bind_cancellation_slot(own->cancellation_slot(), handler));
    } else {
        state->socket.async_read_some(window, asio::bind_cancellation_slot(own->cancellation_slot(), handler));
    }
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
    _state->sends.emplace_back(own);
    start_write(_state);
    return S_OK;
}

void CAsynTcpSocket::start_write(const std::shared_ptr<stream_state>& state) {
    if (state->writing) return;
    std::vector<com_ref<CAsynIoOperation>> batch;
    std::vector<asio::const_buffer> buffers;
    std::size_t total = 0;
    while (!state->sends.empty() && batch.size() < max_gathered_sends && total < max_gathered_bytes) {
        com_ref<CAsynIoOperation> op = std::move(state->sends.front());
        state->sends.pop_front();
        // Closed while it waited (or the socket was): it ends without a byte.
        if (op->is_closed() || state->closed) {
            op->post_finish(win32_operation_aborted, 0);
            continue;
        }
        buffers.emplace_back(op->window_data(), op->window_length());
        total += op->window_length();
        batch.push_back(std::move(op));
    }
    if (batch.empty()) return;
    state->writing = true;
    asio::async_write(
        state->socket, buffers, [state, batch = std::move(batch)](const asio::error_code& error, std::size_t bytes) {
            state->writing = false;
            // A sink that starts a send here starts the next
            // write; the call below then finds it under way.
            std::size_t left = bytes;
            for (const auto& op : batch) {
                const std::size_t length = op->window_length();
                const std::size_t written = std::min(left, length);
                left -= written;
                op->finish(written == length ? 0 : winsock_error(error), static_cast<std::uint32_t>(written));
            }
            start_write(state);
        });
}

HRESULT CAsynTcpSocket::Receive(IAsynIoOperation* operation) { return start_receive(operation, false); }
HRESULT CAsynTcpSocket::ReceiveAll(IAsynIoOperation* operation) { return start_receive(operation, true); }
HRESULT CAsynTcpSocket::Send(IAsynIoOperation* operation) { return start_send(operation); }
HRESULT CAsynTcpSocket::SendAll(IAsynIoOperation* operation) { return start_send(operation); }

HRESULT CAsynTcpSocket::Close() {
    if (_state->closed) return S_FALSE;
    _state->closed = true;
    _state->ahead.reset();
    _state->ahead_size = _state->ahead_begin = _state->ahead_end = 0;
    // The waiting receives end aborted on a later turn; a read in flight
    // ends with the socket.
    std::deque<waiting_receive> waiting = std::move(_state->waiting);
    _state->waiting.clear();
    for (const waiting_receive& w : waiting) w.op->post_finish(win32_operation_aborted, 0);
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
    _core->post_to_resolver_thread(
        [op = com_ref<CAsynIoOperation>(own), state = _state, core = _core, name = std::move(name), port]() mutable {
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
        auto allowed =
            std::find_if(addresses.begin(), addresses.end(), [&](std::uint32_t a) { return core->allows(a); });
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
        endpoint,
        asio::bind_cancellation_slot(operation->cancellation_slot(), [op = com_ref<CAsynIoOperation>(operation),
                                                                      state](const asio::error_code& result) {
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
