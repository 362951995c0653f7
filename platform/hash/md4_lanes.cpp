#include "platform/hash/md4_lanes.h"

#include <algorithm>
#include <cstring>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md4.h>

#include "platform/hash/lanes_common.h"

// The vector paths load message words straight from memory as little-endian
// 32-bit words, as MD4 reads them.

namespace {

using hash_lanes::block_size;
using hash_lanes::length_order;
static_assert(md4_lanes_max == hash_lanes::max_lanes);

constexpr std::uint32_t initial_state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
constexpr std::uint32_t round2_constant = 0x5a827999u;
constexpr std::uint32_t round3_constant = 0x6ed9eba1u;

using hash_lanes::state_rows;

// The 48 steps of one MD4 block over the working words a, b, c, d and the
// message words x[0..15], as calls of the round step templates R1 (F), R2
// (G) and R3 (H) with the step's shift. Each vector path defines the three.
#define KP_MD4_STEPS(R1, R2, R3, x) \
    R1<3>(a, b, c, d, x[0]);        \
    R1<7>(d, a, b, c, x[1]);        \
    R1<11>(c, d, a, b, x[2]);       \
    R1<19>(b, c, d, a, x[3]);       \
    R1<3>(a, b, c, d, x[4]);        \
    R1<7>(d, a, b, c, x[5]);        \
    R1<11>(c, d, a, b, x[6]);       \
    R1<19>(b, c, d, a, x[7]);       \
    R1<3>(a, b, c, d, x[8]);        \
    R1<7>(d, a, b, c, x[9]);        \
    R1<11>(c, d, a, b, x[10]);      \
    R1<19>(b, c, d, a, x[11]);      \
    R1<3>(a, b, c, d, x[12]);       \
    R1<7>(d, a, b, c, x[13]);       \
    R1<11>(c, d, a, b, x[14]);      \
    R1<19>(b, c, d, a, x[15]);      \
    R2<3>(a, b, c, d, x[0]);        \
    R2<5>(d, a, b, c, x[4]);        \
    R2<9>(c, d, a, b, x[8]);        \
    R2<13>(b, c, d, a, x[12]);      \
    R2<3>(a, b, c, d, x[1]);        \
    R2<5>(d, a, b, c, x[5]);        \
    R2<9>(c, d, a, b, x[9]);        \
    R2<13>(b, c, d, a, x[13]);      \
    R2<3>(a, b, c, d, x[2]);        \
    R2<5>(d, a, b, c, x[6]);        \
    R2<9>(c, d, a, b, x[10]);       \
    R2<13>(b, c, d, a, x[14]);      \
    R2<3>(a, b, c, d, x[3]);        \
    R2<5>(d, a, b, c, x[7]);        \
    R2<9>(c, d, a, b, x[11]);       \
    R2<13>(b, c, d, a, x[15]);      \
    R3<3>(a, b, c, d, x[0]);        \
    R3<9>(d, a, b, c, x[8]);        \
    R3<11>(c, d, a, b, x[4]);       \
    R3<15>(b, c, d, a, x[12]);      \
    R3<3>(a, b, c, d, x[2]);        \
    R3<9>(d, a, b, c, x[10]);       \
    R3<11>(c, d, a, b, x[6]);       \
    R3<15>(b, c, d, a, x[14]);      \
    R3<3>(a, b, c, d, x[1]);        \
    R3<9>(d, a, b, c, x[9]);        \
    R3<11>(c, d, a, b, x[5]);       \
    R3<15>(b, c, d, a, x[13]);      \
    R3<3>(a, b, c, d, x[3]);        \
    R3<9>(d, a, b, c, x[11]);       \
    R3<11>(c, d, a, b, x[7]);       \
    R3<15>(b, c, d, a, x[15])

// ---- AVX-512F: 16 messages per pass ----

#define KP_TARGET_AVX512 __attribute__((target("avx512f")))

// GCC 12's AVX-512 intrinsics start their results from a deliberately
// undefined register (_mm512_undefined_epi32), which its flow analysis takes
// for an uninitialised read once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace avx512 {

using hash_lanes::avx512::load_words;
using vec = __m512i;

template <int s>
KP_TARGET_AVX512 inline void step_f(vec& a, vec b, vec c, vec d, vec x) {
    // F(b, c, d) = b ? c : d
    a = _mm512_rol_epi32(_mm512_add_epi32(_mm512_add_epi32(a, x), _mm512_ternarylogic_epi32(b, c, d, 0xca)), s);
}

template <int s>
KP_TARGET_AVX512 inline void step_g(vec& a, vec b, vec c, vec d, vec x) {
    // G(b, c, d) = majority of b, c, d
    const vec k = _mm512_set1_epi32(static_cast<int>(round2_constant));
    a = _mm512_rol_epi32(
        _mm512_add_epi32(_mm512_add_epi32(a, _mm512_add_epi32(x, k)), _mm512_ternarylogic_epi32(b, c, d, 0xe8)), s);
}

template <int s>
KP_TARGET_AVX512 inline void step_h(vec& a, vec b, vec c, vec d, vec x) {
    // H(b, c, d) = b ^ c ^ d
    const vec k = _mm512_set1_epi32(static_cast<int>(round3_constant));
    a = _mm512_rol_epi32(
        _mm512_add_epi32(_mm512_add_epi32(a, _mm512_add_epi32(x, k)), _mm512_ternarylogic_epi32(b, c, d, 0x96)), s);
}

KP_TARGET_AVX512 void compress(state_rows state, const std::uint8_t* const from[md4_lanes_max], std::size_t blocks) {
    vec a = _mm512_load_si512(state[0]);
    vec b = _mm512_load_si512(state[1]);
    vec c = _mm512_load_si512(state[2]);
    vec d = _mm512_load_si512(state[3]);
    for (std::size_t block = 0; block < blocks; ++block) {
        vec x[16];
        load_words(from, block * 64, x);
        const vec a0 = a, b0 = b, c0 = c, d0 = d;
        KP_MD4_STEPS(step_f, step_g, step_h, x);
        a = _mm512_add_epi32(a, a0);
        b = _mm512_add_epi32(b, b0);
        c = _mm512_add_epi32(c, c0);
        d = _mm512_add_epi32(d, d0);
    }
    _mm512_store_si512(state[0], a);
    _mm512_store_si512(state[1], b);
    _mm512_store_si512(state[2], c);
    _mm512_store_si512(state[3], d);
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

template <int s>
KP_TARGET_AVX2 inline void step_f(vec& a, vec b, vec c, vec d, vec x) {
    // F(b, c, d) = d ^ (b & (c ^ d))
    const vec f = _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
    a = rotate<s>(_mm256_add_epi32(_mm256_add_epi32(a, x), f));
}

template <int s>
KP_TARGET_AVX2 inline void step_g(vec& a, vec b, vec c, vec d, vec x) {
    // G(b, c, d) = (b & c) | (d & (b | c))
    const vec k = _mm256_set1_epi32(static_cast<int>(round2_constant));
    const vec g = _mm256_or_si256(_mm256_and_si256(b, c), _mm256_and_si256(d, _mm256_or_si256(b, c)));
    a = rotate<s>(_mm256_add_epi32(_mm256_add_epi32(a, _mm256_add_epi32(x, k)), g));
}

template <int s>
KP_TARGET_AVX2 inline void step_h(vec& a, vec b, vec c, vec d, vec x) {
    const vec k = _mm256_set1_epi32(static_cast<int>(round3_constant));
    const vec h = _mm256_xor_si256(_mm256_xor_si256(b, c), d);
    a = rotate<s>(_mm256_add_epi32(_mm256_add_epi32(a, _mm256_add_epi32(x, k)), h));
}

// Messages first .. first + 7 of the state.
KP_TARGET_AVX2 void compress(state_rows state, std::size_t first, const std::uint8_t* const from[width],
                             std::size_t blocks) {
    const auto row = [&](int w) { return reinterpret_cast<vec*>(state[w] + first); };
    vec a = _mm256_loadu_si256(row(0));
    vec b = _mm256_loadu_si256(row(1));
    vec c = _mm256_loadu_si256(row(2));
    vec d = _mm256_loadu_si256(row(3));
    for (std::size_t block = 0; block < blocks; ++block) {
        vec x[16];
        load_half(from, block * 64, x);
        load_half(from, block * 64 + 32, x + 8);
        const vec a0 = a, b0 = b, c0 = c, d0 = d;
        KP_MD4_STEPS(step_f, step_g, step_h, x);
        a = _mm256_add_epi32(a, a0);
        b = _mm256_add_epi32(b, b0);
        c = _mm256_add_epi32(c, c0);
        d = _mm256_add_epi32(d, d0);
    }
    _mm256_storeu_si256(row(0), a);
    _mm256_storeu_si256(row(1), b);
    _mm256_storeu_si256(row(2), c);
    _mm256_storeu_si256(row(3), d);
}

}  // namespace avx2

#undef KP_MD4_STEPS

// ---- scalar: the MD4 transform of the hash library, one message at a time ----

void compress_scalar(std::uint32_t digest[4], const std::uint8_t* from, std::size_t blocks) {
    for (std::size_t block = 0; block < blocks; ++block) {
        std::uint32_t words[16];
        std::memcpy(words, from + block * 64, sizeof(words));
        CryptoPP::Weak::MD4::Transform(digest, words);
    }
}

}  // namespace

std::vector<md4_lanes_path> md4_lanes_paths() {
    return hash_lanes::paths<md4_lanes_path>(hash_lanes::runs_avx2(), hash_lanes::runs_avx512f());
}

md4_lanes_path md4_lanes_best_path() {
    static const md4_lanes_path best = md4_lanes_paths().back();
    return best;
}

md4_lanes_path md4_lanes_best_path(std::size_t count) {
    // A pass of 16 lanes runs about 6 times the scalar rate of one message, a
    // pass of 8 about 2.6 times.
    return count < 3 ? md4_lanes_path::scalar : md4_lanes_best_path();
}

const char* md4_lanes_path_name(md4_lanes_path path) { return hash_lanes::path_name(path); }

std::size_t md4_lanes_width(md4_lanes_path path) { return hash_lanes::path_width(path); }

md4_lanes::md4_lanes(std::size_t count, md4_lanes_path path)
    : _count(std::clamp<std::size_t>(count, 1, md4_lanes_max)), _path(path) {
    restart();
}

void md4_lanes::restart() {
    _open = (1u << _count) - 1u;
    _length = 0;
    for (int w = 0; w < 4; ++w) std::fill(std::begin(_state[w]), std::end(_state[w]), initial_state[w]);
}

void md4_lanes::compress(const std::uint8_t* const from[], std::size_t blocks) {
    hash_lanes::compress<4>(_path, _open, _count, _state, from, blocks, avx512::compress, avx2::compress,
                            compress_scalar);
}

void md4_lanes::update(const std::uint8_t* const data[], std::size_t length) {
    hash_lanes::feed(_pending, _count, _open, _length, data, length,
                     [this](const std::uint8_t* const rows[], std::size_t blocks) { compress(rows, blocks); });
}

void md4_lanes::finish_message(std::size_t message, std::uint8_t out[md4_digest_size]) {
    if (!is_open(message)) return;
    std::uint32_t digest[4] = {_state[0][message], _state[1][message], _state[2][message], _state[3][message]};
    // MD4 ends with the length in bits little-endian.
    std::uint8_t tail[2 * block_size];
    compress_scalar(digest, tail, hash_lanes::pad(_pending[message], _length, length_order::little, tail));
    std::memcpy(out, digest, md4_digest_size);
    _open &= ~(1u << message);
}

void md4_lanes::finish(std::uint8_t (*out)[md4_digest_size]) {
    for (std::size_t i = 0; i < _count; ++i) finish_message(i, out[i]);
    restart();
}
