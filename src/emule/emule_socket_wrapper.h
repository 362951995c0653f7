// emule_socket_wrapper: one TCP connection of the host's transfer layer as a
// stream of whole eD2k/eMule packets, for one emule_socket_handler.
//
// Receiving. The wrapper reads the handler's fixed-size header, lets the
// handler check it (and so the body length) before it reserves room for the
// body, then reads the body and hands both to the handler. Receives that
// bring fewer bytes than asked for are put together until the header or the
// body is whole; no receive asks for more than the current header, body or
// handshake step still needs, so a receive never takes bytes of what follows.
//
// Obfuscation. On an accepted connection the first header's bytes decide:
// when they are no valid header the connection is obfuscated and they are the
// start of the peer's handshake, which the encryptor reads; afterwards every
// received byte is decrypted and every sent byte encrypted, in place. An
// outgoing connection sends its own handshake when the obfuscation flag is
// set and the encryptor has keys (the handler's prepare_encryption).
//
// Sending. With the setting upload_limit off (or when the host has no upload
// scheduler), each packet is sent at once. With it on, packets wait in the
// send queue and go to the host's upload scheduler one at a time; control
// packets overtake file data that has not been handed over yet. When the
// last queued packet has been sent, the handler hears on_send_queue_empty.
//
// Bounds. Until the handler marks the peer known (mark_peer_known, after its
// hello), a header whose size exceeds max_unknown_peer_packet_size is
// refused (90012). A body's buffer grows with the bytes that arrive, never
// ahead of them by more than it already holds, and shrinks back after a body
// larger than the growth step (emule_limits.h); one up to the step is kept
// for the next units, so a stream of blocks allocates nothing per packet.
// It goes with the connection. A connection whose peer is not known
// within the hello time-out, or that moves no bytes for the idle time-out
// once it is, reports 90013 (emule/emule_limits.h gives both; the timer runs
// on the host's drivable clock).
//
// Errors. A refused header (90012), a refused handshake (90011), bytes that
// do not decrypt (90010) and failed receives (the system's code) go to the
// handler's on_error; a receive of 0 bytes (the peer closed) and a failed
// connect close the connection. Everything runs on the kernel thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "emule/emule_limits.h"
#include "platform/host_api/asyn_io_device.h"
#include "platform/host_api/p2p_transfer_layer.h"
#include "platform/host_api/speed_limiter.h"
#include "runtime/asyn_io_handler.h"
#include "runtime/timeout_handler.h"

class asyn_tcp_device_imp;
class emule_encryptor;
class emule_package;
class emule_socket_handler;
class p2p_connection_imp;

// The capability word of an outgoing connection: eight flags, flags 1 to 7
// in bits 0 to 6 of the first byte and flag 8 in bit 0 of the second byte.
// The transfer layer gets its first byte.
struct peer_capability {
    bool flags[8] = {};

    std::uint32_t value() const;
    // The flags of a peer connection: (peer id known, 1, same LAN, 1, 0, 1,
    // 0, 0).
    static peer_capability for_peer(bool peer_id_known, bool same_lan);
};

class emule_socket_wrapper : public asyn_io_handler {
public:
    // The tag of the obfuscation handshake and its reply in the send queue.
    static constexpr std::uint32_t handshake_tag = 123;
    // The smallest receive buffer, and its size after a large body.
    static constexpr std::uint32_t min_receive_buffer = 256;

    explicit emule_socket_wrapper(emule_socket_handler* handler);
    ~emule_socket_wrapper() override;

    emule_socket_wrapper(const emule_socket_wrapper&) = delete;
    emule_socket_wrapper& operator=(const emule_socket_wrapper&) = delete;

    // Takes an established connection (an accepted one, or one that NAT
    // traversal made), replacing the current one, and starts reading; its
    // first bytes decide whether it is obfuscated. Null closes.
    void attach(IP2pConnection* connection);
    // Connects through the transfer layer to `address` (dotted IPv4) and
    // `port`. Without a connection yet, asks the transfer layer for one to
    // the peer named by `peer_id`, with the capability flags. True when the
    // connect was issued; the handler hears on_connected or on_closed.
    bool connect(std::string_view address, std::uint16_t port, std::string_view peer_id, bool peer_id_known,
                 bool same_lan);
    // The same with no peer id (the server link).
    bool connect(std::string_view address, std::uint16_t port);

    // Sends a packet: with `fix_size` its size field is written first. A
    // packet is dropped while there is no connection or the wrapper is not
    // ready, and when it is empty. `tag` labels the packet for the upload
    // scheduler (file data: the low 32 bits of the block start).
    void send(emule_package& packet, std::uint32_t tag, bool file_data, bool fix_size = true);
    // Closes the connection and tells the handler (on_closed); nothing when
    // there is none.
    void close();

    // Takes ownership of `encryptor` (null: none), releasing the previous
    // one.
    void set_encryptor(emule_encryptor* encryptor);
    emule_encryptor* get_encryptor() const { return _encryptor_ptr; }
    void set_obfuscation(bool on) { _obfuscated = on; }
    bool is_obfuscated() const { return _obfuscated; }

    // Passes `timeout_ms` x 1000 to the connection's send time-out.
    void set_timeout(std::uint32_t timeout_ms);
    // The connection's upload rate in bytes per second, passed to the
    // upload scheduler with every send; -1 until set.
    void set_upload_rate(std::int32_t rate) { _upload_rate = rate; }
    // The byte passed to the upload scheduler with every send.
    void set_crypt_capability(std::uint8_t value) { _crypt_capability = value; }
    // The limiter that paces the devices this wrapper builds from now on;
    // null: the host's default.
    void set_speed_limiter(ISpeedLimiter* limiter);

    // More than one packet waits in the send queue.
    bool has_send_backlog() const { return _queue.size() > 1; }
    std::size_t queued_sends() const { return _queue.size(); }
    bool is_ready() const { return _ready; }
    // A connection (or at least a device) exists.
    bool is_connected() const { return _device_ptr != nullptr; }
    bool get_remote_address(socket_address& address) const;

    std::uint32_t get_connect_tick() const { return _connect_tick; }
    std::uint32_t get_activity_tick() const { return _activity_tick; }
    std::uint32_t get_connect_attempts() const { return _connect_attempts; }

    // The peer has said who it is (its hello or hello answer was read):
    // packets up to one part are taken, and the hello time-out gives way to
    // the idle time-out.
    void mark_peer_known();
    // The idle time-out once the peer is known (idle_timeout_ms unless set;
    // 0: none). The server link sets 0: a server may stay silent for long
    // while the login holds.
    void set_idle_timeout(std::uint32_t ms) { _idle_timeout_ms = ms; }
    bool is_peer_known() const { return _peer_known; }

    void on_complete(asyn_io_operation* operation) override;

private:
    // The one timer of a wrapper: the hello deadline, then the idle check.
    class watchdog : public timeout_handler {
    public:
        explicit watchdog(emule_socket_wrapper& owner) : _owner(owner) {}
        void on_timer(std::uint32_t timer_id) override;

    private:
        emule_socket_wrapper& _owner;
    };
    static constexpr std::uint32_t watchdog_timer = 1;

    // What the bytes of the next receive are.
    enum class receive_mode {
        // The first header of an accepted connection: plain or a handshake.
        sniff,
        // The obfuscation handshake: bytes go to the encryptor as they come.
        handshake,
        // Headers and bodies (decrypted when obfuscated).
        stream,
    };

    struct send_entry {
        std::uint32_t tag;
        asyn_io_operation* operation;
        std::uint32_t length;
        bool file_data;
        bool handed_over;
    };

    // Replaces device and connection by ones over `connection`.
    bool install(IP2pConnection* connection);
    void detach();

    // The next unit is `count` bytes, none of them received yet.
    void expect(std::uint32_t count);
    // Makes the receive operation and gives its buffer room for the unit's
    // next bytes: the whole unit up to receive_growth_step at its start,
    // twice the buffer when it is full. Answers how many bytes fit (at most
    // what the unit still needs); 0 when no room can be made.
    std::uint32_t prepare_buffer();
    // Issues the receive for the rest of the current unit.
    void read_more();
    void on_received(std::uint32_t count);
    void on_handshake_bytes(std::uint8_t* bytes, std::uint32_t count);
    // Handles a whole header or body; false when reading stops.
    bool complete_unit();
    // Frames bytes that are already received and decrypted but lie outside
    // the receive window; false when reading stops.
    bool frame_copied(const std::uint8_t* bytes, std::size_t count);

    void arm_hello_deadline();
    void on_watchdog();

    void start_handshake();
    void send_handshake_reply();
    // Sends bytes that are already encrypted.
    void send_bytes(const std::uint8_t* bytes, std::size_t length, std::uint32_t tag, bool file_data);
    bool use_scheduler() const;
    // Sends the operation's `length` bytes at once, or queues them for the
    // upload scheduler.
    void dispatch(asyn_io_operation* operation, std::uint32_t length, std::uint32_t tag, bool file_data);
    void pump();
    void on_send_done(asyn_io_operation* operation, bool ok);

    emule_socket_handler* _handler;
    ISpeedLimiter* _limiter_ptr = nullptr;
    asyn_tcp_device_imp* _device_ptr = nullptr;
    p2p_connection_imp* _connection_ptr = nullptr;
    emule_encryptor* _encryptor_ptr = nullptr;
    bool _obfuscated = false;
    bool _first_data = true;
    bool _sniff = true;
    bool _expecting_header = true;
    bool _ready = false;
    std::uint8_t _crypt_capability = 0;

    asyn_io_operation* _receive_ptr = nullptr;
    bool _receive_pending = false;
    receive_mode _mode = receive_mode::stream;
    std::vector<std::uint8_t> _header;
    // The size of the current unit (header, body or handshake step) and the
    // bytes of it already in the receive buffer.
    std::uint32_t _expected = 0;
    std::uint32_t _filled = 0;

    std::int32_t _upload_rate = -1;
    std::uint32_t _connect_tick = 0;
    std::uint32_t _activity_tick = 0;
    std::uint32_t _connect_attempts = 0;
    std::deque<send_entry> _queue;
    // A send went to the upload scheduler since the connection was made.
    bool _scheduler_used = false;
    std::uint32_t _idle_timeout_ms = idle_timeout_ms;
    bool _peer_known = false;
    watchdog _watchdog;
};
