// emule_cs_encryptor: the obfuscation of the server link, over TCP by a
// Diffie-Hellman exchange and over UDP by a 32-bit key.
//
// TCP (this side always connects; integers little-endian, magic 0x835E6FC4):
//   client handshake, plain: marker u8 (random, never 0x00, 0xC5, 0xD4,
//     0xE3), A = 2^a mod p (96 bytes, most significant first, leading
//     zeros kept), padding count n u8 (0 to 15), n random bytes;
//   server answer: B (96 bytes, plain), then encrypted: magic u32, cipher
//     offered u8, cipher preferred u8, padding length u8, padding;
//   client reply, encrypted: magic u32, cipher selected u8 (0), padding
//     length u8 (0 to 15), padding.
// S = B^a mod p as 96 bytes; the send key is RC4 over MD5(S, 34), the
// receive key RC4 over MD5(S, 203), both dropping the first 1024 keystream
// bytes. p is the published 768-bit safe prime, the generator 2, a 128
// random bits from the operating system's generator.
//
// The reader takes from a packet only what the handshake still needs, so
// the bytes after the server's padding stay for the packet stream. A B
// that is 0, 1 or not below p is refused: it would make S known to anyone.
//
// UDP: a datagram from a server may be obfuscated as
//   marker u8 (not 0xE3), random u16 (plain), then encrypted: magic u32
//   (0x13EF24D5), padding length u8 (low 4 bits), padding, the packet;
// keyed by RC4 (no discard) over MD5(key u32, 0xA5, random u16).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "emule/emule_keyed_encryptor.h"

class emule_cs_encryptor : public emule_keyed_encryptor {
public:
    static constexpr std::uint32_t magic = 0x835E6FC4;
    static constexpr std::uint32_t udp_magic = 0x13EF24D5;
    static constexpr std::uint8_t magic_client_side = 34;
    static constexpr std::uint8_t magic_server_side = 203;
    static constexpr std::uint8_t udp_key_byte = 0xA5;
    static constexpr std::size_t key_bytes = 96;
    static constexpr std::size_t max_sent_padding = 15;
    // marker, A, padding count, padding.
    static constexpr std::size_t min_handshake_size = 1 + key_bytes + 1;
    static constexpr std::size_t max_handshake_size = min_handshake_size + max_sent_padding;

    static constexpr int error_handshake = -16994;
    static constexpr int error_encrypt = -16997;
    static constexpr int error_decrypt = -16998;
    static constexpr int error_no_progress = -17000;

    // The prime, most significant byte first.
    static const std::array<std::uint8_t, key_bytes>& prime();

    emule_cs_encryptor();
    ~emule_cs_encryptor() override;
    emule_cs_encryptor(const emule_cs_encryptor&) = delete;
    emule_cs_encryptor& operator=(const emule_cs_encryptor&) = delete;

    bool is_handshake_done() override { return _state == state_done; }
    int send_handshake(emule_package& packet) override;
    bool replies_after_handshake() override { return true; }
    int send_handshake_reply(emule_package& packet) override;
    int feed_handshake(emule_package& packet) override;
    std::uint32_t bytes_needed() override;
    void reset() override;
    void release() override { delete this; }

    // Tests: the private exponent (16 bytes, most significant first) used
    // by the next send_handshake instead of a random one.
    void set_private_exponent_for_test(const std::uint8_t* bytes, std::size_t length);
    // S of the last exchange (96 bytes), kept for tests; empty before.
    const std::vector<std::uint8_t>& shared_secret_for_test() const { return _secret; }

private:
    static constexpr int state_key = 0;
    static constexpr int state_magic = 1;
    static constexpr int state_ciphers = 2;
    static constexpr int state_padding_length = 3;
    static constexpr int state_padding = 4;
    static constexpr int state_done = 6;
    static constexpr int state_failed = 7;

    bool make_keys(const std::uint8_t* b_bytes);
    std::size_t fields_size() const;
    int fail(int code);

    int _state = state_key;
    // a, most significant first; cleared once S is made.
    std::vector<std::uint8_t> _exponent;
    std::vector<std::uint8_t> _test_exponent;
    std::vector<std::uint8_t> _secret;
    std::uint8_t _fields[key_bytes] = {};
    std::size_t _fill = 0;
    std::size_t _padding_left = 0;
};

// The plain packet of a server datagram under `key`: out_start points into
// `bytes`, which are decrypted in place, and the result is the packet's
// length. The datagram is handed back unchanged (out_start = bytes, the
// same length) when it is 8 bytes or shorter, when `local_obfuscation` is
// off, when the key is 0, when it starts with 0xE3, when its magic is wrong
// or its padding does not fit.
std::size_t deobfuscate_server_udp(std::uint8_t* bytes, std::size_t length, std::uint8_t*& out_start, std::uint32_t key,
                                   bool local_obfuscation);
