// CAsynTcpSocket: the stand-in host's IAsynTcpSocket over an asio TCP
// socket of the service's loop. Used on the loop thread only.
//
// Connect takes a dotted address or a host name (resolved as
// dns_resolver_imp.h says; a name that needs DNS is looked up on the
// resolver thread) and refuses, with error 10051, every address the policy
// does not allow, names included, before anything leaves the host. A failed
// connect leaves the socket closed, so Connect may be called again.
//
// The asio socket lives in a state shared with the handlers in flight, so
// releasing the COM object with requests pending is safe: it closes the
// socket and those requests end unseen (their completions go to operations
// that the kernel closes before releasing them).
//
// A connected socket (made by Connect, or wrapped) sends with TCP_NODELAY:
// each send is one whole packet, which goes out at once. Sends are written
// one after the other, never two at a time (a write the network takes only
// in part would otherwise interleave with the next one's bytes): the sends
// that wait while a write is under way go out together in the next one (up
// to max_gathered_sends of them and max_gathered_bytes), and each completes,
// in order, once all its bytes are written.
//
// Receives go through a read-ahead buffer, as an OS socket layer buffers:
// the kernel asks for one small unit at a time (a packet header, then its
// body), so a receive into a small window reads whatever the network has,
// up to read_ahead_size bytes, with one system call, and the next receives
// take their bytes from the buffer. Bytes stay in the buffer until a
// receive takes them: a receive that is cancelled (its operation closed)
// takes none, and its bytes go to the next one. A window of at least
// direct_read_size bytes is read straight into, after the buffered bytes.
// Receives wait their turn in the order they were started. The peer's
// orderly close (a receive that ends with error 0 and 0 bytes) and a
// failure come after every buffered byte.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/services/asyn_io_service_core.h"
#include "host/services/host_com_object.h"
#include "platform/host_api/asyn_io_device.h"

namespace kp_host_io {

class CAsynIoOperation;

// Private id through which the service recognises its own TCP sockets.
inline constexpr IID IID_host_tcp_socket = "{3F6A2C84-9D1E-4B57-8A03-6E2D5B7C1F90}"_guid;

class CAsynTcpSocket final : public host_com_object<IAsynTcpSocket>, private shutdown_target {
public:
    static HRESULT create(std::shared_ptr<service_core> core, IAsynTcpSocket** out);
    // A connected socket of the service's io_context; the first receives
    // deliver `replay` first.
    static HRESULT wrap(std::shared_ptr<service_core> core, asio::ip::tcp::socket socket, std::string replay,
                        IAsynTcpSocket** out);

    HRESULT QueryInterface(const IID& iid, void** out) override;

    HRESULT Receive(IAsynIoOperation* operation) override;
    HRESULT Send(IAsynIoOperation* operation) override;
    HRESULT ReceiveAll(IAsynIoOperation* operation) override;
    HRESULT SendAll(IAsynIoOperation* operation) override;
    HRESULT Close() override;

    HRESULT Connect(IAsynIoOperation* operation, std::uint32_t host_length, const char* host, std::uint16_t port,
                    std::uint32_t flags) override;
    HRESULT GetLocalAddress(socket_address* address) override;
    HRESULT GetRemoteAddress(socket_address* address) override;
    HRESULT SetOption1(std::uint32_t value) override;
    HRESULT SetOption2(std::uint32_t value) override;
    HRESULT ReceiveFrom(IAsynIoOperation* operation) override;
    HRESULT SendTo(IAsynIoOperation* operation) override;

    // The most a read into the buffer takes from the network at once.
    static constexpr std::size_t read_ahead_size = 256 * 1024;
    // The smallest window that is read straight into.
    static constexpr std::uint32_t direct_read_size = 64 * 1024;
    static_assert(direct_read_size <= read_ahead_size / 2);
    // The most waiting sends, and about the most bytes, one write takes.
    static constexpr std::size_t max_gathered_sends = 64;
    static constexpr std::size_t max_gathered_bytes = 1024 * 1024;

    // The reads from the network that the service's socket `socket` has
    // started so far (each one system call when bytes are waiting); 0 for
    // any other object. For tests and benchmarks.
    static std::uint64_t reads_started(IAsynTcpSocket* socket);

private:
    struct stream_state;

    CAsynTcpSocket(std::shared_ptr<service_core> core, asio::ip::tcp::socket socket, std::string replay);
    ~CAsynTcpSocket();

    void close_for_shutdown() override { Close(); }
    HRESULT start_receive(IAsynIoOperation* operation, bool whole_window);
    // Completes the waiting receives that the buffer (or the stream's end)
    // can answer, in order, and starts the one read that the first of the
    // others needs. Runs in a handler of the loop, or inside a Receive only
    // when nothing can be answered at once.
    static void serve(const std::shared_ptr<stream_state>& state);
    static void start_buffer_read(const std::shared_ptr<stream_state>& state, std::uint32_t wanted);
    static void start_direct_read(const std::shared_ptr<stream_state>& state, com_ref<CAsynIoOperation> op,
                                  bool whole_window, std::uint32_t filled);
    HRESULT start_send(IAsynIoOperation* operation);
    // Writes the waiting sends, when no write is under way.
    static void start_write(const std::shared_ptr<stream_state>& state);
    static void connect_to(const std::shared_ptr<service_core>& core, const std::shared_ptr<stream_state>& state,
                           CAsynIoOperation* operation, std::uint32_t error,
                           const std::vector<std::uint32_t>& addresses, std::uint16_t port);

    std::shared_ptr<service_core> _core;
    std::shared_ptr<stream_state> _state;
};

// Fills a socket address record from an asio endpoint.
void fill_socket_address(const asio::ip::address& address, std::uint16_t port, socket_address* out);

}  // namespace kp_host_io
