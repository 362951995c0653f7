#include "host/services/p2p_transfer_layer_imp.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "host/services/asyn_io_service.h"
#include "host/services/asyn_io_service_core.h"
#include "host/services/host_com_object.h"
#include "host/services/host_log.h"
#include "host/services/value_store.h"
#include "platform/host_api/asyn_io_device.h"
#include "platform/host_api/asyn_io_service.h"
#include "platform/host_api/string_setter.h"

namespace {

using kp_host_io::com_ref;
using tcp = asio::ip::tcp;

constexpr std::size_t peer_id_length = 32;

// Acceptor registration and Connect called off the loop thread.
constexpr HRESULT wrong_thread = static_cast<HRESULT>(0x8001010Eu);

// The timer that retries accepting after the system refused a connection
// (out of descriptors, for instance); the connections' sniff timers use their
// own ids, which start at 1.
constexpr std::uint32_t accept_retry_timer = 0;
constexpr std::uint32_t accept_retry_ms = 1000;

bool is_peer_id(const std::string& text) {
    if (text.size() != peer_id_length) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string make_peer_id() {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::random_device source;
    std::string id;
    while (id.size() < peer_id_length) {
        std::uint32_t word = source();
        for (int i = 0; i < 8 && id.size() < peer_id_length; ++i, word >>= 4) id.push_back(digits[word & 0xF]);
    }
    return id;
}

std::string dotted(std::uint32_t ipv4) {
    in_addr address{};
    address.s_addr = ipv4;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// The open incoming connections, in total and by remote address. A place is
// taken when a connection is accepted and given back when it closes (the
// connection may be released on any thread).
class connection_counts {
public:
    connection_counts(std::uint32_t total_limit, std::uint32_t per_address_limit)
        : _total_limit(total_limit), _per_address_limit(per_address_limit) {}

    bool take(std::uint32_t ipv4) {
        const std::lock_guard<std::mutex> lock(_mutex);
        std::uint32_t& mine = _by_address[ipv4];
        if (_total >= _total_limit || mine >= _per_address_limit) {
            if (mine == 0) _by_address.erase(ipv4);
            return false;
        }
        ++mine;
        ++_total;
        return true;
    }
    void give_back(std::uint32_t ipv4) {
        const std::lock_guard<std::mutex> lock(_mutex);
        const auto found = _by_address.find(ipv4);
        if (found == _by_address.end()) return;
        --_total;
        if (--found->second == 0) _by_address.erase(found);
    }

private:
    std::mutex _mutex;
    const std::uint32_t _total_limit;
    const std::uint32_t _per_address_limit;
    std::uint32_t _total = 0;
    std::map<std::uint32_t, std::uint32_t> _by_address;
};

// One taken place; given back when the last holder lets go.
class connection_place {
public:
    connection_place(std::shared_ptr<connection_counts> counts, std::uint32_t ipv4)
        : _counts(std::move(counts)), _ipv4(ipv4) {}
    ~connection_place() { _counts->give_back(_ipv4); }
    connection_place(const connection_place&) = delete;
    connection_place& operator=(const connection_place&) = delete;

private:
    std::shared_ptr<connection_counts> _counts;
    std::uint32_t _ipv4;
};

// One peer connection of the layer: an IP2pConnection over a socket of the
// loop, which is also its IAsynTcpSocket face (every stream request goes to
// that socket unchanged). An incoming one holds its place among the open
// connections until it goes.
class CP2pConnection final : public host_com_object<IP2pConnection_reserved_stubs, IAsynTcpSocket> {
public:
    // Takes over the reference to `socket`.
    explicit CP2pConnection(IAsynTcpSocket* socket, std::unique_ptr<connection_place> place = nullptr)
        : _socket(com_ref<IAsynTcpSocket>::adopt(socket)), _place(std::move(place)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IP2pConnection) {
            *out = static_cast<IP2pConnection*>(this);
        } else if (iid == IID_IAsynTcpSocket) {
            *out = static_cast<IAsynTcpSocket*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    // IP2pConnection
    // Both faces receive from the one stream.
    HRESULT Receive(IAsynIoOperation* operation) override { return _socket->Receive(operation); }
    HRESULT GetTimeout(std::uint32_t* timeout) override {
        if (timeout == nullptr) return E_POINTER;
        *timeout = _timeout.load();
        return S_OK;
    }
    HRESULT SetTimeout(std::uint32_t timeout) override {
        _timeout.store(timeout);
        return S_OK;
    }
    HRESULT IsConnected() override {
        socket_address remote{};
        return _socket->GetRemoteAddress(&remote) == S_OK ? S_OK : S_FALSE;
    }

    // IAsynTcpSocket
    HRESULT Send(IAsynIoOperation* operation) override { return _socket->Send(operation); }
    HRESULT ReceiveAll(IAsynIoOperation* operation) override { return _socket->ReceiveAll(operation); }
    HRESULT SendAll(IAsynIoOperation* operation) override { return _socket->SendAll(operation); }
    HRESULT Close() override { return _socket->Close(); }
    HRESULT Connect(IAsynIoOperation* operation, std::uint32_t host_length, const char* host, std::uint16_t port,
                    std::uint32_t flags) override {
        return _socket->Connect(operation, host_length, host, port, flags);
    }
    HRESULT GetLocalAddress(socket_address* address) override { return _socket->GetLocalAddress(address); }
    HRESULT GetRemoteAddress(socket_address* address) override { return _socket->GetRemoteAddress(address); }
    HRESULT SetOption1(std::uint32_t value) override { return _socket->SetOption1(value); }
    HRESULT SetOption2(std::uint32_t value) override { return _socket->SetOption2(value); }
    HRESULT ReceiveFrom(IAsynIoOperation* operation) override { return _socket->ReceiveFrom(operation); }
    HRESULT SendTo(IAsynIoOperation* operation) override { return _socket->SendTo(operation); }

private:
    // The socket closes with its last reference.
    ~CP2pConnection() = default;

    com_ref<IAsynTcpSocket> _socket;
    std::unique_ptr<connection_place> _place;
    std::atomic<std::uint32_t> _timeout{0};
};

class incoming_listener;

// The sink of the sniff timers; it reaches the listener only while the
// listener exists.
class CSniffTimerEvents final : public host_com_object<IAsynTimerEvents> {
public:
    explicit CSniffTimerEvents(std::weak_ptr<incoming_listener> listener) : _listener(std::move(listener)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IAsynTimerEvents) {
            AddRef();
            *out = static_cast<IAsynTimerEvents*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT OnTimer(std::uint32_t timer_id) override;

private:
    ~CSniffTimerEvents() = default;

    std::weak_ptr<incoming_listener> _listener;
};

// The listening socket, the registered acceptors and the connections that
// wait for their first bytes. Shared with the asio handlers in flight, so it
// may outlive the layer until they have run; everything here runs on the
// loop thread, except listen() (before accepting starts) and begin_close().
class incoming_listener : public std::enable_shared_from_this<incoming_listener> {
public:
    // `service` is the COM face of `io`, not referenced: the layer holds it,
    // and both exist whenever a handler of this listener runs.
    incoming_listener(host_io_service& io, IAsynIoService* service, const transfer_layer_config& config)
        : _io(io),
          _context(io.context()),
          _service(service),
          _sniff_timeout_ms(config.sniff_timeout_ms),
          _observer(config.observer),
          _counts(std::make_shared<connection_counts>(descriptor_bound(config.max_connections),
                                                      config.max_connections_per_address)),
          _acceptor(_context) {}

    void make_timer_sink() { _timer_sink = com_ref<IAsynTimerEvents>::adopt(new CSniffTimerEvents(weak_from_this())); }

    // Binds and listens; the bound port in `bound`. False with a reason.
    bool listen(std::uint32_t ipv4, std::uint16_t port, std::uint16_t& bound, std::string& error) {
        const std::string where = dotted(ipv4) + ":" + std::to_string(port);
        if (!_io.allows(ipv4)) {
            error = "cannot listen for peer connections on " + where +
                    ": not a loopback address (127.0.0.0/8); add --network to use it";
            return false;
        }
        asio::error_code failure;
        _acceptor.open(tcp::v4(), failure);
        // A port in TIME_WAIT after a restart can be bound again; one that a
        // live listener holds cannot.
        if (!failure) _acceptor.set_option(asio::socket_base::reuse_address(true), failure);
        if (!failure) _acceptor.bind(tcp::endpoint(asio::ip::address_v4(ntohl(ipv4)), port), failure);
        if (!failure) _acceptor.listen(asio::socket_base::max_listen_connections, failure);
        if (!failure) bound = _acceptor.local_endpoint(failure).port();
        if (failure) {
            asio::error_code ignored;
            _acceptor.close(ignored);
            // The Winsock number goes to the log (-v); the line says what it means.
            host_log::write("transfer layer: listen on " + where + " failed with " +
                            std::to_string(kp_host_io::winsock_error(failure)));
            error = "cannot listen for peer connections on " + where + ": " + failure.message() +
                    "; choose another port with --set host.listen_port=N (0: any free port for this run)";
            return false;
        }
        return true;
    }

    void start() {
        asio::post(_context, [self = shared_from_this()] { self->accept_next(); });
    }

    bool on_loop_thread() const { return _context.get_executor().running_in_this_thread(); }
    bool loop_stopped() const { return _context.stopped(); }
    asio::io_context& context() const { return _context; }

    // From now on the handlers do nothing; any thread.
    void begin_close() { _closing.store(true); }

    // Stops listening, closes every waiting connection and lets go of the
    // acceptors and timers.
    void close() {
        if (_closed) return;
        _closed = true;
        _closing.store(true);
        asio::error_code ignored;
        _acceptor.close(ignored);
        for (auto& [id, connection] : _waiting) connection->socket.close(ignored);
        _waiting.clear();
        // An offer in progress sees every registration as gone.
        for (auto& r : _acceptors) r->acceptor = {};
        _acceptors.clear();
        if (_timer_sink) _service->KillTimers(_timer_sink.get());
    }

    HRESULT register_acceptor(IP2pConnectionAcceptor* acceptor) {
        if (find(acceptor) != _acceptors.end()) return S_FALSE;
        std::uint32_t length = 0;
        const HRESULT asked = acceptor->GetSniffLength(&length);
        if (FAILED(asked)) return asked;
        if (length > max_sniff_length) return E_INVALIDARG;
        _acceptors.push_back(
            std::make_shared<registration>(registration{com_ref<IP2pConnectionAcceptor>(acceptor), length}));
        return S_OK;
    }

    HRESULT unregister_acceptor(IP2pConnectionAcceptor* acceptor) {
        const auto found = find(acceptor);
        if (found == _acceptors.end()) return S_FALSE;
        // An offer in progress holds the registration but checks it before
        // every call; the layer's reference goes now.
        const std::shared_ptr<registration> gone = *found;
        _acceptors.erase(found);
        gone->acceptor = {};
        return S_OK;
    }

    void on_timer(std::uint32_t id) {
        if (_closing.load()) return;
        if (id == accept_retry_timer) {
            accept_next();
            return;
        }
        const auto found = _waiting.find(id);
        if (found == _waiting.end()) return;
        end(found->second, incoming_event::kind::timed_out);
    }

private:
    struct registration {
        com_ref<IP2pConnectionAcceptor> acceptor;  // empty once unregistered
        std::uint32_t sniff_length;
    };
    struct waiting_connection {
        waiting_connection(std::uint32_t i, tcp::socket s) : id(i), socket(std::move(s)) {}
        std::uint32_t id;
        tcp::socket socket;
        std::string bytes;  // `needed` long; the first `have` have arrived
        std::uint32_t have = 0;
        std::uint32_t needed = 0;
        std::string remote;  // address:port, for the log
        std::uint16_t remote_port = 0;
        std::uint32_t remote_ipv4 = 0;  // network byte order
        std::unique_ptr<connection_place> place;
    };
    using connection_ptr = std::shared_ptr<waiting_connection>;

    std::vector<std::shared_ptr<registration>>::iterator find(IP2pConnectionAcceptor* acceptor) {
        return std::find_if(_acceptors.begin(), _acceptors.end(),
                            [&](const auto& r) { return r->acceptor.get() == acceptor; });
    }

    void accept_next() {
        if (_closing.load()) return;
        _acceptor.async_accept([self = shared_from_this()](const asio::error_code& error, tcp::socket socket) {
            self->on_accepted(error, std::move(socket));
        });
    }

    void on_accepted(const asio::error_code& error, tcp::socket socket) {
        if (_closing.load()) return;
        if (error) {
            if (error == asio::error::operation_aborted) return;
            // A peer that gave up before it was accepted costs nothing; any
            // other refusal (out of descriptors) is retried a little later
            // instead of at once and forever.
            if (error == asio::error::connection_aborted) {
                accept_next();
            } else {
                _service->SetTimer(_timer_sink.get(), accept_retry_timer, accept_retry_ms, 0);
            }
            return;
        }
        accept_next();

        auto connection = std::make_shared<waiting_connection>(next_id(), std::move(socket));
        asio::error_code ignored;
        const tcp::endpoint remote = connection->socket.remote_endpoint(ignored);
        connection->remote_port = remote.port();
        connection->remote = remote.address().to_string() + ":" + std::to_string(remote.port());
        if (remote.address().is_v4()) connection->remote_ipv4 = htonl(remote.address().to_v4().to_uint());
        for (const auto& r : _acceptors) connection->needed = std::max(connection->needed, r->sniff_length);
        const bool room = !_acceptors.empty() && (connection->needed == 0 || may_wait(connection->remote_ipv4)) &&
                          _counts->take(connection->remote_ipv4);
        if (!room) {
            connection->socket.close(ignored);
            report(*connection, incoming_event::kind::refused);
            return;
        }
        connection->place = std::make_unique<connection_place>(_counts, connection->remote_ipv4);
        if (connection->needed == 0) {
            offer(connection);
            return;
        }
        connection->bytes.resize(connection->needed);
        _waiting.emplace(connection->id, connection);
        // The time-out counts from the accept.
        _service->SetTimer(_timer_sink.get(), connection->id, _sniff_timeout_ms, 0);
        wait_for_more(connection);
    }

    // Room in the waiting room, in total and for one more from `ipv4`.
    bool may_wait(std::uint32_t ipv4) const {
        if (_waiting.size() >= max_waiting_connections) return false;
        std::size_t mine = 0;
        for (const auto& [id, waiting] : _waiting) mine += waiting->remote_ipv4 == ipv4 ? 1 : 0;
        return mine < max_waiting_per_address;
    }

    // The total limit, bounded by what the process's descriptor limit leaves
    // after the reserve.
    static std::uint32_t descriptor_bound(std::uint32_t limit) {
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return limit;
        const rlim_t usable =
            files.rlim_cur > 2 * reserved_descriptors ? files.rlim_cur - reserved_descriptors : files.rlim_cur / 2;
        return static_cast<std::uint32_t>(std::min<rlim_t>(limit, usable));
    }

    std::uint32_t next_id() {
        do {
            ++_next_id;
        } while (_next_id == accept_retry_timer || _waiting.count(_next_id) != 0);
        return _next_id;
    }

    // Reads what is still missing, never more: the rest of the stream stays
    // in the socket for the acceptor.
    void wait_for_more(const connection_ptr& connection) {
        report(*connection, incoming_event::kind::waiting);
        connection->socket.async_read_some(
            asio::buffer(connection->bytes.data() + connection->have, connection->needed - connection->have),
            [self = shared_from_this(), connection](const asio::error_code& error, std::size_t bytes) {
                self->on_read(connection, error, bytes);
            });
    }

    void on_read(const connection_ptr& connection, const asio::error_code& error, std::size_t bytes) {
        if (!error) connection->have += static_cast<std::uint32_t>(bytes);
        if (_closing.load()) return;
        const auto found = _waiting.find(connection->id);
        if (found == _waiting.end() || found->second != connection) return;  // timed out meanwhile
        if (error) {                                                         // the end of the stream included
            end(connection, incoming_event::kind::closed_early);
            return;
        }
        if (connection->have < connection->needed) {
            wait_for_more(connection);
            return;
        }
        _service->KillTimer(_timer_sink.get(), connection->id);
        _waiting.erase(found);
        offer(connection);
    }

    // Takes its own reference: the one in the waiting table goes here.
    void end(connection_ptr connection, incoming_event::kind why) {
        _service->KillTimer(_timer_sink.get(), connection->id);
        _waiting.erase(connection->id);
        asio::error_code ignored;
        connection->socket.close(ignored);
        connection->place.reset();
        report(*connection, why);
    }

    // Asks the acceptors, in registration order, to claim the connection.
    // An acceptor may register or unregister acceptors (itself included)
    // inside its calls: each one is asked only while it is registered.
    void offer(const connection_ptr& connection) {
        connection->bytes.resize(connection->have);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(connection->bytes.data());
        const auto snapshot = _acceptors;
        for (const auto& r : snapshot) {
            if (_closing.load()) break;
            if (!r->acceptor || r->sniff_length > connection->have) continue;
            const com_ref<IP2pConnectionAcceptor> acceptor = r->acceptor;  // held for its calls
            if (acceptor->Claim(bytes, r->sniff_length) != S_OK) continue;
            if (!r->acceptor || _closing.load()) continue;
            IAsynTcpSocket* socket = nullptr;
            if (FAILED(_io.wrap_tcp_socket(std::move(connection->socket), connection->bytes, &socket))) break;
            const com_ref<IP2pConnection> handed =
                com_ref<IP2pConnection>::adopt(new CP2pConnection(socket, std::move(connection->place)));
            acceptor->Accept(handed.get());
            report(*connection, incoming_event::kind::accepted);
            return;
        }
        asio::error_code ignored;
        connection->socket.close(ignored);
        connection->place.reset();
        report(*connection, incoming_event::kind::declined);
    }

    void report(const waiting_connection& connection, incoming_event::kind what) {
        if (host_log::verbose()) {
            static constexpr const char* texts[] = {"waiting for its first bytes",
                                                    "accepted",
                                                    "closed: not claimed",
                                                    "closed: silent too long",
                                                    "closed by the peer before its first bytes",
                                                    "refused"};
            host_log::write("transfer layer: connection from " + connection.remote + " " +
                            texts[static_cast<int>(what)] + " (" + std::to_string(connection.have) + " of " +
                            std::to_string(connection.needed) + " bytes)");
        }
        if (_observer) _observer(incoming_event{what, connection.remote_port, connection.have, connection.needed});
    }

    // Used only inside handlers, which run only while the service exists.
    host_io_service& _io;
    // Kept alive by the layer's reference to the service.
    asio::io_context& _context;
    IAsynIoService* _service;
    const std::uint32_t _sniff_timeout_ms;
    const std::function<void(const incoming_event&)> _observer;
    const std::shared_ptr<connection_counts> _counts;
    com_ref<IAsynTimerEvents> _timer_sink;
    tcp::acceptor _acceptor;
    std::vector<std::shared_ptr<registration>> _acceptors;
    std::map<std::uint32_t, connection_ptr> _waiting;
    std::uint32_t _next_id = accept_retry_timer;
    std::atomic<bool> _closing{false};
    bool _closed = false;
};

HRESULT CSniffTimerEvents::OnTimer(std::uint32_t timer_id) {
    if (const auto listener = _listener.lock()) listener->on_timer(timer_id);
    return S_OK;
}

class CP2pTransferLayer final : public host_com_object<IP2pTransferLayer_reserved_stubs> {
public:
    CP2pTransferLayer(host_io_service& io, const transfer_layer_config& config, std::string& listen_error)
        : _config(config), _service(io.service()) {
        _listener = std::make_shared<incoming_listener>(io, io.service(), config);
        _listener->make_timer_sink();
        _local_ipv4 = config.local_ipv4 != 0 ? config.local_ipv4 : io.local_address();
        _listen_port = config.listen_port;
        _listening = _listener->listen(_local_ipv4, config.listen_port, _listen_port, listen_error);
        if (_listening) {
            host_log::write("transfer layer: listening for peers on " + dotted(_local_ipv4) + ":" +
                            std::to_string(_listen_port));
            _listener->start();
        }
    }

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IP2pTransferLayer) {
            AddRef();
            *out = static_cast<IP2pTransferLayer*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    // Reachable exactly while listening.
    HRESULT IsFirewalled() override { return _listening ? S_FALSE : S_OK; }
    HRESULT GetLocalIp(std::uint32_t* ipv4) override { return answer(ipv4, _local_ipv4); }
    HRESULT GetPublicIp(std::uint32_t* ipv4) override { return answer(ipv4, _config.public_ipv4); }
    HRESULT GetListenPort(std::uint16_t* port) override { return answer(port, _listen_port); }
    HRESULT GetNetworkType(std::uint32_t* type) override { return answer(type, _config.network_type); }
    HRESULT GetLocalPeerId(IStringSetter* peer_id) override {
        if (peer_id == nullptr) return E_POINTER;
        peer_id->assign(static_cast<std::uint32_t>(_config.peer_id.size()), _config.peer_id.data());
        return S_OK;
    }
    HRESULT GetMappedAddress(std::uint32_t* ipv4, std::uint16_t* port) override {
        if (ipv4 != nullptr) *ipv4 = 0;
        if (port != nullptr) *port = 0;
        return E_FAIL;
    }
    HRESULT GetNetworkState(std::uint32_t* state) override { return answer(state, std::uint32_t{0}); }

    HRESULT RegisterAcceptor(IP2pConnectionAcceptor* acceptor) override {
        if (acceptor == nullptr) return E_INVALIDARG;
        if (!_listener->on_loop_thread()) return wrong_thread;
        const HRESULT registered = _listener->register_acceptor(acceptor);
        host_log::write("transfer layer: RegisterAcceptor -> " + std::to_string(registered));
        return registered;
    }
    HRESULT UnregisterAcceptor(IP2pConnectionAcceptor* acceptor) override {
        if (acceptor == nullptr) return E_INVALIDARG;
        if (!_listener->on_loop_thread()) return wrong_thread;
        return _listener->unregister_acceptor(acceptor);
    }
    // The stand-in has no peer-id routing: the target names the peer only
    // for the log, and the connection goes to the address given to its
    // Connect.
    HRESULT Connect(std::uint32_t target_length, const char* target, std::uint8_t capability,
                    IP2pConnection** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (target_length != 0 && target == nullptr) return E_INVALIDARG;
        if (!_listener->on_loop_thread()) return wrong_thread;
        IAsynTcpSocket* socket = nullptr;
        const HRESULT made = _service->CreateTcpSocket(&socket);
        if (FAILED(made)) return made;
        *out = new CP2pConnection(socket);
        if (host_log::verbose()) {
            char bits[8];
            std::snprintf(bits, sizeof bits, "0x%02X", capability);
            host_log::write("transfer layer: outgoing connection (capability " + std::string(bits) + ", peer id '" +
                            std::string(target, std::min<std::uint32_t>(target_length, 64)) + "')");
        }
        return S_OK;
    }

private:
    ~CP2pTransferLayer() {
        // Handlers that run from now on do nothing; the listener closes on
        // the loop thread, or here when no loop runs.
        _listener->begin_close();
        if (_listener->on_loop_thread() || _listener->loop_stopped()) {
            _listener->close();
        } else {
            asio::post(_listener->context(), [listener = _listener] { listener->close(); });
        }
    }

    template <typename Value>
    static HRESULT answer(Value* out, Value value) {
        if (out == nullptr) return E_POINTER;
        *out = value;
        return S_OK;
    }

    const transfer_layer_config _config;
    // Declared before the listener: it keeps the loop's io_context alive
    // while the listener's sockets exist.
    com_ref<IAsynIoService> _service;
    std::shared_ptr<incoming_listener> _listener;
    std::uint32_t _local_ipv4 = 0;
    std::uint16_t _listen_port = 0;
    bool _listening = false;
};

}  // namespace

transfer_layer_config read_transfer_layer_config(std::uint32_t ipv4, const value_store& settings, value_store& stats) {
    transfer_layer_config config;
    config.local_ipv4 = ipv4;
    config.public_ipv4 = ipv4;
    config.listen_port = default_listen_port;
    std::int64_t port = 0;
    const host_setting_key& port_key = host_key_of(host_setting_id::listen_port);
    if (SUCCEEDED(settings.get_int(port_key.section, port_key.key, port)) && port >= port_key.minimum &&
        port <= port_key.maximum)
        config.listen_port = static_cast<std::uint16_t>(port);
    const auto read_limit = [&](host_setting_id id, std::uint32_t& limit) {
        const host_setting_key& key = host_key_of(id);
        std::int64_t value = 0;
        if (SUCCEEDED(settings.get_int(key.section, key.key, value)) && value >= key.minimum && value <= key.maximum)
            limit = static_cast<std::uint32_t>(value);
    };
    read_limit(host_setting_id::max_connections, config.max_connections);
    read_limit(host_setting_id::max_connections_per_address, config.max_connections_per_address);
    const host_setting_key& id_key = host_key_of(host_setting_id::peer_id);
    if (FAILED(stats.get_string(id_key.section, id_key.key, config.peer_id)) || !is_peer_id(config.peer_id)) {
        config.peer_id = make_peer_id();
        stats.set_string(id_key.section, id_key.key, config.peer_id);
    }
    return config;
}

HRESULT create_p2p_transfer_layer(host_io_service& io, const transfer_layer_config& config, IP2pTransferLayer** out,
                                  std::string& listen_error) {
    if (out == nullptr) return E_POINTER;
    listen_error.clear();
    *out = new CP2pTransferLayer(io, config, listen_error);
    return S_OK;
}
