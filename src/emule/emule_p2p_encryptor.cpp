#include "emule/emule_p2p_encryptor.h"

#include <algorithm>
#include <cstring>

#include "emule/emule_limits.h"
#include "emule/emule_package.h"
#include "emule/emule_random.h"
#include "emule/encrypt_RC4.h"
#include "platform/hash/hash.h"

namespace {

// 1 to 15 padding bytes.
std::uint8_t random_padding_length() {
    // A remainder of 0 becomes 1, so 0x20 gives 1 and 0x2F gives 15.
    const auto length = static_cast<std::uint8_t>(emule_random_u8() % 16);
    return length == 0 ? 1 : length;
}

// Sizes of the fixed fields of each reader state.
constexpr std::size_t key_part_fields = 1 + 4;           // marker, key part
constexpr std::size_t handshake_fields = 4 + 1 + 1 + 1;  // magic, offered, preferred, padding length
constexpr std::size_t reply_fields = 4 + 1 + 1;          // magic, selected, padding length

// The reader's states follow each other without a loop; this bounds the
// steps of one feed all the same.
constexpr int max_feed_steps = 16;

}  // namespace

emule_p2p_encryptor::emule_p2p_encryptor() = default;

emule_p2p_encryptor::~emule_p2p_encryptor() = default;

// The length is not checked here; make_keys refuses a seed that is not 16 bytes, and the handshake
// then fails once the key part has been read.
void emule_p2p_encryptor::set_key_seed(std::string_view user_hash) {
    _key_seed = user_hash;
    _responder = true;
}

bool emule_p2p_encryptor::make_keys(std::uint8_t send_magic, std::uint8_t receive_magic) {
    if (selected() == nullptr || _send_key_ptr != nullptr || _receive_key_ptr != nullptr ||
        _key_seed.size() != hash_size) {
        return false;
    }
    // Key material: seed (16 bytes), direction byte, key part (4 bytes).
    std::uint8_t material[hash_size + 1 + 4];
    std::memcpy(material, _key_seed.data(), hash_size);
    put_u32(material + hash_size + 1, _key_part);

    std::uint8_t send_digest[md5_digest_size];
    std::uint8_t receive_digest[md5_digest_size];
    md5_context md5;
    material[hash_size] = send_magic;
    md5_update(&md5, material, sizeof material);
    md5_finish(&md5, send_digest);
    material[hash_size] = receive_magic;
    md5_update(&md5, material, sizeof material);
    md5_finish(&md5, receive_digest);
    return make_key_pair(send_digest, receive_digest);
}

// The seed is the peer's hash, which the accepting side must have set as its own seed; the local
// hash is checked for length and not otherwise used. Arguments are tested before any member
// changes, so a call refused here leaves the state alone.
bool emule_p2p_encryptor::make_initiator_keys(std::string_view local_user_hash, std::string_view peer_user_hash) {
    if (selected() == nullptr || _send_key_ptr != nullptr || _receive_key_ptr != nullptr ||
        local_user_hash.size() != hash_size || peer_user_hash.size() != hash_size) {
        return false;
    }
    _key_seed = peer_user_hash;
    // A fresh random part gives each connection its own keys even between the same two peers.
    _key_part = emule_random_u32();
    _responder = false;
    _state = state_reply_fields;
    _fill = 0;
    return make_keys(magic_connecting_side, magic_accepting_side);
}

// Builds one block and encrypts it in a single call. The fields may take at most 2 bytes, the room
// that the buffer reserves for them. With 2 fields and 5 padding bytes the length is 4 + 2 + 1 + 5
// = 12.
int emule_p2p_encryptor::append_encrypted(emule_package& packet, const std::uint8_t* fields, std::size_t count) {
    // magic, the fields, padding length, padding
    std::uint8_t block[4 + 2 + 1 + max_sent_padding];
    put_u32(block, magic);
    std::memcpy(block + 4, fields, count);
    const std::uint8_t padding = random_padding_length();
    block[4 + count] = padding;
    emule_random_bytes(block + 4 + count + 1, padding);
    const std::size_t length = 4 + count + 1 + padding;

    std::uint8_t* out = nullptr;
    std::size_t out_length = 0;
    if (encrypt(block, length, out, out_length) != 0 || out == nullptr || out_length == 0) return error_encrypt;
    packet.write_bytes(out, out_length);
    return packet.good() ? 0 : error_encrypt;
}

// Needs the keys from make_initiator_keys. The marker and key part stay plain because the other
// side cannot derive its keys before it has read them. The whole handshake is 5 + 7 bytes plus 1
// to 15 of padding, so 13 to 27.
int emule_p2p_encryptor::send_handshake(emule_package& packet) {
    if (_send_key_ptr == nullptr) return error_encrypt;
    std::uint8_t plain[key_part_fields];
    plain[0] = random_marker();
    put_u32(plain + 1, _key_part);
    // ciphers offered (the registered ones), cipher preferred (0)
    const std::uint8_t fields[2] = {static_cast<std::uint8_t>(_algorithms.size()), 0};

    // Assembled apart from the caller's packet, so that a failed encryption adds nothing to it.
    emule_package block;
    block.write_bytes(plain, sizeof plain);
    const int result = append_encrypted(block, fields, sizeof fields);
    if (result != 0) return result;
    packet.write_bytes(block.data(), block.size());
    if (packet.failed()) return error_encrypt;
    // Tells feed_handshake to expect a reply instead of a key part.
    _responder = false;
    return 0;
}

// Encrypted with the send key that feed_handshake derived, so it must follow a completed key part.
// Without keys append_encrypted fails.
int emule_p2p_encryptor::send_handshake_reply(emule_package& packet) {
    // cipher selected
    const std::uint8_t fields[1] = {static_cast<std::uint8_t>(_selected)};
    const int result = append_encrypted(packet, fields, sizeof fields);
    if (result != 0) return result;
    _responder = true;
    return 0;
}

std::size_t emule_p2p_encryptor::fields_size() const {
    switch (_state) {
    case state_key_part:
        return key_part_fields;
    case state_handshake_fields:
        return handshake_fields;
    case state_reply_fields:
        return reply_fields;
    default:
        return 0;
    }
}

// Collects the fixed fields of the current state across calls: 1 when complete, 0 when more bytes
// are needed, -1 when decryption fails. With 7 wanted, 3 held and 10 unread, it takes 4 and leaves
// 6. _fill must be set to 0 at each change of state, or the subtraction would use a count from
// other fields.
int emule_p2p_encryptor::take_fields(emule_package& packet, bool plain) {
    const std::size_t wanted = fields_size();
    const std::size_t count = std::min(wanted - _fill, packet.remaining());
    if (count != 0) {
        std::uint8_t* at = _fields + _fill;
        packet.read_bytes(at, count);
        // Decrypts the new bytes alone; those already in _fields were decrypted when they arrived.
        if (!plain) {
            std::uint8_t* out = nullptr;
            std::size_t out_length = 0;
            if (decrypt(at, count, out, out_length) != 0 || out_length != count) return -1;
        }
        _fill += count;
    }
    return _fill == wanted ? 1 : 0;
}

int emule_p2p_encryptor::fail(int code) {
    _state = state_failed;
    return code;
}

int emule_p2p_encryptor::feed_handshake(emule_package& packet) {
    if (_state == state_key_part && !_responder) _state = state_reply_fields;
    for (int step = 0; step < max_feed_steps; ++step) {
        switch (_state) {
        case state_key_part: {
            take_fields(packet, true);
            // The first byte tells a plain packet at once.
            if (_fill >= 1 && is_plain_protocol(_fields[0])) return fail(error_handshake);
            if (_fill < key_part_fields) return 0;
            _key_part = get_u32(_fields + 1);
            _fill = 0;
            if (!make_keys(magic_accepting_side, magic_connecting_side)) return fail(error_handshake);
            _state = state_handshake_fields;
            break;
        }
        case state_handshake_fields:
        case state_reply_fields: {
            const int taken = take_fields(packet, false);
            if (taken < 0) return fail(error_decrypt);
            // A wrong magic is refused as soon as its four bytes are in.
            if (_fill >= 4 && get_u32(_fields) != magic) return fail(error_handshake);
            if (taken == 0) return 0;
            // Offered and preferred (or selected) ciphers are read and not used.
            _padding_left = _fields[fields_size() - 1];
            _fill = 0;
            _state = state_padding;
            break;
        }
        case state_padding: {
            if (!skip_padding(packet, _padding_left)) return fail(error_decrypt);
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

std::uint32_t emule_p2p_encryptor::bytes_needed() {
    if (_state == state_done) return 0;
    // Mirrors the first step of feed_handshake, which will move this state on to the reply fields:
    // 6 bytes.
    if (_state == state_key_part && !_responder) return static_cast<std::uint32_t>(reply_fields);
    if (_state == state_padding) return static_cast<std::uint32_t>(std::max<std::size_t>(_padding_left, 1));
    const std::size_t fields = fields_size();
    // With 2 of 7 bytes held, 5 are needed. In the failed state there are no fields, and the
    // result is 1, since 0 would mean done.
    return static_cast<std::uint32_t>(fields > _fill ? fields - _fill : 1);
}

// The seed, the role and the registered ciphers stay, so an accepting side can read a new
// handshake without another set_key_seed.
void emule_p2p_encryptor::reset() {
    free_keys();
    _state = state_key_part;
    _fill = 0;
    _padding_left = 0;
}
