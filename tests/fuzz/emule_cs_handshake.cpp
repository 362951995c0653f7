// Fuzz target for the server's answer to the client-server obfuscation
// handshake (emule_cs_encryptor::feed_handshake).
//
// Input: a chunking byte, then the answer as plain text: B (96 bytes, sent
// as it is), then magic, offered, preferred, padding length, padding and
// whatever follows. Once the encryptor has taken B, the rest is encrypted
// here with the key the server would use (MD5(S, 203), S from the
// encryptor's exchange), so the fuzzer steers the decrypted fields. The
// chunking byte cuts the bytes into pieces of 1 to 16 bytes (0: all at
// once). Every feed ends in 0 or a handshake error; a finished handshake
// has taken exactly its bytes and needs no more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "emule/emule_cs_encryptor.h"
#include "emule/emule_package.h"
#include "emule/encrypt_RC4.h"
#include "platform/hash/hash.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool is_handshake_result(int result) {
    return result == 0 || result == emule_cs_encryptor::error_handshake ||
           result == emule_cs_encryptor::error_decrypt || result == emule_cs_encryptor::error_no_progress;
}

const std::uint8_t exponent[16] = {0x3C, 0x11, 0x9A, 0x42, 0x07, 0xE5, 0x6B, 0x28,
                                   0xD0, 0x19, 0x73, 0xAF, 0x54, 0x8E, 0x21, 0xC6};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece_limit = data[0] % 17;
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    constexpr std::size_t fixed = emule_cs_encryptor::key_bytes + 4 + 1 + 1 + 1;
    const std::size_t handshake_length =
        bytes.size() >= fixed ? fixed + static_cast<std::uint8_t>(bytes[fixed - 1]) : bytes.size() + 1;

    emule_cs_encryptor encryptor;
    encryptor.set_private_exponent_for_test(exponent, sizeof exponent);
    emule_package opening;
    check(encryptor.send_handshake(opening) == 0);
    check(opening.size() >= emule_cs_encryptor::min_handshake_size &&
          opening.size() <= emule_cs_encryptor::max_handshake_size);

    bool encrypted = false;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t piece = piece_limit == 0 ? bytes.size() - at : std::min(piece_limit, bytes.size() - at);
        // B goes on its own, so that the rest can be encrypted with its key.
        if (!encrypted && at < emule_cs_encryptor::key_bytes)
            piece = std::min(piece, emule_cs_encryptor::key_bytes - at);
        std::string copy = bytes.substr(at, piece);
        emule_package packet(copy.data(), copy.size());
        const int result = encryptor.feed_handshake(packet);
        check(is_handshake_result(result));
        if (result != 0) return 0;
        check(packet.position() <= copy.size());
        if (encryptor.is_handshake_done()) {
            check(encryptor.bytes_needed() == 0);
            check(at + packet.position() == handshake_length);
            emule_package reply;
            check(encryptor.send_handshake_reply(reply) == 0);
            check(reply.size() >= 6 && reply.size() <= 6 + emule_cs_encryptor::max_sent_padding);
            return 0;
        }
        check(packet.remaining() == 0);
        check(encryptor.bytes_needed() >= 1);
        at += piece;
        if (!encrypted && at == emule_cs_encryptor::key_bytes) {
            const auto& secret = encryptor.shared_secret_for_test();
            check(secret.size() == emule_cs_encryptor::key_bytes);
            std::uint8_t material[emule_cs_encryptor::key_bytes + 1];
            std::copy(secret.begin(), secret.end(), material);
            material[emule_cs_encryptor::key_bytes] = emule_cs_encryptor::magic_server_side;
            std::uint8_t key[md5_digest_size];
            md5_context md5;
            md5_update(&md5, material, sizeof material);
            md5_finish(&md5, key);
            rc4_state state;
            rc4_make_state(state, key, sizeof key, true);
            rc4_crypt(state, reinterpret_cast<std::uint8_t*>(bytes.data()) + at, bytes.size() - at);
            encrypted = true;
        }
        check(at < handshake_length);
    }
    return 0;
}
