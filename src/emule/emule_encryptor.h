// emule_encryptor: the obfuscation layer that a socket wrapper drives. Until
// the handshake is done the wrapper feeds it the received bytes and sends
// what it writes; afterwards every received byte goes through decrypt and
// every sent byte through encrypt, in place.
#pragma once

#include <cstddef>
#include <cstdint>

class emule_package;
class encrypt_algorithm;

class emule_encryptor {
public:
    // Transform `length` bytes in place (out_bytes is bytes); 0 on success.
    virtual int decrypt(std::uint8_t* bytes, std::size_t length, std::uint8_t*& out_bytes, std::size_t& out_length) = 0;
    virtual int encrypt(std::uint8_t* bytes, std::size_t length, std::uint8_t*& out_bytes, std::size_t& out_length) = 0;
    virtual bool is_handshake_done() = 0;
    // Appends the opening handshake to `packet`; 0 or an error code.
    virtual int send_handshake(emule_package& packet) = 0;
    // True when this side sends a reply once it has read the handshake.
    virtual bool replies_after_handshake() = 0;
    // Appends the reply to `packet`; 0 or an error code.
    virtual int send_handshake_reply(emule_package& packet) = 0;
    // Consumes received handshake bytes from the reading position of
    // `packet`, no more than the handshake needs: bytes after the handshake
    // stay unread in the packet for the next layer. 0 (done, or waiting for
    // bytes_needed more) or an error code.
    virtual int feed_handshake(emule_package& packet) = 0;
    // Registers a cipher; returns its index.
    virtual int add_algorithm(encrypt_algorithm* algorithm) = 0;
    // False when no cipher has that index.
    virtual bool select_algorithm(int index) = 0;
    // 0 when the handshake is done, else the bytes still needed (at least 1).
    virtual std::uint32_t bytes_needed() = 0;
    // Frees both keys and goes back to the first state.
    virtual void reset() = 0;
    // Deletes the encryptor.
    virtual void release() = 0;
    virtual ~emule_encryptor() = default;
};
