// emule_p2p_encryptor: the protocol obfuscation of peer connections, in
// both roles.
//
// The connecting side sends, with the first five bytes plain:
//   marker u8 (random, never 0x00, 0xC5, 0xD4, 0xE3), key part u32,
//   then encrypted: magic u32 (0x835E6FC4), ciphers offered u8, cipher
//   preferred u8, padding length u8, padding.
// The accepting side replies, encrypted:
//   magic u32, cipher selected u8, padding length u8, padding.
// Each direction is RC4 (first 1024 keystream bytes dropped) keyed with
// MD5(accepting side's user hash, direction byte, key part): 34 for what the
// connecting side sends, 203 for what the accepting side sends.
//
// Key parts, markers and padding come from an operating-system-seeded
// generator. The handshake reader takes from a packet only the bytes the
// handshake still needs and decrypts only those; it holds no more than a
// handshake's fixed fields between calls, and ignores the padding it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "emule/emule_keyed_encryptor.h"

class emule_p2p_encryptor : public emule_keyed_encryptor {
public:
    static constexpr std::uint32_t magic = 0x835E6FC4;
    static constexpr std::uint8_t magic_connecting_side = 34;
    static constexpr std::uint8_t magic_accepting_side = 203;
    // Our handshakes carry 1 to 15 padding bytes; a peer's may carry up to 255.
    static constexpr std::size_t max_sent_padding = 15;

    // Results of the handshake operations.
    static constexpr int error_handshake = -16994;    // plain protocol byte, wrong magic, no keys
    static constexpr int error_encrypt = -16997;      // handshake bytes could not be encrypted
    static constexpr int error_decrypt = -16998;      // received handshake bytes could not be decrypted
    static constexpr int error_no_progress = -17000;  // the reader made no progress

    // The opening handshake: at least 13 and at most 27 bytes.
    static constexpr std::size_t min_handshake_size = 1 + 4 + 4 + 1 + 1 + 1 + 1;
    static constexpr std::size_t max_handshake_size = 1 + 4 + 4 + 1 + 1 + 1 + max_sent_padding;

    emule_p2p_encryptor();
    ~emule_p2p_encryptor() override;

    emule_p2p_encryptor(const emule_p2p_encryptor&) = delete;
    emule_p2p_encryptor& operator=(const emule_p2p_encryptor&) = delete;

    // For an accepted connection: the local user hash, which keys both
    // directions; this side replies to the peer's handshake.
    void set_key_seed(std::string_view user_hash);
    // For a connection this side opens: keys from the peer's user hash and
    // a fresh random key part. False when no cipher is selected, a key
    // exists already, or a hash is not 16 bytes.
    bool make_initiator_keys(std::string_view local_user_hash, std::string_view peer_user_hash);

    bool is_handshake_done() override { return _state == state_done; }
    int send_handshake(emule_package& packet) override;
    bool replies_after_handshake() override { return _responder; }
    int send_handshake_reply(emule_package& packet) override;
    int feed_handshake(emule_package& packet) override;
    std::uint32_t bytes_needed() override;
    void reset() override;
    void release() override { delete this; }

    std::uint32_t key_part() const { return _key_part; }

private:
    // Reader states. The accepting side goes 0 (marker and key part, plain),
    // 2 (magic, ciphers offered and preferred, padding length), 4 (padding),
    // 6; the connecting side 1 (magic, cipher selected, padding length),
    // 4, 6. 7 is a failed handshake.
    static constexpr int state_key_part = 0;
    static constexpr int state_reply_fields = 1;
    static constexpr int state_handshake_fields = 2;
    static constexpr int state_padding = 4;
    static constexpr int state_done = 6;
    static constexpr int state_failed = 7;

    bool make_keys(std::uint8_t send_magic, std::uint8_t receive_magic);
    // Size of the fixed fields of the current state.
    std::size_t fields_size() const;
    // Moves bytes of the packet into the fields until the current state's
    // fields are complete (decrypting them unless `plain`); false when the
    // packet runs out first. -1 when decryption fails.
    int take_fields(emule_package& packet, bool plain);
    // Builds, encrypts and appends (magic, `fields`, padding length, padding).
    int append_encrypted(emule_package& packet, const std::uint8_t* fields, std::size_t count);
    int fail(int code);

    int _state = state_key_part;
    std::string _key_seed;
    std::uint32_t _key_part = 0;
    bool _responder = false;

    // The fixed fields of the current state, as far as they have arrived.
    std::uint8_t _fields[8] = {};
    std::size_t _fill = 0;
    // Padding bytes still to read.
    std::size_t _padding_left = 0;
};
