// emule_secure_ident: the kernel's own RSA key pair for eMule's secure
// identification, with signing of challenge data and verification of other
// clients' signatures.
//
// The key file (cryptkey.dat) holds the private key as a DER-encoded PKCS #8
// structure in Base64, with a line break after every 72 characters. Keys are
// 384-bit RSA keys with public exponent 17; signatures are PKCS #1 v1.5 with
// SHA-1 (48 bytes for such a key). The own public key is the DER encoding of
// an X.509 subject-public-key structure, at most 80 bytes (76 for a 384-bit
// key). The key file is private: it is written only through a temporary file
// of mode 0600 that is renamed into place, and its content never leaves this
// object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kp_common/common/singleton.h"

class emule_secure_ident : public singleton2<emule_secure_ident> {
public:
    static constexpr unsigned key_bits = 384;
    static constexpr unsigned public_exponent = 17;
    static constexpr std::size_t max_public_key_length = 80;
    // The longest key file that load reads: a 384-bit key takes about 470
    // characters, and an eMule key file is never much larger.
    static constexpr std::size_t max_key_file_size = 16384;
    // Address kinds of the signed data: none (version 1), the IPv4 of the
    // side that checks the signature (the signer has a low id), the
    // signer's client id, and a zero address.
    static constexpr std::uint8_t address_none = 0;
    static constexpr std::uint8_t address_ip = 10;
    static constexpr std::uint8_t address_client_id = 20;
    static constexpr std::uint8_t address_zero = 30;

    emule_secure_ident();
    ~emule_secure_ident();

    emule_secure_ident(const emule_secure_ident&) = delete;
    emule_secure_ident& operator=(const emule_secure_ident&) = delete;

    // Reads the key file at path and keeps its key for signing; the own
    // public key follows from it. False, with no key kept, when the file is
    // missing, longer than max_key_file_size or does not hold a valid RSA
    // private key whose public key fits 80 bytes. A regular file there that
    // does not load is damaged: it is moved aside (keep_damaged_file) and
    // one kernel_log line says so, since a new key replaces it next.
    bool load(const std::string& path);
    // As load, over the text of a key file.
    bool load_key_text(std::string_view text);

    // Makes a new key pair (384 bits, exponent 17) and writes it to path,
    // replacing any file there. The key kept for signing does not change;
    // load the file to use it. True when the file was written; otherwise one
    // kernel_log line says that secure identification goes off for good
    // (the kernel stores secure_ident 0 then) and how to turn it on again.
    bool create(const std::string& path);

    // Signs the message_length bytes at message and writes the signature to
    // out. Returns its length; 0 when no key is loaded, out is null, or
    // out_size cannot hold the whole signature.
    std::uint8_t sign(const std::uint8_t* message, std::uint8_t message_length, std::uint8_t* out,
                      std::uint8_t out_size);

    // True when signature is a valid signature over message for the DER
    // public key. False, never an exception, for anything malformed: a key
    // that does not decode or is no usable RSA key, a signature of the wrong
    // length, null pointers.
    static bool verify(const std::uint8_t* public_key, std::uint8_t key_length, const std::uint8_t* signature,
                       std::uint8_t signature_length, const std::uint8_t* message, std::size_t message_length) noexcept;

    // The bytes a challenge signature covers: the public key of the side that
    // sent the challenge, the challenge as a little-endian u32 and, for an
    // address kind other than 0, the address as a little-endian u32 (the
    // value as held, in network order) followed by the kind byte. Empty when
    // key is null or longer than 80 bytes.
    static std::string make_signed_data(const std::uint8_t* public_key, std::size_t key_length, std::uint32_t challenge,
                                        std::uint8_t address_kind, std::uint32_t address);

    // A new challenge from the operating-system-seeded generator, never 0.
    std::uint32_t make_challenge();

    bool has_key() const { return _signer_ptr != nullptr; }
    // The own public key for the public-key packet; length 0 until a key is
    // loaded.
    const std::uint8_t* get_public_key() const { return _public_key; }
    std::uint8_t get_public_key_length() const { return _public_key_length; }

private:
    struct signer;
    struct random_source;

    void forget_key();

    std::uint8_t _public_key[max_public_key_length] = {};
    std::uint8_t _public_key_length = 0;
    std::unique_ptr<signer> _signer_ptr;
    std::unique_ptr<random_source> _random_ptr;
};
