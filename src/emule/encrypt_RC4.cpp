#include "emule/encrypt_RC4.h"

#include <utility>

namespace {

class rc4_key : public encrypt_key {
public:
    rc4_state state;
};

// The result of a transform whose key is missing or of another cipher.
constexpr int no_key = -1;

}  // namespace

void rc4_make_state(rc4_state& state, const std::uint8_t* key, std::size_t length, bool discard) {
    for (int k = 0; k < 256; ++k) state.s[k] = static_cast<std::uint8_t>(k);
    std::uint8_t j = 0;
    for (std::size_t k = 0; k < 256; ++k) {
        // The key repeats through k % length, so length must not be 0, and j wraps at 256. With
        // key bytes 1, 2, 3 the first step gives j = 1 and swaps s[0] with s[1]; the second gives
        // 1 + 0 + 2 = 3.
        j = static_cast<std::uint8_t>(j + state.s[k] + key[k % length]);
        std::swap(state.s[k], state.s[j]);
    }
    state.i = 0;
    state.j = 0;
    if (discard) {
        std::uint8_t scratch[256] = {};
        // Four passes of 256 bytes; what counts is how far the state advances, not what lands in
        // scratch.
        for (std::size_t dropped = 0; dropped < rc4_discard_length; dropped += sizeof scratch) {
            rc4_crypt(state, scratch, sizeof scratch);
        }
    }
}

void rc4_crypt(rc4_state& state, std::uint8_t* bytes, std::size_t length) {
    std::uint8_t i = state.i;
    std::uint8_t j = state.j;
    std::uint8_t* s = state.s;
    for (std::size_t k = 0; k < length; ++k) {
        i = static_cast<std::uint8_t>(i + 1);
        const std::uint8_t si = s[i];
        j = static_cast<std::uint8_t>(j + si);
        const std::uint8_t sj = s[j];
        s[i] = sj;
        s[j] = si;
        // The index wraps to a byte: 200 + 100 picks s[44].
        bytes[k] ^= s[static_cast<std::uint8_t>(si + sj)];
    }
    // Storing the indices lets the next call continue the keystream, so a buffer split over
    // several calls gives the same bytes.
    state.i = i;
    state.j = j;
}

encrypt_RC4& encrypt_RC4::instance() {
    static encrypt_RC4 rc4(true);
    return rc4;
}

encrypt_RC4& encrypt_RC4::instance_without_discard() {
    static encrypt_RC4 rc4(false);
    return rc4;
}

bool encrypt_RC4::make_key(const std::uint8_t* key, std::size_t length, encrypt_key*& out_key, std::size_t& out_size) {
    out_key = nullptr;
    out_size = 0;
    if (key == nullptr || length == 0 || length > 256) return false;
    auto* made = new rc4_key;
    rc4_make_state(made->state, key, length, _discard);
    out_key = made;
    out_size = sizeof(rc4_state);
    return true;
}

bool encrypt_RC4::free_key(encrypt_key* key) {
    delete key;
    return true;
}

int encrypt_RC4::decrypt(std::uint8_t* bytes, std::size_t length, std::uint8_t*& out_bytes, std::size_t& out_length,
                         encrypt_key* key) {
    auto* rc4 = dynamic_cast<rc4_key*>(key);
    // A null key also ends here, with the out parameters left untouched.
    if (rc4 == nullptr) return no_key;
    if (length != 0) rc4_crypt(rc4->state, bytes, length);
    out_bytes = bytes;
    out_length = length;
    return 0;
}

int encrypt_RC4::encrypt(std::uint8_t* bytes, std::size_t length, std::uint8_t*& out_bytes, std::size_t& out_length,
                         encrypt_key* key) {
    // The same XOR undoes itself, but both calls advance one position, so each direction of a
    // connection needs its own key object.
    return decrypt(bytes, length, out_bytes, out_length, key);
}
