// encrypt_algorithm: a cipher that an emule_encryptor can select. A key
// object holds the cipher's running state; the same key object encrypts
// or decrypts a stream of bytes in place, advancing its state.
#pragma once

#include <cstddef>
#include <cstdint>

// The running state of one direction of a cipher.
class encrypt_key {
public:
    virtual ~encrypt_key() = default;
};

class encrypt_algorithm {
public:
    // Makes the state for the `length` key bytes; false when it cannot.
    virtual bool make_key(const std::uint8_t* key, std::size_t length, encrypt_key*& out_key,
                          std::size_t& out_size) = 0;
    // Frees a key made by make_key (null is allowed).
    virtual bool free_key(encrypt_key* key) = 0;
    // Transforms the bytes in place: out_bytes is bytes and out_length is
    // length. 0 on success.
    virtual int decrypt(std::uint8_t* bytes, std::size_t length, std::uint8_t*& out_bytes, std::size_t& out_length,
                        encrypt_key* key) = 0;
    virtual int encrypt(std::uint8_t* bytes, std::size_t length, std::uint8_t*& out_bytes, std::size_t& out_length,
                        encrypt_key* key) = 0;

protected:
    ~encrypt_algorithm() = default;
};
