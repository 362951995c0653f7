#include "emule/emule_cs_encryptor.h"

#include <cryptopp/integer.h>
#include <cryptopp/nbtheory.h>

#include <algorithm>
#include <cstring>

#include "emule/emule_limits.h"
#include "emule/emule_package.h"
#include "emule/emule_random.h"
#include "emule/encrypt_RC4.h"
#include "platform/hash/hash.h"

namespace {

constexpr std::array<std::uint8_t, emule_cs_encryptor::key_bytes> dh_prime = {
    0xF2, 0xBF, 0x52, 0xC5, 0x5F, 0x58, 0x7A, 0xDD, 0x53, 0x71, 0xA9, 0x36, 0xE8, 0x86, 0xEB, 0x3C,
    0x62, 0x17, 0xA3, 0x3E, 0xC3, 0x4C, 0xB4, 0x0D, 0xC7, 0x3A, 0x41, 0xA6, 0x43, 0xAF, 0xFC, 0xE7,
    0x21, 0xFC, 0x28, 0x63, 0x66, 0x53, 0x5B, 0xDB, 0xCE, 0x25, 0x9F, 0x22, 0x86, 0xDA, 0x4A, 0x91,
    0xB2, 0x07, 0xCB, 0xAA, 0x52, 0x55, 0xD4, 0xF6, 0x1C, 0xCE, 0xAE, 0xD4, 0x5A, 0xD5, 0xE0, 0x74,
    0x7D, 0xF7, 0x78, 0x18, 0x28, 0x10, 0x5F, 0x34, 0x0F, 0x76, 0x23, 0x87, 0xF8, 0x8B, 0x28, 0x91,
    0x42, 0xFB, 0x42, 0x68, 0x8F, 0x05, 0x15, 0x0F, 0x54, 0x8B, 0x5F, 0x43, 0x6A, 0xF7, 0x0D, 0xF3,
};
constexpr std::size_t exponent_bytes = 16;
constexpr std::uint32_t generator = 2;

// The fixed fields of the states after the key.
constexpr std::size_t magic_fields = 4;
constexpr std::size_t cipher_fields = 2;
constexpr std::size_t padding_length_fields = 1;
// An answer that arrives whole takes six passes in one call: key, magic, ciphers, padding length,
// padding and the pass that sees state_done.
constexpr int max_feed_steps = 16;

CryptoPP::Integer integer_of(const std::uint8_t* bytes, std::size_t length) {
    return CryptoPP::Integer(bytes, length, CryptoPP::Integer::UNSIGNED, CryptoPP::BIG_ENDIAN_ORDER);
}

// The 96 big-endian bytes of value, leading zeros kept.
void put_key(const CryptoPP::Integer& value, std::uint8_t* out) {
    // The fixed width matters for A on the wire and for S in the MD5 input: a value whose top byte
    // is zero must still fill 96 bytes, or both sides would hash different material.
    value.Encode(out, emule_cs_encryptor::key_bytes, CryptoPP::Integer::UNSIGNED);
}

}  // namespace

const std::array<std::uint8_t, emule_cs_encryptor::key_bytes>& emule_cs_encryptor::prime() { return dh_prime; }

emule_cs_encryptor::emule_cs_encryptor() = default;

emule_cs_encryptor::~emule_cs_encryptor() = default;

void emule_cs_encryptor::set_private_exponent_for_test(const std::uint8_t* bytes, std::size_t length) {
    _test_exponent.assign(bytes, bytes + length);
}

bool emule_cs_encryptor::make_keys(const std::uint8_t* b_bytes) {
    // The exponent exists from send_handshake until the keys are made, so a second B without a new
    // handshake is turned down here.
    if (selected() == nullptr || _exponent.empty()) return false;
    const CryptoPP::Integer p = integer_of(dh_prime.data(), dh_prime.size());
    const CryptoPP::Integer b = integer_of(b_bytes, key_bytes);
    if (b <= CryptoPP::Integer::One() || b >= p) return false;
    const CryptoPP::Integer a = integer_of(_exponent.data(), _exponent.size());
    // clear() alone would leave the exponent's bytes in the vector's storage, so they are
    // overwritten first.
    std::fill(_exponent.begin(), _exponent.end(), 0);
    _exponent.clear();

    // S, then the direction byte.
    std::uint8_t material[key_bytes + 1];
    put_key(a_exp_b_mod_c(b, a, p), material);
    _secret.assign(material, material + key_bytes);

    std::uint8_t send_digest[md5_digest_size];
    std::uint8_t receive_digest[md5_digest_size];
    md5_context md5;
    // Both digests cover the same 97 bytes except for the last one, which gives each direction its
    // own key. The server has to use the two values the other way round.
    material[key_bytes] = magic_client_side;
    md5_update(&md5, material, sizeof material);
    md5_finish(&md5, send_digest);
    material[key_bytes] = magic_server_side;
    md5_update(&md5, material, sizeof material);
    md5_finish(&md5, receive_digest);
    std::memset(material, 0, sizeof material);
    return make_key_pair(send_digest, receive_digest);
}

int emule_cs_encryptor::send_handshake(emule_package& packet) {
    // Keys and secret of an earlier exchange go first, so nothing of the previous connection is
    // left when the new B arrives.
    free_keys();
    _secret.clear();
    _exponent.resize(exponent_bytes);
    if (_test_exponent.empty()) {
        emule_random_bytes(_exponent.data(), _exponent.size());
    } else {
        _exponent = _test_exponent;
    }
    const CryptoPP::Integer p = integer_of(dh_prime.data(), dh_prime.size());
    const CryptoPP::Integer a = integer_of(_exponent.data(), _exponent.size());
    std::uint8_t handshake[max_handshake_size];
    handshake[0] = random_marker();
    put_key(a_exp_b_mod_c(CryptoPP::Integer(static_cast<long>(generator)), a, p), handshake + 1);
    // The remainder by 16 gives 0 to 15: a draw of 200 gives 8, and the handshake is then 98 + 8 =
    // 106 bytes long.
    const auto padding = static_cast<std::uint8_t>(emule_random_u8() % (max_sent_padding + 1));
    handshake[1 + key_bytes] = padding;
    emule_random_bytes(handshake + min_handshake_size, padding);
    packet.write_bytes(handshake, min_handshake_size + padding);
    if (packet.failed()) return error_encrypt;
    // The reader is armed after the packet has taken the bytes; a failed packet returns above and
    // leaves the state as it was.
    _state = state_key;
    _fill = 0;
    _padding_left = 0;
    return 0;
}

int emule_cs_encryptor::send_handshake_reply(emule_package& packet) {
    // magic, cipher selected, padding length, padding
    std::uint8_t block[4 + 1 + 1 + max_sent_padding];
    put_u32(block, magic);
    block[4] = static_cast<std::uint8_t>(_selected);
    const auto padding = static_cast<std::uint8_t>(emule_random_u8() % (max_sent_padding + 1));
    block[5] = padding;
    for (std::size_t i = 0; i < padding; ++i) block[6 + i] = static_cast<std::uint8_t>(emule_random_u8() % 128);
    // Between 6 and 21 bytes, which the block above has room for.
    const std::size_t length = 6u + padding;
    std::uint8_t* out = nullptr;
    std::size_t out_length = 0;
    if (encrypt(block, length, out, out_length) != 0 || out == nullptr || out_length == 0) return error_encrypt;
    packet.write_bytes(out, out_length);
    return packet.good() ? 0 : error_encrypt;
}

// Size of the field group the current state collects in _fields. States without fields give 0,
// which bytes_needed turns into 1.
std::size_t emule_cs_encryptor::fields_size() const {
    switch (_state) {
    case state_key:
        return key_bytes;
    case state_magic:
        return magic_fields;
    case state_ciphers:
        return cipher_fields;
    case state_padding_length:
        return padding_length_fields;
    default:
        return 0;
    }
}

// The failure sticks: later calls of feed_handshake end in its default branch with error_handshake
// until reset or send_handshake sets state_key again.
int emule_cs_encryptor::fail(int code) {
    _state = state_failed;
    return code;
}

// Returns 0 both when the input ran out and when the handshake is complete; is_handshake_done
// tells the two apart.
int emule_cs_encryptor::feed_handshake(emule_package& packet) {
    for (int step = 0; step < max_feed_steps; ++step) {
        switch (_state) {
        case state_key:
        case state_magic:
        case state_ciphers:
        case state_padding_length: {
            const std::size_t wanted = fields_size();
            // A group may be split over several packets. If 40 of the 96 bytes of B are there,
            // _fill becomes 40 and the next call takes at most 56.
            const std::size_t count = std::min(wanted - _fill, packet.remaining());
            if (count != 0) {
                std::uint8_t* at = _fields + _fill;
                packet.read_bytes(at, count);
                // B is plain, the rest is encrypted. Each piece is decrypted once, on arrival,
                // because the keystream moves on with it. The values are later read from _fields
                // and not from out, so this relies on decrypt working in place.
                if (_state != state_key) {
                    std::uint8_t* out = nullptr;
                    std::size_t out_length = 0;
                    if (decrypt(at, count, out, out_length) != 0 || out_length != count) return fail(error_decrypt);
                }
                _fill += count;
            }
            if (_fill < wanted) return 0;
            _fill = 0;
            if (_state == state_key) {
                // The receive key must exist before the state moves on, since the very next byte
                // is encrypted.
                if (!make_keys(_fields)) return fail(error_handshake);
                _state = state_magic;
            } else if (_state == state_magic) {
                if (get_u32(_fields) != magic) return fail(error_handshake);
                _state = state_ciphers;
            } else if (_state == state_ciphers) {
                // Offered and preferred ciphers are read and not used.
                _state = state_padding_length;
            } else {
                // A whole byte is accepted here, so the server may send up to 255 bytes of
                // padding, more than this side sends.
                _padding_left = _fields[0];
                _state = state_padding;
            }
            break;
        }
        case state_padding: {
            if (!skip_padding(packet, _padding_left)) return fail(error_decrypt);
            // Padding still owed means that the packet ran out; the state stays and the next call
            // goes on skipping.
            if (_padding_left != 0) return 0;
            _state = state_done;
            break;
        }
        case state_done:
            return 0;
        default:
            return error_handshake;
        }
    }
    return fail(error_no_progress);
}

// Counts what the current state still lacks, not the rest of the handshake: 56 after 40 bytes of
// B. Until the handshake is done the answer is at least 1, even when no padding is left to skip.
std::uint32_t emule_cs_encryptor::bytes_needed() {
    if (_state == state_done) return 0;
    if (_state == state_padding) return static_cast<std::uint32_t>(std::max<std::size_t>(_padding_left, 1));
    const std::size_t fields = fields_size();
    return static_cast<std::uint32_t>(fields > _fill ? fields - _fill : 1);
}

// Leaves _secret and the test exponent alone; send_handshake clears the secret.
void emule_cs_encryptor::reset() {
    free_keys();
    std::fill(_exponent.begin(), _exponent.end(), 0);
    _exponent.clear();
    _state = state_key;
    _fill = 0;
    _padding_left = 0;
}

std::size_t deobfuscate_server_udp(std::uint8_t* bytes, std::size_t length, std::uint8_t*& out_start, std::uint32_t key,
                                   bool local_obfuscation) {
    out_start = bytes;
    constexpr std::size_t header = 8;  // marker, random u16, magic u32, padding length u8
    if (bytes == nullptr || length <= header || !local_obfuscation || key == 0 || bytes[0] == protocol_edonkey)
        return length;
    std::uint8_t material[4 + 1 + 2];
    emule_keyed_encryptor::put_u32(material, key);
    material[4] = emule_cs_encryptor::udp_key_byte;
    material[5] = bytes[1];
    material[6] = bytes[2];
    std::uint8_t digest[md5_digest_size];
    md5_context md5;
    md5_update(&md5, material, sizeof material);
    md5_finish(&md5, digest);

    // The check runs on a copy: a datagram that fails it is handed on as
    // it arrived.
    rc4_state state{};
    rc4_make_state(state, digest, sizeof digest, false);
    std::uint8_t head[5];
    std::memcpy(head, bytes + 3, sizeof head);
    rc4_crypt(state, head, sizeof head);
    if (emule_keyed_encryptor::get_u32(head) != emule_cs_encryptor::udp_magic) return length;
    const std::size_t padding = head[4] & 0x0F;
    // At least one byte of payload must remain. In a datagram of 20 bytes with 3 of padding, the
    // payload starts at offset 11 and is 9 bytes long.
    if (padding >= length - header) return length;
    std::uint8_t skip[16];
    // Moves the keystream past the padding; the output is thrown away. The low four bits allow at
    // most 15 bytes, so the buffer is large enough.
    rc4_crypt(state, skip, padding);
    std::uint8_t* payload = bytes + header + padding;
    const std::size_t payload_length = length - header - padding;
    rc4_crypt(state, payload, payload_length);
    out_start = payload;
    return payload_length;
}
