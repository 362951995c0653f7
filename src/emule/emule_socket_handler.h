// emule_socket_handler: the owner of a socket wrapper (emule_socket_wrapper)
// as the wrapper sees it. The wrapper asks it for the size and the form of a
// packet header, hands it every whole packet, and tells it what happens to
// the connection. The peer protocol handler and the server link implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

class emule_socket_handler {
public:
    // The fixed size of a packet header; the wrapper reads this many bytes
    // before each body.
    virtual std::size_t header_size() = 0;
    // Checks the `length` bytes of a header. True when the header is valid;
    // `body_length` is then the number of bytes that follow it (at least 1).
    // False refuses the header, and with it the connection.
    virtual bool parse_header(const std::uint8_t* header, std::size_t length, std::uint32_t& body_length) = 0;
    // One whole packet: its header and its body, both valid during the call
    // only.
    virtual void on_packet(const std::uint8_t* header, std::size_t header_length, const std::uint8_t* body,
                           std::size_t body_length) = 0;
    // An outgoing connection is established and the obfuscation handshake is
    // about to start: the handler readies the wrapper's encryptor.
    virtual void prepare_encryption() = 0;
    virtual void on_connected() = 0;
    virtual void on_closed() = 0;
    // A socket error (a system error code) or a refused header or handshake
    // (90010, 90011, 90012), with its text.
    virtual void on_error(std::uint32_t code, std::string_view text) = 0;
    virtual void on_handshake_done() = 0;
    // Every packet handed to the wrapper has been sent.
    virtual void on_send_queue_empty() = 0;
    virtual ~emule_socket_handler() = default;
};
