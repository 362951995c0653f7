#include "emule/emule_socket_wrapper.h"

#include <algorithm>
#include <cstring>

#include "emule/emule_encryptor.h"
#include "emule/emule_limits.h"
#include "emule/emule_link_error.h"
#include "emule/emule_package.h"
#include "emule/emule_socket_handler.h"
#include "platform/host_api/upload_manager.h"
#include "platform/win32/clock.h"
#include "plugin/p2p_transfer_layer.h"
#include "plugin/upload_manager.h"
#include "runtime/asyn_tcp_device_imp.h"
#include "runtime/p2p_connection_imp.h"
#include "runtime/setting_accessors.h"

namespace {

std::uint32_t now() { return kp_clock::tick_count(); }

// The hello time-out in force: the limit, or the setting when it is lower
// (but not below the floor).
std::uint32_t hello_deadline_ms() {
    const std::int32_t set = get_hello_timeout();
    // A setting of zero or less means that none is set. The setting can only shorten the time-out,
    // never lengthen it.
    if (set <= 0) return hello_timeout_ms;
    return std::clamp(static_cast<std::uint32_t>(set), min_hello_timeout_ms, hello_timeout_ms);
}

bool is_plain_protocol(std::uint8_t byte) {
    return byte == protocol_edonkey || byte == protocol_emule || byte == protocol_packed;
}

// The host operation's face for the upload scheduler, referenced; null when
// it has none.
IUploadOperation* upload_face(asyn_io_operation* operation) {
    void* face = nullptr;
    // The face comes with a reference of its own, which the caller must release.
    if (FAILED(operation->host_operation()->QueryInterface(IID_IUploadOperation, &face))) return nullptr;
    return static_cast<IUploadOperation*>(face);
}

}  // namespace

std::uint32_t peer_capability::value() const {
    std::uint32_t word = 0;
    // Flags 0 to 6 go to the bits of the same number, but flag 7 goes to bit 8, so bit 7 stays
    // clear. for_peer(true, false) sets flags 0, 1, 3 and 5: 1 + 2 + 8 + 32 = 0x2B.
    for (int flag = 0; flag < 7; ++flag) {
        if (flags[flag]) word |= 1u << flag;
    }
    if (flags[7]) word |= 1u << 8;
    return word;
}

peer_capability peer_capability::for_peer(bool peer_id_known, bool same_lan) {
    // Flag 7 is not set here, so the value of such a capability fits the 8 bits to which connect
    // narrows it.
    peer_capability capability;
    capability.flags[0] = peer_id_known;
    capability.flags[1] = true;
    capability.flags[2] = same_lan;
    capability.flags[3] = true;
    capability.flags[5] = true;
    return capability;
}

void emule_socket_wrapper::watchdog::on_timer(std::uint32_t) { _owner.on_watchdog(); }

emule_socket_wrapper::emule_socket_wrapper(emule_socket_handler* handler)
    : _handler(handler), _header(handler->header_size()), _watchdog(*this) {}

emule_socket_wrapper::~emule_socket_wrapper() {
    // detach rather than close, so the handler is not called from the destructor. It still resets
    // the encryptor, which is why the encryptor is released only afterwards.
    detach();
    set_encryptor(nullptr);
    if (_limiter_ptr != nullptr) _limiter_ptr->Release();
}

bool emule_socket_wrapper::install(IP2pConnection* connection) {
    // An earlier connection is dropped without on_closed; the handler hears nothing of the
    // replacement.
    if (_device_ptr != nullptr || _connection_ptr != nullptr) detach();
    _connection_ptr = new p2p_connection_imp(connection);
    IAsynTcpSocket* socket = _connection_ptr->query_socket_interface();
    if (socket == nullptr) {
        delete _connection_ptr;
        _connection_ptr = nullptr;
        return false;
    }
    // The device paces its bytes by the speed limiter; without a throttled
    // socket it runs over the connection's own.
    IAsynTcpSocket* paced = nullptr;
    IAsynIoService* service = io_service();
    // Without a throttled socket, the extra AddRef gives `paced` a reference separate from
    // `socket`, so that the two Releases below balance in both cases.
    if (service == nullptr || FAILED(service->CreateThrottledTcpSocket(socket, _limiter_ptr, &paced)) ||
        paced == nullptr) {
        paced = socket;
        paced->AddRef();
    }
    _device_ptr = new asyn_tcp_device_imp(paced);
    paced->Release();
    socket->Release();
    return true;
}

void emule_socket_wrapper::attach(IP2pConnection* connection) {
    if (connection == nullptr) {
        close();
        return;
    }
    if (!install(connection)) return;
    // Nothing is known yet of the form of an attached stream: it starts by sniffing one header's
    // worth of bytes, and send drops packets until _ready is set.
    _first_data = true;
    _sniff = true;
    _ready = false;
    _mode = receive_mode::sniff;
    _expecting_header = true;
    expect(static_cast<std::uint32_t>(_header.size()));
    _connect_tick = _activity_tick = now();
    // Armed before the first receive: if that fails, read_more closes and kills the timer. In the
    // reverse order the timer would be set on a closed wrapper.
    arm_hello_deadline();
    read_more();
}

bool emule_socket_wrapper::connect(std::string_view address, std::uint16_t port, std::string_view peer_id,
                                   bool peer_id_known, bool same_lan) {
    // A device already in place is used as it is. The peer id and the two flags matter only when a
    // new connection has to be made.
    if (_device_ptr == nullptr) {
        _crypt_capability = same_lan ? 1 : 0;
        const auto capability = static_cast<std::uint8_t>(peer_capability::for_peer(peer_id_known, same_lan).value());
        IP2pConnection* connection = p2p_transfer_layer::connect(peer_id, capability);
        if (connection == nullptr) return false;
        const bool installed = install(connection);
        connection->Release();
        if (!installed) return false;
    }
    asyn_io_operation* operation = create_operation(0);
    // A failure here ends in detach, not close: the caller learns of it from the result alone,
    // without an on_closed call. Success only means that the attempt has begun; its outcome comes
    // through on_complete.
    if (operation == nullptr || !_device_ptr->connect(address, port, operation, 0)) {
        if (operation != nullptr) release_operation(operation);
        detach();
        return false;
    }
    ++_connect_attempts;
    _activity_tick = now();
    _sniff = false;
    _ready = false;
    // The deadline runs from the attempt, so it covers the connecting as well as the wait for the
    // hello.
    arm_hello_deadline();
    return true;
}

bool emule_socket_wrapper::connect(std::string_view address, std::uint16_t port) {
    return connect(address, port, {}, false, false);
}

void emule_socket_wrapper::close() {
    // detach clears both pointers, so a second close returns here and on_closed is raised once per
    // connection. That call comes last, when the teardown is complete and nothing here is touched
    // after it.
    if (_device_ptr == nullptr && _connection_ptr == nullptr) return;
    _ready = false;
    detach();
    _handler->on_closed();
}

void emule_socket_wrapper::detach() {
    // Tears everything down without telling the handler, and may run when nothing is attached. The
    // encryptor is reset but kept for the next connection.
    _watchdog.kill_timer(watchdog_timer);
    _peer_known = false;
    if (_device_ptr != nullptr) _device_ptr->close();
    if (_encryptor_ptr != nullptr) _encryptor_ptr->reset();
    _first_data = true;

    // Sends handed to the upload scheduler are taken back; closing their
    // operations below cancels any that are already in flight.
    IAsynTcpSocket* socket = _device_ptr != nullptr ? _device_ptr->socket() : nullptr;
    IUploadManager* manager = upload_manager::service();
    if (manager != nullptr && socket != nullptr && _scheduler_used) {
        for (const send_entry& entry : _queue) {
            if (!entry.handed_over) continue;
            if (IUploadOperation* upload = upload_face(entry.operation)) {
                manager->Withdraw(socket, upload);
                upload->Release();
            }
        }
        manager->ForgetSocket(socket);
    }
    _scheduler_used = false;
    _queue.clear();

    release_all_operations();
    // release_all_operations has released the receive operation too; the pointer is cleared so
    // that prepare_buffer makes a new one for the next connection.
    _receive_ptr = nullptr;
    _receive_pending = false;
    delete _device_ptr;
    _device_ptr = nullptr;
    delete _connection_ptr;
    _connection_ptr = nullptr;

    _mode = receive_mode::stream;
    _expecting_header = true;
    // With nothing expected, read_more returns at once until attach or start_handshake sets a
    // header to wait for.
    _expected = 0;
    _filled = 0;
}

// Time-outs.

void emule_socket_wrapper::arm_hello_deadline() {
    _peer_known = false;
    _watchdog.set_timer(watchdog_timer, hello_deadline_ms(), false);
}

void emule_socket_wrapper::mark_peer_known() {
    // The one timer changes here from hello deadline to idle time-out. Later calls return early,
    // so they neither restart the timer nor extend it.
    if (_peer_known || _device_ptr == nullptr) return;
    _peer_known = true;
    if (_idle_timeout_ms != 0)
        _watchdog.set_timer(watchdog_timer, _idle_timeout_ms, false);
    else
        _watchdog.kill_timer(watchdog_timer);
}

void emule_socket_wrapper::on_watchdog() {
    if (_device_ptr == nullptr) return;
    if (!_peer_known) {
        _handler->on_error(link_error_timeout, link_text_hello_timeout);
        return;
    }
    const std::uint32_t idle = now() - _activity_tick;
    // The time-out may have been turned off since the timer was set; then it is simply not set
    // again.
    if (_idle_timeout_ms == 0) return;
    if (idle >= _idle_timeout_ms) {
        _handler->on_error(link_error_timeout, link_text_idle_timeout);
        return;
    }
    // Traffic only stores a tick and leaves the timer alone; the rest of the time is worked out
    // here. With a time-out of 60000 ms and the last activity 45000 ms ago, the next check comes
    // in 15000 ms.
    _watchdog.set_timer(watchdog_timer, _idle_timeout_ms - idle, false);
}

void emule_socket_wrapper::set_encryptor(emule_encryptor* encryptor) {
    // The wrapper owns the encryptor it is given and releases it when another or null takes its
    // place. Passing the current one again must not release it.
    if (_encryptor_ptr != nullptr && _encryptor_ptr != encryptor) _encryptor_ptr->release();
    _encryptor_ptr = encryptor;
}

void emule_socket_wrapper::set_timeout(std::uint32_t timeout_ms) {
    // The connection takes the value multiplied by 1000, so 30000 is passed as 30000000. Nothing
    // is remembered for a connection made later.
    if (_connection_ptr != nullptr) _connection_ptr->set_timeout(timeout_ms * 1000u);
}

void emule_socket_wrapper::set_speed_limiter(ISpeedLimiter* limiter) {
    // The new limiter is referenced before the old one is released, so passing the same one again
    // cannot destroy it. install hands the limiter to the throttled socket, so a change counts
    // from the next install on.
    if (limiter != nullptr) limiter->AddRef();
    if (_limiter_ptr != nullptr) _limiter_ptr->Release();
    _limiter_ptr = limiter;
}

bool emule_socket_wrapper::get_remote_address(socket_address& address) const {
    // Cleared first, so the caller gets a defined, all-zero address even when the result is false.
    std::memset(&address, 0, sizeof address);
    return _device_ptr != nullptr && _device_ptr->get_remote_address(address);
}

// Receiving.

void emule_socket_wrapper::expect(std::uint32_t count) {
    _expected = count;
    _filled = 0;
}

std::uint32_t emule_socket_wrapper::prepare_buffer() {
    // A unit up to the growth step gets its room at once; a larger one
    // starts at the step and doubles as its bytes arrive, so what a header
    // claims costs nothing until the bytes come.
    const std::uint32_t first = std::max(min_receive_buffer, std::min(_expected, receive_growth_step));
    if (_receive_ptr == nullptr) {
        _receive_ptr = create_operation(first);
        if (_receive_ptr == nullptr) return 0;
    }
    const std::uint32_t size = _receive_ptr->get_buffer_size();
    if (_filled == 0) {
        // At a unit's start: grown for a body, shrunk back after one larger
        // than the growth step. A buffer up to the step stays as it is, so
        // that a stream of blocks allocates nothing per packet.
        if (size < first || size > receive_growth_step) {
            if (!_receive_ptr->allocate_buffer(first)) return 0;
        }
    } else if (size <= _filled && size < _expected) {
        // The doubling is done in 64 bits so that it cannot wrap, and is capped at the unit's
        // size. For a body of five growth steps the buffer goes through 1, 2, 4 and 5 steps.
        const std::uint32_t grown =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(_expected, std::uint64_t{size} * 2));
        // The bytes received so far are set aside and copied back, so nothing depends on
        // allocate_buffer keeping the old contents.
        std::vector<std::uint8_t> kept(_receive_ptr->get_buffer(), _receive_ptr->get_buffer() + _filled);
        if (!_receive_ptr->allocate_buffer(grown)) return 0;
        std::memcpy(_receive_ptr->get_buffer(), kept.data(), kept.size());
    }
    const std::uint32_t room = _receive_ptr->get_buffer_size() - std::min(_filled, _receive_ptr->get_buffer_size());
    // Never more than the rest of the current unit: a receive for a header takes no body bytes,
    // and each unit begins at the start of the buffer.
    return std::min(room, _expected - _filled);
}

void emule_socket_wrapper::read_more() {
    // At most one receive is outstanding, and none is started once the unit is complete. This
    // makes it harmless to call again after a handler call, or on a closed wrapper.
    if (_device_ptr == nullptr || _receive_pending || _filled >= _expected) return;
    const std::uint32_t count = prepare_buffer();
    if (count == 0 || !_device_ptr->receive(_receive_ptr, count, _filled)) {
        close();
        return;
    }
    _receive_pending = true;
}

void emule_socket_wrapper::on_received(std::uint32_t count) {
    _activity_tick = now();
    std::uint8_t* buffer = _receive_ptr->get_buffer();
    switch (_mode) {
    case receive_mode::handshake:
        // Handshake steps are read from the buffer's start, one at a time.
        _first_data = false;
        // _filled stays 0 in this mode, so each receive lands at the buffer's start and the
        // encryptor gets just the bytes that are new.
        on_handshake_bytes(buffer, count);
        return;
    case receive_mode::sniff: {
        _filled += count;
        if (_filled < _expected) {
            read_more();
            return;
        }
        _first_data = false;
        // A handshake's marker is never a plain protocol byte: a stream that
        // starts with one is plain, and its first header is judged as such.
        std::uint32_t body_length = 0;
        _obfuscated = !_handler->parse_header(buffer, _filled, body_length) && !is_plain_protocol(buffer[0]);
        if (_obfuscated && _encryptor_ptr != nullptr) {
            _mode = receive_mode::handshake;
            const std::uint32_t sniffed = _filled;
            // The sniffed bytes are the beginning of the handshake, so they are handed on as such,
            // and the count starts again at 0 for the handshake's own receives.
            _filled = 0;
            on_handshake_bytes(buffer, sniffed);
            return;
        }
        // Plain: the sniffed bytes are the first header.
        _mode = receive_mode::stream;
        // The header is complete at this point and goes straight to complete_unit below, without
        // another receive.
        break;
    }
    case receive_mode::stream:
        _first_data = false;
        if (_obfuscated && _encryptor_ptr != nullptr) {
            std::uint8_t* out = nullptr;
            std::size_t out_length = 0;
            // Only the new bytes are decrypted; those before _filled are plain already, and a
            // second pass would spoil them. The result is later read from the buffer, so the
            // encryptor has to work in place, and `out_length` merely confirms the count.
            if (_encryptor_ptr->decrypt(buffer + _filled, count, out, out_length) != 0 || out_length != count) {
                _handler->on_error(link_error_decrypt, link_text_decrypt);
                return;
            }
        }
        _filled += count;
        if (_filled < _expected) {
            read_more();
            return;
        }
        break;
    }
    // On an attached connection this is what opens send. By now a whole header has come and it is
    // settled whether packets must go out encrypted.
    _ready = true;
    // False means that an error was reported or the connection is gone, so no further receive is
    // started.
    if (complete_unit()) read_more();
}

void emule_socket_wrapper::on_handshake_bytes(std::uint8_t* bytes, std::uint32_t count) {
    emule_package packet(bytes, count);
    if (_encryptor_ptr->feed_handshake(packet) != 0) {
        _handler->on_error(link_error_handshake, link_text_handshake);
        return;
    }
    if (!_encryptor_ptr->is_handshake_done()) {
        // The step may have come in part, or another may follow; either way the encryptor says how
        // many bytes to ask for next.
        expect(_encryptor_ptr->bytes_needed());
        read_more();
        return;
    }
    // The encryptor leaves what follows its handshake in the packet; those
    // bytes start the stream.
    const std::size_t used = packet.position();
    // Copied out because the calls below may close the connection, and framing writes into the
    // same receive buffer. If 40 bytes came and the handshake used 28, the last 12 are kept.
    std::vector<std::uint8_t> rest(bytes + used, bytes + count);

    // The reply goes out before the handler is told, so nothing it sends from on_handshake_done
    // can come ahead of it.
    if (_encryptor_ptr->replies_after_handshake()) send_handshake_reply();
    _handler->on_handshake_done();
    if (_device_ptr == nullptr) return;
    _mode = receive_mode::stream;
    _expecting_header = true;
    expect(static_cast<std::uint32_t>(_header.size()));
    if (!rest.empty()) {
        std::uint8_t* out = nullptr;
        std::size_t out_length = 0;
        // These bytes do not pass through on_received again, so they are decrypted here, once,
        // before they are framed.
        if (_encryptor_ptr->decrypt(rest.data(), rest.size(), out, out_length) != 0 || out_length != rest.size()) {
            _handler->on_error(link_error_decrypt, link_text_decrypt);
            return;
        }
        // Set before framing, because the handler may answer a packet from within on_packet and
        // send drops what comes while this is false.
        _ready = true;
        if (!frame_copied(rest.data(), rest.size())) return;
    }
    read_more();
}

bool emule_socket_wrapper::frame_copied(const std::uint8_t* bytes, std::size_t count) {
    std::size_t at = 0;
    while (at < count) {
        // Checked in each round, since a packet completed in the last one may have led the handler
        // to close. With a 6-byte header, 12 bytes left over give one whole header and the first 6
        // bytes of its body.
        const std::uint32_t room = _device_ptr != nullptr ? prepare_buffer() : 0;
        if (room == 0) return false;
        const std::size_t part = std::min<std::size_t>(count - at, room);
        std::memcpy(_receive_ptr->get_buffer() + _filled, bytes + at, part);
        at += part;
        _filled += static_cast<std::uint32_t>(part);
        if (_filled == _expected && !complete_unit()) return false;
    }
    return _device_ptr != nullptr;
}

bool emule_socket_wrapper::complete_unit() {
    const std::uint8_t* buffer = _receive_ptr->get_buffer();
    if (_expecting_header) {
        // An empty body is refused as well: a unit of 0 bytes would never complete, because
        // read_more starts no receive for it and the connection would stand still.
        std::uint32_t body_length = 0;
        // Until the peer has said who it is, no packet may be larger than
        // its hello.
        if (!_handler->parse_header(buffer, _expected, body_length) || body_length == 0 ||
            (!_peer_known && body_length > max_unknown_peer_packet_size)) {
            _handler->on_error(link_error_bad_header, link_text_bad_header);
            return false;
        }
        // The body is received from the start of the same buffer and overwrites the header, so the
        // header is kept separately for on_packet.
        std::memcpy(_header.data(), buffer, _header.size());
        _expecting_header = false;
        expect(body_length);
        return true;
    }
    // The state is set for the next header before the handler runs, and the body's length is saved
    // first because expect replaces it. expect touches only the counters, so `buffer` still holds
    // the body.
    const std::uint32_t length = _expected;
    _expecting_header = true;
    expect(static_cast<std::uint32_t>(_header.size()));
    _handler->on_packet(_header.data(), _header.size(), buffer, length);
    return _device_ptr != nullptr;
}

// Handshakes.

void emule_socket_wrapper::start_handshake() {
    if (_device_ptr == nullptr) return;
    // The plain form is set up first, so each early return below leaves the wrapper ready to read
    // an ordinary header.
    _expecting_header = true;
    _mode = receive_mode::stream;
    expect(static_cast<std::uint32_t>(_header.size()));
    if (!_obfuscated || _encryptor_ptr == nullptr) return;
    emule_package handshake;
    if (_encryptor_ptr->send_handshake(handshake) != 0 || handshake.size() == 0) {
        // No handshake to send: the connection goes on in plain form.
        _obfuscated = false;
        return;
    }
    // send_bytes instead of send: the handshake must not be encrypted again, and after a connect
    // _ready is still false at this point.
    send_bytes(handshake.data(), handshake.size(), handshake_tag, false);
    _mode = receive_mode::handshake;
    expect(_encryptor_ptr->bytes_needed());
}

void emule_socket_wrapper::send_handshake_reply() {
    emule_package reply;
    if (_encryptor_ptr->send_handshake_reply(reply) != 0 || reply.size() == 0) return;
    send_bytes(reply.data(), reply.size(), handshake_tag, false);
}

// Sending.

void emule_socket_wrapper::send(emule_package& packet, std::uint32_t tag, bool file_data, bool fix_size) {
    if (_device_ptr == nullptr || !_ready) return;
    _activity_tick = now();
    const std::uint8_t* bytes = packet.data();
    std::size_t length = packet.size();
    if (fix_size) {
        const std::span<std::uint8_t> fixed = packet.update_size();
        bytes = fixed.data();
        length = fixed.size();
    }
    if (bytes == nullptr || length == 0 || length > 0xFFFFFFFFu) return;

    asyn_io_operation* operation = create_operation(static_cast<std::uint32_t>(length));
    if (operation == nullptr) return;
    std::uint8_t* buffer = operation->get_buffer();
    // The operation gets its own copy, so encrypting does not alter the caller's packet, and the
    // caller may drop it as soon as send returns.
    std::memcpy(buffer, bytes, length);
    if (_obfuscated && _encryptor_ptr != nullptr) {
        std::uint8_t* out = nullptr;
        std::size_t out_length = 0;
        // As with decrypt, the encryptor has to work in place: what is sent is `buffer`, not
        // `out`. When it fails, the packet is dropped and its operation released.
        if (_encryptor_ptr->encrypt(buffer, length, out, out_length) != 0 || out_length != length) {
            release_operation(operation);
            return;
        }
    }
    dispatch(operation, static_cast<std::uint32_t>(length), tag, file_data);
}

void emule_socket_wrapper::send_bytes(const std::uint8_t* bytes, std::size_t length, std::uint32_t tag,
                                      bool file_data) {
    if (_device_ptr == nullptr || length == 0 || length > 0xFFFFFFFFu) return;
    asyn_io_operation* operation = create_operation(static_cast<std::uint32_t>(length));
    if (operation == nullptr) return;
    std::memcpy(operation->get_buffer(), bytes, length);
    dispatch(operation, static_cast<std::uint32_t>(length), tag, file_data);
}

bool emule_socket_wrapper::use_scheduler() const {
    // Once packets wait in the queue, later ones queue behind them whatever
    // the setting says now, so that none overtakes another.
    return !_queue.empty() || (upload_manager::service() != nullptr && is_upload_limit());
}

void emule_socket_wrapper::dispatch(asyn_io_operation* operation, std::uint32_t length, std::uint32_t tag,
                                    bool file_data) {
    if (!use_scheduler()) {
        // The operation belongs to this method from here on. A direct send gets no queue entry;
        // on_send_done releases it when it completes.
        if (!_device_ptr->send(operation, length, 0)) release_operation(operation);
        return;
    }
    const send_entry entry{tag, operation, length, file_data, false};
    if (file_data || _queue.empty()) {
        _queue.push_back(entry);
    } else {
        // Control packets overtake file data that is still waiting.
        const auto waiting = std::find_if(_queue.begin(), _queue.end(),
                                          [](const send_entry& e) { return e.file_data && !e.handed_over; });
        _queue.insert(waiting, entry);
    }
    pump();
}

void emule_socket_wrapper::pump() {
    if (_queue.empty()) {
        _handler->on_send_queue_empty();
        return;
    }
    send_entry& first = _queue.front();
    // Only the front entry is ever handed over. The next one waits until on_send_done has removed
    // it and calls pump again.
    if (first.handed_over || _device_ptr == nullptr) return;
    asyn_io_operation* operation = first.operation;
    IUploadManager* manager = upload_manager::service();
    IAsynTcpSocket* socket = _device_ptr->socket();
    if (manager != nullptr && socket != nullptr && operation->set_window(0, first.length)) {
        if (IUploadOperation* upload = upload_face(operation)) {
            std::uint8_t* buffer = operation->get_buffer();
            upload->Prepare(0, buffer);
            // Set by hand because the device's own send is not called on this path; on_complete
            // picks its send branch by this state.
            operation->set_state(operation_state_send);
            if (manager->QueueSend(0, upload, socket, first.tag, _crypt_capability, first.file_data ? 1 : 0, buffer, 0,
                                   _upload_rate, 1) == S_OK) {
                first.handed_over = true;
                _scheduler_used = true;
            }
            // Returns the reference upload_face gave, whether or not the scheduler took the send.
            upload->Release();
        }
    }
    // A send the scheduler does not take goes out directly, so that the
    // queue does not stall behind it.
    if (!first.handed_over && _device_ptr->send(operation, first.length, 0)) first.handed_over = true;
}

void emule_socket_wrapper::on_send_done(asyn_io_operation* operation, bool ok) {
    // Searched by operation, because direct sends and handshakes may complete without being in the
    // queue. For those only the release remains, and pump finds the queue empty and raises
    // on_send_queue_empty.
    const auto entry = std::find_if(_queue.begin(), _queue.end(),
                                    [operation](const send_entry& e) { return e.operation == operation; });
    if (entry != _queue.end()) _queue.erase(entry);
    release_operation(operation);
    if (ok) pump();
}

// Completions.

void emule_socket_wrapper::on_complete(asyn_io_operation* operation) {
    // The receive operation never goes to the upload scheduler.
    const bool receive = operation == _receive_ptr && operation->state() == operation_state_receive;
    // _scheduler_used keeps the manager informed of sends it took earlier, even when the upload
    // limit has been turned off and the queue has run empty since.
    IUploadManager* manager = !receive && (use_scheduler() || _scheduler_used) ? upload_manager::service() : nullptr;
    // A completion the manager claims as its own ends here: its result is not read and the
    // operation is not released.
    if (manager != nullptr && manager->IsOwnOperation(operation->host_operation()) == S_OK) return;
    std::uint32_t bytes = 0;
    std::uint32_t error = 0;
    const bool ok = operation->get_result(bytes, error);
    if (ok && manager != nullptr) manager->OnOperationComplete(operation->host_operation());

    switch (operation->state()) {
    case operation_state_connect:
        release_operation(operation);
        _connect_tick = now();
        if (!ok) {
            close();
            return;
        }
        _activity_tick = _connect_tick;
        // The order matters: start_handshake needs the encryptor that the handler readies here,
        // and _ready must be set before on_connected so that the handler can send from it. If it
        // closes instead, read_more finds no device and returns.
        _handler->prepare_encryption();
        start_handshake();
        _ready = true;
        _handler->on_connected();
        read_more();
        return;
    case operation_state_receive:
        // Cleared first, because read_more would otherwise refuse to start the next receive from
        // within on_received.
        _receive_pending = false;
        if (!ok) {
            _handler->on_error(error, link_text_receive);
            return;
        }
        // A successful receive of 0 bytes is the peer's orderly end of the stream, so this is a
        // close and not an error.
        if (bytes == 0) {
            close();
            return;
        }
        // The handler may close the connection while it reads a packet out
        // of the receive buffer; the buffer lives as long as the host
        // operation, which is held until the bytes are handled.
        {
            // The host pointer is fetched before the call because detach may release `operation`
            // itself during it.
            IAsynIoOperation* held = operation->host_operation();
            held->AddRef();
            on_received(bytes);
            held->Release();
        }
        return;
    case operation_state_send:
        on_send_done(operation, ok);
        return;
    default:
        release_operation(operation);
        return;
    }
}
