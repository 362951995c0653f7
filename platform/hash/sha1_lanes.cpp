#include "platform/hash/sha1_lanes.h"

#include <algorithm>
#include <cstring>

#include <cryptopp/cpu.h>
#include <cryptopp/sha.h>

#include "platform/hash/lanes_common.h"

// The vector paths load message words from memory as little-endian 32-bit
// words, as the transposes read them, and swap their bytes into the
// big-endian words SHA-1 reads.

namespace {

using hash_lanes::block_size;
using hash_lanes::length_order;
static_assert(sha1_lanes_max == hash_lanes::max_lanes);

constexpr std::uint32_t initial_state[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};

// The constant added in step t of a block.
template <int t>
constexpr int step_constant() {
    if constexpr (t < 20) return 0x5a827999;
    if constexpr (t < 40) return 0x6ed9eba1;
    if constexpr (t < 60) return static_cast<int>(0x8f1bbcdcu);
    return static_cast<int>(0xca62c1d6u);
}

using hash_lanes::state_rows;

// The 80 steps of one SHA-1 block over the working words a .. e and the
// message schedule w (a ring of 16 words), as calls of the path's step
// template S<t>, which adds step t's sum into its fifth word and rotates its
// second. Passing the words one place on at each step stands for the
// rotation of the five words; after 80 steps they are back in place.
#define KP_SHA1_FIVE_STEPS(S, t, w) \
    S<t>(a, b, c, d, e, w);         \
    S<t + 1>(e, a, b, c, d, w);     \
    S<t + 2>(d, e, a, b, c, w);     \
    S<t + 3>(c, d, e, a, b, w);     \
    S<t + 4>(b, c, d, e, a, w)
#define KP_SHA1_TWENTY_STEPS(S, t, w) \
    KP_SHA1_FIVE_STEPS(S, t, w);      \
    KP_SHA1_FIVE_STEPS(S, t + 5, w);  \
    KP_SHA1_FIVE_STEPS(S, t + 10, w); \
    KP_SHA1_FIVE_STEPS(S, t + 15, w)
#define KP_SHA1_STEPS(S, w)         \
    KP_SHA1_TWENTY_STEPS(S, 0, w);  \
    KP_SHA1_TWENTY_STEPS(S, 20, w); \
    KP_SHA1_TWENTY_STEPS(S, 40, w); \
    KP_SHA1_TWENTY_STEPS(S, 60, w)

// ---- AVX-512F and AVX-512BW: 16 messages per pass ----

#define KP_TARGET_AVX512 __attribute__((target("avx512f,avx512bw")))

// See lanes_common.h: GCC 12 takes the undefined start of AVX-512 results
// for uninitialised reads.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace avx512 {

using hash_lanes::avx512::load_words;
using vec = __m512i;

template <int t>
KP_TARGET_AVX512 inline void step(vec a, vec& b, vec c, vec d, vec& e, vec w[16]) {
    // W[t] = rol1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]), W[t-16] in W[t]'s place.
    if constexpr (t >= 16)
        w[t & 15] = _mm512_rol_epi32(
            _mm512_xor_si512(_mm512_ternarylogic_epi32(w[(t - 3) & 15], w[(t - 8) & 15], w[(t - 14) & 15], 0x96),
                             w[t & 15]),
            1);
    vec f;
    if constexpr (t < 20)
        f = _mm512_ternarylogic_epi32(b, c, d, 0xca);  // b ? c : d
    else if constexpr (t >= 40 && t < 60)
        f = _mm512_ternarylogic_epi32(b, c, d, 0xe8);  // majority of b, c, d
    else
        f = _mm512_ternarylogic_epi32(b, c, d, 0x96);  // b ^ c ^ d
    const vec k = _mm512_set1_epi32(step_constant<t>());
    e = _mm512_add_epi32(_mm512_add_epi32(e, _mm512_rol_epi32(a, 5)),
                         _mm512_add_epi32(f, _mm512_add_epi32(w[t & 15], k)));
    b = _mm512_rol_epi32(b, 30);
}

KP_TARGET_AVX512 void compress(state_rows state, const std::uint8_t* const from[sha1_lanes_max], std::size_t blocks) {
    const vec swap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
    vec a = _mm512_load_si512(state[0]);
    vec b = _mm512_load_si512(state[1]);
    vec c = _mm512_load_si512(state[2]);
    vec d = _mm512_load_si512(state[3]);
    vec e = _mm512_load_si512(state[4]);
    for (std::size_t block = 0; block < blocks; ++block) {
        vec w[16];
        load_words(from, block * block_size, w);
        for (vec& word : w) word = _mm512_shuffle_epi8(word, swap);
        const vec a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
        KP_SHA1_STEPS(step, w);
        a = _mm512_add_epi32(a, a0);
        b = _mm512_add_epi32(b, b0);
        c = _mm512_add_epi32(c, c0);
        d = _mm512_add_epi32(d, d0);
        e = _mm512_add_epi32(e, e0);
    }
    _mm512_store_si512(state[0], a);
    _mm512_store_si512(state[1], b);
    _mm512_store_si512(state[2], c);
    _mm512_store_si512(state[3], d);
    _mm512_store_si512(state[4], e);
}

}  // namespace avx512

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// ---- AVX2: 8 messages per pass ----

#define KP_TARGET_AVX2 __attribute__((target("avx2")))

namespace avx2 {

using hash_lanes::avx2::load_half;
using hash_lanes::avx2::rotate;
using hash_lanes::avx2::width;
using vec = __m256i;

template <int t>
KP_TARGET_AVX2 inline void step(vec a, vec& b, vec c, vec d, vec& e, vec w[16]) {
    // W[t] = rol1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]), W[t-16] in W[t]'s place.
    if constexpr (t >= 16)
        w[t & 15] = rotate<1>(_mm256_xor_si256(_mm256_xor_si256(w[(t - 3) & 15], w[(t - 8) & 15]),
                                               _mm256_xor_si256(w[(t - 14) & 15], w[t & 15])));
    vec f;
    if constexpr (t < 20)
        f = _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));  // b ? c : d
    else if constexpr (t >= 40 && t < 60)
        f = _mm256_or_si256(_mm256_and_si256(b, c), _mm256_and_si256(d, _mm256_or_si256(b, c)));  // majority
    else
        f = _mm256_xor_si256(_mm256_xor_si256(b, c), d);
    const vec k = _mm256_set1_epi32(step_constant<t>());
    e = _mm256_add_epi32(_mm256_add_epi32(e, rotate<5>(a)), _mm256_add_epi32(f, _mm256_add_epi32(w[t & 15], k)));
    b = rotate<30>(b);
}

// Messages first .. first + 7 of the state.
KP_TARGET_AVX2 void compress(state_rows state, std::size_t first, const std::uint8_t* const from[width],
                             std::size_t blocks) {
    const vec swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4, 11,
                                      10, 9, 8, 15, 14, 13, 12);
    const auto row = [&](int w) { return reinterpret_cast<vec*>(state[w] + first); };
    vec a = _mm256_loadu_si256(row(0));
    vec b = _mm256_loadu_si256(row(1));
    vec c = _mm256_loadu_si256(row(2));
    vec d = _mm256_loadu_si256(row(3));
    vec e = _mm256_loadu_si256(row(4));
    for (std::size_t block = 0; block < blocks; ++block) {
        vec w[16];
        load_half(from, block * block_size, w);
        load_half(from, block * block_size + 32, w + 8);
        for (vec& word : w) word = _mm256_shuffle_epi8(word, swap);
        const vec a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
        KP_SHA1_STEPS(step, w);
        a = _mm256_add_epi32(a, a0);
        b = _mm256_add_epi32(b, b0);
        c = _mm256_add_epi32(c, c0);
        d = _mm256_add_epi32(d, d0);
        e = _mm256_add_epi32(e, e0);
    }
    _mm256_storeu_si256(row(0), a);
    _mm256_storeu_si256(row(1), b);
    _mm256_storeu_si256(row(2), c);
    _mm256_storeu_si256(row(3), d);
    _mm256_storeu_si256(row(4), e);
}

}  // namespace avx2

#undef KP_SHA1_STEPS
#undef KP_SHA1_TWENTY_STEPS
#undef KP_SHA1_FIVE_STEPS

// ---- scalar: the SHA-1 transform of the hash library, one message at a time ----

// The transform takes the 16 big-endian words of a block already read into
// host order; it runs on SHA-NI where the processor has it.
void compress_scalar(std::uint32_t digest[5], const std::uint8_t* from, std::size_t blocks) {
    for (std::size_t block = 0; block < blocks; ++block) {
        std::uint32_t words[16];
        std::memcpy(words, from + block * block_size, sizeof(words));
        for (std::uint32_t& word : words) word = __builtin_bswap32(word);
        CryptoPP::SHA1::Transform(digest, words);
    }
}

bool runs_avx512() { return hash_lanes::runs_avx512f() && hash_lanes::runs_avx512bw(); }

}  // namespace

std::vector<sha1_lanes_path> sha1_lanes_paths() {
    return hash_lanes::paths<sha1_lanes_path>(hash_lanes::runs_avx2(), runs_avx512());
}

sha1_lanes_path sha1_lanes_best_path() {
    static const sha1_lanes_path best = sha1_lanes_paths().back();
    return best;
}

sha1_lanes_path sha1_lanes_best_path(std::size_t count) {
    // A vector pass costs the same whatever number of its lanes holds a
    // message. On an AMD EPYC with SHA-NI, 184320-byte messages: the scalar
    // path runs 1.9 GB/s whatever the count; a pass of 16 lanes runs 0.42
    // GB/s per message it holds, so 5 messages (2.1 GB/s) beat it; a pass
    // of 8 runs 0.31 GB/s per message, so it wins only with 6.5 or more
    // messages per pass (7, 8, 13 to 16). Without SHA-NI the library's
    // portable SHA-1 runs (not measured here, taken at under 1 GB/s), and 3
    // messages in a pass beat it.
    const sha1_lanes_path best = sha1_lanes_best_path();
    if (!CryptoPP::HasSHA()) return count < 3 ? sha1_lanes_path::scalar : best;
    switch (best) {
    case sha1_lanes_path::avx512:
        return count < 5 ? sha1_lanes_path::scalar : best;
    case sha1_lanes_path::avx2: {
        const std::size_t passes = (count + avx2::width - 1) / avx2::width;
        return 2 * count >= 13 * passes ? best : sha1_lanes_path::scalar;
    }
    case sha1_lanes_path::scalar:
        break;
    }
    return sha1_lanes_path::scalar;
}

const char* sha1_lanes_path_name(sha1_lanes_path path) { return hash_lanes::path_name(path); }

std::size_t sha1_lanes_width(sha1_lanes_path path) { return hash_lanes::path_width(path); }

sha1_lanes::sha1_lanes(std::size_t count, sha1_lanes_path path)
    : _count(std::clamp<std::size_t>(count, 1, sha1_lanes_max)), _path(path) {
    restart();
}

void sha1_lanes::restart() {
    _open = (1u << _count) - 1u;
    _length = 0;
    for (int w = 0; w < 5; ++w) std::fill(std::begin(_state[w]), std::end(_state[w]), initial_state[w]);
}

void sha1_lanes::compress(const std::uint8_t* const from[], std::size_t blocks) {
    hash_lanes::compress<5>(_path, _open, _count, _state, from, blocks, avx512::compress, avx2::compress,
                            compress_scalar);
}

void sha1_lanes::update(const std::uint8_t* const data[], std::size_t length) {
    hash_lanes::feed(_pending, _count, _open, _length, data, length,
                     [this](const std::uint8_t* const rows[], std::size_t blocks) { compress(rows, blocks); });
}

void sha1_lanes::finish_message(std::size_t message, std::uint8_t out[sha1_digest_size]) {
    if (!is_open(message)) return;
    std::uint32_t digest[5];
    for (int w = 0; w < 5; ++w) digest[w] = _state[w][message];
    // SHA-1 ends with the length in bits big-endian, and its digest is the
    // five state words big-endian.
    std::uint8_t tail[2 * block_size];
    compress_scalar(digest, tail, hash_lanes::pad(_pending[message], _length, length_order::big, tail));
    for (std::uint32_t& word : digest) word = __builtin_bswap32(word);
    std::memcpy(out, digest, sha1_digest_size);
    _open &= ~(1u << message);
}

void sha1_lanes::finish(std::uint8_t (*out)[sha1_digest_size]) {
    for (std::size_t i = 0; i < _count; ++i) finish_message(i, out[i]);
    restart();
}
