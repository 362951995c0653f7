#include "emule/emule_keyed_encryptor.h"

#include <algorithm>

#include "emule/emule_limits.h"
#include "emule/emule_package.h"
#include "emule/emule_random.h"
#include "emule/encrypt_RC4.h"
#include "platform/hash/hash.h"

namespace {

// Marker draws before giving up on the generator: with 4 of 256 values
// excluded, 128 excluded draws in a row do not happen.
constexpr int marker_draws = 128;
constexpr std::uint8_t fallback_marker = 0x01;

}  // namespace

emule_keyed_encryptor::emule_keyed_encryptor() { add_algorithm(&encrypt_RC4::instance()); }

emule_keyed_encryptor::~emule_keyed_encryptor() { free_keys(); }

encrypt_algorithm* emule_keyed_encryptor::selected() const {
    if (_selected < 0 || static_cast<std::size_t>(_selected) >= _algorithms.size()) return nullptr;
    return _algorithms[static_cast<std::size_t>(_selected)];
}

bool emule_keyed_encryptor::make_key_pair(const std::uint8_t* send_digest, const std::uint8_t* receive_digest) {
    encrypt_algorithm* algorithm = selected();
    if (algorithm == nullptr || _send_key_ptr != nullptr || _receive_key_ptr != nullptr) return false;
    std::size_t key_size = 0;
    if (!algorithm->make_key(send_digest, md5_digest_size, _send_key_ptr, key_size) ||
        !algorithm->make_key(receive_digest, md5_digest_size, _receive_key_ptr, key_size)) {
        free_keys();
        return false;
    }
    return true;
}

void emule_keyed_encryptor::free_keys() {
    encrypt_algorithm* algorithm = selected();
    if (algorithm != nullptr) {
        algorithm->free_key(_send_key_ptr);
        algorithm->free_key(_receive_key_ptr);
    } else {
        delete _send_key_ptr;
        delete _receive_key_ptr;
    }
    _send_key_ptr = nullptr;
    _receive_key_ptr = nullptr;
}

int emule_keyed_encryptor::decrypt(std::uint8_t* bytes, std::size_t length, std::uint8_t*& out_bytes,
                                   std::size_t& out_length) {
    encrypt_algorithm* algorithm = selected();
    if (algorithm == nullptr || _receive_key_ptr == nullptr) return error_no_cipher;
    return algorithm->decrypt(bytes, length, out_bytes, out_length, _receive_key_ptr);
}

int emule_keyed_encryptor::encrypt(std::uint8_t* bytes, std::size_t length, std::uint8_t*& out_bytes,
                                   std::size_t& out_length) {
    encrypt_algorithm* algorithm = selected();
    if (algorithm == nullptr || _send_key_ptr == nullptr) return error_no_cipher;
    return algorithm->encrypt(bytes, length, out_bytes, out_length, _send_key_ptr);
}

int emule_keyed_encryptor::add_algorithm(encrypt_algorithm* algorithm) {
    _algorithms.push_back(algorithm);
    return static_cast<int>(_algorithms.size() - 1);
}

bool emule_keyed_encryptor::select_algorithm(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= _algorithms.size() || _algorithms[index] == nullptr) {
        return false;
    }
    if (index != _selected) free_keys();
    _selected = index;
    return true;
}

bool emule_keyed_encryptor::skip_padding(emule_package& packet, std::size_t& left) {
    std::uint8_t scratch[256];
    while (left != 0 && packet.remaining() != 0) {
        const std::size_t count = std::min({left, packet.remaining(), sizeof scratch});
        packet.read_bytes(scratch, count);
        std::uint8_t* out = nullptr;
        std::size_t out_length = 0;
        if (decrypt(scratch, count, out, out_length) != 0) return false;
        left -= count;
    }
    return true;
}

bool emule_keyed_encryptor::is_plain_protocol(std::uint8_t byte) {
    return byte == protocol_edonkey || byte == protocol_emule || byte == protocol_packed;
}

std::uint8_t emule_keyed_encryptor::random_marker() {
    for (int draw = 0; draw < marker_draws; ++draw) {
        const std::uint8_t marker = emule_random_u8();
        if (marker != 0x00 && !is_plain_protocol(marker)) return marker;
    }
    return fallback_marker;
}

void emule_keyed_encryptor::put_u32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t emule_keyed_encryptor::get_u32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}
