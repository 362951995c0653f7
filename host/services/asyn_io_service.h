// host_io_service: the stand-in host's asynchronous I/O service. One
// asio::io_context run by one thread (the loop thread, which is the kernel
// thread) carries every timer, message, socket completion, name resolution
// and file creation that the kernel asks for through IAsynIoService.
//
// The host owns a host_io_service; the kernel sees only its COM face
// (service()), a reference-counted CAsynIoService that may outlive the owner:
// once the owner is destroyed the face answers GetState 1 and refuses every
// request.
//
// Threads:
// - run() runs the loop on the calling thread until stop(); that thread is
//   the loop thread while it runs. poll() and advance_ms() called while no
//   run() is active make the calling thread the loop thread for the call.
// - post(), stop(), call() and advance_ms() may be called from any thread.
//
// Time: timers run on the drivable clock (platform/win32/clock.h). In real
// and scaled mode the loop wakes at the next due time (a period lasts
// period / kp_clock::scale() real milliseconds); in manual mode the loop
// never wakes for a timer by itself and only advance_ms() delivers them.
//
// Network: unless the policy allows the network, connects, datagram sends,
// name resolutions and listener binds stay within 127.0.0.0/8 (and the
// wildcard address for binds); anything else is refused with a Winsock error
// (10051, network unreachable; 11001 for a name) without touching the
// network.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/host_api/asyn_io_service.h"

enum class network_policy {
    loopback_only,  // the default: only 127.0.0.0/8
    allow_network,  // kp_host --network
};

namespace kp_host_io {
class service_core;
}

class host_io_service {
public:
    explicit host_io_service(network_policy policy = network_policy::loopback_only);
    // Stops the loop (it must not be running on another thread any more),
    // hands every queued message to its sink's OnCancel, fails every waiting
    // SendMessage with E_ABORT, drops every timer and pending completion and
    // releases every sink; then detaches the COM face.
    ~host_io_service();

    host_io_service(const host_io_service&) = delete;
    host_io_service& operator=(const host_io_service&) = delete;

    // The COM face, not referenced: AddRef it to keep it.
    IAsynIoService* service();

    // Runs the loop on the calling thread until stop(). May be called again
    // after it returns. Work queued before run() runs once it starts. When
    // another thread is inside poll() or advance_ms(), run() waits for it.
    void run();
    // Makes run() return after the handler in progress; any thread. What is
    // still queued stays queued for the next run() (or is cancelled by the
    // destructor).
    void stop();
    // Runs every handler that is ready, without waiting, on the calling
    // thread; returns the number run. Not while run() is active on another
    // thread.
    std::size_t poll();

    // Runs `work` on the loop thread later (never inside this call).
    void post(std::function<void()> work);
    // Runs `work` on the loop thread and returns when it has run: inline on
    // the loop thread, else posted and waited for (the loop must be running
    // or be run by someone else meanwhile).
    void call(const std::function<void()>& work);
    // True on the thread that runs the loop (inside run(), poll() or
    // advance_ms()).
    bool on_loop_thread() const;

    // Manual time: moves the drivable clock forward by `ms` and delivers, in
    // due order, every timer that falls due on the way, each with the clock
    // reading its due time; then leaves the clock at the end. Timers that a
    // delivery sets are delivered too when they fall due within the step.
    // Runs on the loop thread (posted and waited for from another thread
    // while run() is active elsewhere; inline otherwise). Switches the clock
    // to manual mode when it is not.
    void advance_ms(std::uint64_t ms);

    network_policy policy() const;
    // True when the policy lets the host reach `ipv4` (network byte order).
    bool allows(std::uint32_t ipv4) const;

    // The host's local address (network byte order): UDP sockets and
    // listeners asked for "the host's local address" bind to it, and
    // outgoing TCP connections to loopback leave from it, so that several
    // instances on 127.0.0.2, 127.0.0.3, ... tell each other apart. The
    // default is 127.0.0.1 when only loopback is allowed, else 0 (every
    // address). Set it before the kernel starts.
    void set_local_address(std::uint32_t ipv4);
    std::uint32_t local_address() const;

    // The loop's io_context, for other host services that run their own
    // sockets on the kernel thread.
    asio::io_context& context();

    // Wraps a connected asio socket of the loop's io_context (an incoming
    // peer connection of the transfer layer) as a new IAsynTcpSocket. The
    // first receives deliver `replay` before anything read from the socket.
    HRESULT wrap_tcp_socket(asio::ip::tcp::socket socket, std::string replay, IAsynTcpSocket** out);

    // Pieces of memory lent (LendPiece) and not yet taken back; the most
    // that were lent at once.
    std::size_t lent_pieces() const;
    std::size_t peak_lent_pieces() const;
    // Messages posted or sent from another thread and not yet delivered or
    // cancelled; and a wait until there are at least `count` of them (a
    // test's way to know that a blocked SendMessage has queued its message).
    std::size_t queued_messages() const;
    void wait_until_queued(std::size_t count) const;

private:
    std::shared_ptr<kp_host_io::service_core> _core;
    IAsynIoService* _service;  // the COM face; one reference held
};
