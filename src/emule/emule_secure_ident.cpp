#include "emule/emule_secure_ident.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "runtime/atomic_file_writer.h"
#include "runtime/file_ex.h"
#include "runtime/file_utility.h"
#include "runtime/kernel_log.h"

namespace {

using signer_type = CryptoPP::RSASSA_PKCS1v15_SHA_Signer;
using verifier_type = CryptoPP::RSASSA_PKCS1v15_SHA_Verifier;

// Base64 lines of the key file.
constexpr int key_file_line_length = 72;
// The private key of the key file must pass Crypto++'s consistency checks
// of this level (the factors multiply to the modulus, the exponents match);
// primality (level 2) is not tested again at every start.
constexpr unsigned key_check_level = 1;
// The file mode of the key file.
constexpr unsigned key_file_mode = 0600;

// Appends the low byte first whatever the machine's byte order: 0x01020304 becomes 04 03 02 01.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

struct emule_secure_ident::signer {
    signer_type key;
};

struct emule_secure_ident::random_source {
    CryptoPP::AutoSeededRandomPool pool;
};

// Defaulted here, where signer and random_source are complete types; the unique_ptr members need
// that to delete them.
emule_secure_ident::emule_secure_ident() = default;
emule_secure_ident::~emule_secure_ident() = default;

// Drops the signer and the public key together, so has_key and get_public_key_length agree. The
// random source does not depend on the key and stays.
void emule_secure_ident::forget_key() {
    _signer_ptr.reset();
    std::memset(_public_key, 0, sizeof _public_key);
    _public_key_length = 0;
}

bool emule_secure_ident::load(const std::string& path) {
    forget_key();
    if (!is_file_exist(path) || is_directory(path)) return false;
    std::string text;
    bool loaded = false;
    try {
        file_ex file(path, file_ex::open_read_only);
        const std::uint64_t length = file.get_length();
        if (length <= max_key_file_size) {
            text.resize(static_cast<std::size_t>(length));
            file.read(text.data(), text.size());
            loaded = load_key_text(text);
        }
    } catch (const std::exception&) {
        loaded = false;
    }
    // The key text does not stay in memory longer than needed.
    std::fill(text.begin(), text.end(), '\0');
    if (loaded) return true;
    // A new key is written in its place next: the damaged one is kept aside.
    const std::string kept = keep_damaged_file(path);
    kernel_log::line("the key file " + path + " is damaged" +
                     (kept.empty() ? std::string() : "; it is kept as " + kept) +
                     "; a new key makes a new identity, and credits other clients gave the old one no longer count");
    return false;
}

// Fills the members only after every check has passed. An early return therefore leaves the empty
// state made by forget_key on entry.
bool emule_secure_ident::load_key_text(std::string_view text) {
    forget_key();
    if (text.size() > max_key_file_size) return false;
    try {
        if (!_random_ptr) _random_ptr = std::make_unique<random_source>();
        CryptoPP::ByteQueue der;
        // The true argument pumps the whole text through at construction, so der is complete on
        // the next line. The source owns the decoder and the redirector, but der stays a local
        // object.
        CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size(), true,
                                      new CryptoPP::Base64Decoder(new CryptoPP::Redirector(der)));
        auto loaded = std::make_unique<signer>();
        // Malformed DER makes Load throw, which ends in the catch below.
        loaded->key.AccessKey().Load(der);
        if (!loaded->key.GetKey().Validate(_random_ptr->pool, key_check_level)) return false;

        std::string public_der;
        CryptoPP::StringSink sink(public_der);
        // The public key is derived from the loaded private key, so the two cannot disagree.
        verifier_type(loaded->key).GetKey().Save(sink);
        if (public_der.empty() || public_der.size() > max_public_key_length) return false;

        std::memcpy(_public_key, public_der.data(), public_der.size());
        // The length is at most 80 here, so the cast loses nothing.
        _public_key_length = static_cast<std::uint8_t>(public_der.size());
        _signer_ptr = std::move(loaded);
        return true;
    } catch (...) {
        forget_key();
        return false;
    }
}

bool emule_secure_ident::create(const std::string& path) {
    std::string text;
    try {
        if (!_random_ptr) _random_ptr = std::make_unique<random_source>();
        CryptoPP::InvertibleRSAFunction key;
        key.Initialize(_random_ptr->pool, key_bits, CryptoPP::Integer(public_exponent));
        CryptoPP::Base64Encoder encoder(new CryptoPP::StringSink(text), true, key_file_line_length);
        key.Save(encoder);
        encoder.MessageEnd();
    } catch (...) {
        return false;
    }
    const bool written = atomic_file_writer::replace(path, text, key_file_mode);
    std::fill(text.begin(), text.end(), '\0');
    if (!written)
        kernel_log::line("the key file " + path +
                         " cannot be written; secure identification is switched off and stays off (the setting "
                         "emule.secure_ident is now 0); once the path can hold a file, start kp_host with "
                         "--set emule.secure_ident=3 to turn it on again");
    return written;
}

std::uint8_t emule_secure_ident::sign(const std::uint8_t* message, std::uint8_t message_length, std::uint8_t* out,
                                      std::uint8_t out_size) {
    if (!_signer_ptr || out == nullptr || (message == nullptr && message_length != 0)) return 0;
    try {
        // A signature is as long as the modulus: 384 bits give 48 bytes, so an out_size of 47
        // returns 0 before anything is written.
        const std::size_t length = _signer_ptr->key.SignatureLength();
        if (length == 0 || length > out_size) return 0;
        // An empty message may come with a null pointer; this byte supplies a valid address and is
        // not read, as the length is 0.
        const CryptoPP::byte empty = 0;
        // _random_ptr is set whenever _signer_ptr is, because load_key_text makes the source
        // before it keeps a signer.
        const std::size_t written =
            _signer_ptr->key.SignMessage(_random_ptr->pool, message != nullptr ? message : &empty, message_length, out);
        return written == length ? static_cast<std::uint8_t>(written) : 0;
    } catch (...) {
        return 0;
    }
}

bool emule_secure_ident::verify(const std::uint8_t* public_key, std::uint8_t key_length, const std::uint8_t* signature,
                                std::uint8_t signature_length, const std::uint8_t* message,
                                std::size_t message_length) noexcept {
    if (public_key == nullptr || key_length == 0 || signature == nullptr || signature_length == 0) return false;
    if (message == nullptr && message_length != 0) return false;
    try {
        CryptoPP::StringSource source(public_key, key_length, true);
        verifier_type verifier(source);
        if (signature_length != verifier.SignatureLength()) return false;
        const CryptoPP::byte empty = 0;
        return verifier.VerifyMessage(message != nullptr ? message : &empty, message_length, signature,
                                      signature_length);
    } catch (...) {
        return false;
    }
}

// Signer and verifier must build the same bytes in the same order. A 76-byte key gives 80 bytes
// without an address (76 + 4) and 85 with one (76 + 4 + 4 + 1).
std::string emule_secure_ident::make_signed_data(const std::uint8_t* public_key, std::size_t key_length,
                                                 std::uint32_t challenge, std::uint8_t address_kind,
                                                 std::uint32_t address) {
    if (public_key == nullptr || key_length > max_public_key_length) return {};
    std::string data(reinterpret_cast<const char*>(public_key), key_length);
    put_u32(data, challenge);
    if (address_kind != address_none) {
        put_u32(data, address);
        data.push_back(static_cast<char>(address_kind));
    }
    return data;
}

// Works without a loaded key. A drawn 0 is thrown away and drawn again.
std::uint32_t emule_secure_ident::make_challenge() {
    if (!_random_ptr) _random_ptr = std::make_unique<random_source>();
    std::uint32_t challenge = 0;
    while (challenge == 0) challenge = _random_ptr->pool.GenerateWord32();
    return challenge;
}
