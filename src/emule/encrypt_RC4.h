// RC4 for the protocol obfuscation: the standard key schedule, optionally
// followed by discarding the first 1024 keystream bytes, and the keystream
// XOR that both encrypts and decrypts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emule/encrypt_algorithm.h"

// The keystream bytes discarded after the key schedule of peer and server
// TCP obfuscation.
inline constexpr std::size_t rc4_discard_length = 1024;

// RC4 state: the 256-byte permutation and the two indices.
struct rc4_state {
    std::uint8_t s[256];
    std::uint8_t i;
    std::uint8_t j;
};
static_assert(sizeof(rc4_state) == 258);

// The key schedule over `length` key bytes (1 to 256); with `discard`, the
// first 1024 keystream bytes are then dropped.
void rc4_make_state(rc4_state& state, const std::uint8_t* key, std::size_t length, bool discard);
// XORs the bytes with the keystream in place.
void rc4_crypt(rc4_state& state, std::uint8_t* bytes, std::size_t length);

class encrypt_RC4 : public encrypt_algorithm {
public:
    // The instance every peer and server encryptor registers: its keys drop
    // the first 1024 keystream bytes.
    static encrypt_RC4& instance();
    // The variant that keeps them, for the server UDP obfuscation.
    static encrypt_RC4& instance_without_discard();

    bool make_key(const std::uint8_t* key, std::size_t length, encrypt_key*& out_key, std::size_t& out_size) override;
    bool free_key(encrypt_key* key) override;
    int decrypt(std::uint8_t* bytes, std::size_t length, std::uint8_t*& out_bytes, std::size_t& out_length,
                encrypt_key* key) override;
    int encrypt(std::uint8_t* bytes, std::size_t length, std::uint8_t*& out_bytes, std::size_t& out_length,
                encrypt_key* key) override;

    bool discards() const { return _discard; }

private:
    explicit encrypt_RC4(bool discard) : _discard(discard) {}
    ~encrypt_RC4() = default;

    bool _discard;
};
