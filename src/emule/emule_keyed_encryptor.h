// emule_keyed_encryptor: what the obfuscation layers of peer connections
// and of the server link share: the registered ciphers (encrypt_RC4 as
// index 0), the selected one, the send and receive keys made from two
// digests, the transforms over them, and the handshake helpers (markers
// that are never a plain protocol byte, the padding reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "emule/emule_encryptor.h"

class emule_package;
class encrypt_key;

class emule_keyed_encryptor : public emule_encryptor {
public:
    static constexpr int error_no_cipher = -16996;

    int decrypt(std::uint8_t* bytes, std::size_t length, std::uint8_t*& out_bytes, std::size_t& out_length) override;
    int encrypt(std::uint8_t* bytes, std::size_t length, std::uint8_t*& out_bytes, std::size_t& out_length) override;
    int add_algorithm(encrypt_algorithm* algorithm) override;
    // Another cipher frees the keys made with the one selected before.
    bool select_algorithm(int index) override;

    // A random first byte of a handshake: never 0x00, 0xC5, 0xD4 or 0xE3.
    static std::uint8_t random_marker();
    static bool is_plain_protocol(std::uint8_t byte);
    static void put_u32(std::uint8_t* at, std::uint32_t value);
    static std::uint32_t get_u32(const std::uint8_t* at);

    emule_keyed_encryptor(const emule_keyed_encryptor&) = delete;
    emule_keyed_encryptor& operator=(const emule_keyed_encryptor&) = delete;

protected:
    emule_keyed_encryptor();
    ~emule_keyed_encryptor() override;

    encrypt_algorithm* selected() const;
    // Both keys from their 16-byte digests with the selected cipher; false,
    // keeping none, when either cannot be made.
    bool make_key_pair(const std::uint8_t* send_digest, const std::uint8_t* receive_digest);
    void free_keys();

    // Reads and decrypts up to `left` padding bytes from the packet, taking
    // them off `left`; false when they do not decrypt.
    bool skip_padding(emule_package& packet, std::size_t& left);

    int _selected = 0;
    std::vector<encrypt_algorithm*> _algorithms;
    encrypt_key* _send_key_ptr = nullptr;
    encrypt_key* _receive_key_ptr = nullptr;
};
