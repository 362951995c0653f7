// Fuzz target for the peer obfuscation handshake fed hostile bytes.
//
// Input: a mode byte, a chunking byte, then the handshake as plain text.
// Mode bit 0 clear: the accepting side reads it. The first five bytes
// (marker, key part) go as they are, the rest is encrypted here with the
// key the connecting side would use, so the fuzzer steers the decrypted
// fields (magic, ciphers, padding length) and what follows them.
// Mode bit 0 set: a connecting side that has sent its handshake reads the
// text as the reply, encrypted with the accepting side's key.
// The chunking byte cuts the bytes into pieces of 1 to 16 bytes (0: all at
// once). Every feed must end in 0 or a handshake error; a handshake that is
// done must have left the bytes after it unread, and never needs more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "emule/emule_p2p_encryptor.h"
#include "emule/emule_package.h"
#include "emule/encrypt_RC4.h"
#include "platform/hash/hash.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

const std::uint8_t user_hash[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                    0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0x0E, 0x6F};

// The keystream of one direction, as the other side makes it.
void encrypt_as_peer(std::string& bytes, std::size_t from, std::uint8_t direction, std::uint32_t key_part) {
    std::uint8_t material[21];
    std::memcpy(material, user_hash, 16);
    material[16] = direction;
    for (int i = 0; i < 4; ++i) material[17 + i] = static_cast<std::uint8_t>(key_part >> (8 * i));
    std::uint8_t key[md5_digest_size];
    md5_context md5;
    md5_update(&md5, material, sizeof material);
    md5_finish(&md5, key);
    rc4_state state;
    rc4_make_state(state, key, sizeof key, true);
    if (bytes.size() > from)
        rc4_crypt(state, reinterpret_cast<std::uint8_t*>(bytes.data()) + from, bytes.size() - from);
}

bool is_handshake_result(int result) {
    return result == 0 || result == emule_p2p_encryptor::error_handshake ||
           result == emule_p2p_encryptor::error_decrypt || result == emule_p2p_encryptor::error_no_progress;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool as_initiator = data[0] & 1;
    const std::size_t piece_limit = data[1] % 17;
    std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    // The handshake's length as the plain text says: fixed fields and the
    // padding length they name.
    const std::size_t fixed = as_initiator ? 4 + 1 + 1 : 1 + 4 + 4 + 1 + 1 + 1;
    const std::size_t handshake_length =
        bytes.size() >= fixed ? fixed + static_cast<std::uint8_t>(bytes[fixed - 1]) : bytes.size() + 1;
    const std::string hash(reinterpret_cast<const char*>(user_hash), 16);

    emule_p2p_encryptor encryptor;
    if (as_initiator) {
        check(encryptor.make_initiator_keys(std::string(16, 'L'), hash));
        emule_package opening;
        check(encryptor.send_handshake(opening) == 0);
        encrypt_as_peer(bytes, 0, emule_p2p_encryptor::magic_accepting_side, encryptor.key_part());
    } else {
        encryptor.set_key_seed(hash);
        std::uint32_t key_part = 0;
        for (std::size_t i = 0; i < 4 && 1 + i < bytes.size(); ++i) {
            key_part |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[1 + i])) << (8 * i);
        }
        encrypt_as_peer(bytes, 5, emule_p2p_encryptor::magic_connecting_side, key_part);
    }

    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t piece = piece_limit == 0 ? bytes.size() - at : std::min(piece_limit, bytes.size() - at);
        // Each piece in a buffer of its own size, so that a look past it trips
        // the address sanitizer.
        std::string copy = bytes.substr(at, piece);
        emule_package packet(copy.data(), copy.size());
        const int result = encryptor.feed_handshake(packet);
        check(is_handshake_result(result));
        if (result != 0) return 0;
        check(packet.position() <= copy.size());
        if (encryptor.is_handshake_done()) {
            check(encryptor.bytes_needed() == 0);
            // Exactly the handshake is taken; the rest is left for the next layer.
            check(at + packet.position() == handshake_length);
            std::string rest = copy.substr(packet.position());
            std::uint8_t* out = nullptr;
            std::size_t out_length = 0;
            check(encryptor.decrypt(reinterpret_cast<std::uint8_t*>(rest.data()), rest.size(), out, out_length) == 0);
            check(out_length == rest.size());
            if (!as_initiator) {
                emule_package reply;
                check(encryptor.send_handshake_reply(reply) == 0);
                check(reply.size() >= 7 && reply.size() <= 21);
            }
            return 0;
        }
        check(packet.remaining() == 0);
        check(encryptor.bytes_needed() >= 1);
        at += piece;
        check(at < handshake_length);
    }
    return 0;
}
