// What the MD4 and SHA-1 lanes (md4_lanes.cpp, sha1_lanes.cpp) share: the
// transposes that turn 64-byte blocks of 16 (AVX-512) or 8 (AVX2) messages
// into columns of 32-bit words, the processor checks, the choice of the
// bytes a lane without an open message reads, the bookkeeping of the bytes
// of each message's unfinished block, and the padding of a message's last
// block. Only those two files include it.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace hash_lanes {

// The most messages one context hashes at once, and the block both digests
// hash.
inline constexpr std::size_t max_lanes = 16;
inline constexpr std::size_t block_size = 64;

// The 32-bit words of a block are read from memory little-endian; SHA-1
// swaps their bytes after the transpose.
static_assert(std::endian::native == std::endian::little, "the hash lanes assume a little-endian processor");

inline bool runs_avx512f() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}

inline bool runs_avx512bw() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw");
}

inline bool runs_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// GCC 12's AVX-512 intrinsics start their results from a deliberately
// undefined register (_mm512_undefined_epi32), which its flow analysis takes
// for an uninitialised read once they are inlined (a certain one where they
// are inlined into an inline function). The files that include this wrap
// their own AVX-512 code in a guard too.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace avx512 {

// The 16 words of one block of each of 16 messages, turned from rows (one
// message per register) into columns (word w of every message in x[w]).
__attribute__((target("avx512f"))) inline void load_words(const std::uint8_t* const from[max_lanes], std::size_t offset,
                                                          __m512i x[16]) {
    __m512i r[16];
    for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(from[i] + offset);
    __m512i t[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    // u[4g + k] holds words k, k + 4, k + 8, k + 12 (one per 128-bit lane) of
    // messages 4g .. 4g + 3.
    __m512i u[16];
    for (int g = 0; g < 4; ++g) {
        u[4 * g + 0] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
        u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
    }
    for (int k = 0; k < 4; ++k) {
        const __m512i v0 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0x88);
        const __m512i v1 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0xdd);
        const __m512i w0 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0x88);
        const __m512i w1 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0xdd);
        x[k] = _mm512_shuffle_i32x4(v0, w0, 0x88);
        x[k + 8] = _mm512_shuffle_i32x4(v0, w0, 0xdd);
        x[k + 4] = _mm512_shuffle_i32x4(v1, w1, 0x88);
        x[k + 12] = _mm512_shuffle_i32x4(v1, w1, 0xdd);
    }
}

}  // namespace avx512

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace avx2 {

// The messages one AVX2 pass hashes.
inline constexpr std::size_t width = 8;

// Each 32-bit word rotated left by s (AVX2 has no rotate instruction).
template <int s>
__attribute__((target("avx2"))) inline __m256i rotate(__m256i v) {
    return _mm256_or_si256(_mm256_slli_epi32(v, s), _mm256_srli_epi32(v, 32 - s));
}

// Words first .. first + 7 of one block of each of 8 messages, as columns:
// word first + w of every message in x[w].
__attribute__((target("avx2"))) inline void load_half(const std::uint8_t* const from[width], std::size_t offset,
                                                      __m256i x[8]) {
    __m256i r[8];
    for (std::size_t i = 0; i < width; ++i)
        r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from[i] + offset));
    __m256i t[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    // u[4g + k] holds words k and k + 4 (one per 128-bit lane) of messages
    // 4g .. 4g + 3.
    __m256i u[8];
    for (int g = 0; g < 2; ++g) {
        u[4 * g + 0] = _mm256_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 1] = _mm256_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 2] = _mm256_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
        u[4 * g + 3] = _mm256_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
    }
    for (int k = 0; k < 4; ++k) {
        x[k] = _mm256_permute2x128_si256(u[k], u[4 + k], 0x20);
        x[k + 4] = _mm256_permute2x128_si256(u[k], u[4 + k], 0x31);
    }
}

}  // namespace avx2

// What follows serves md4_lanes and sha1_lanes alike: Path is the context's
// path enumeration (scalar, avx2, avx512).

// The paths a processor runs, scalar first and the fastest last.
template <class Path>
std::vector<Path> paths(bool with_avx2, bool with_avx512) {
    std::vector<Path> out{Path::scalar};
    if (with_avx2) out.push_back(Path::avx2);
    if (with_avx512) out.push_back(Path::avx512);
    return out;
}

template <class Path>
const char* path_name(Path path) {
    switch (path) {
    case Path::avx512:
        return "avx512";
    case Path::avx2:
        return "avx2";
    case Path::scalar:
        break;
    }
    return "scalar";
}

// The messages one pass of the path hashes.
template <class Path>
std::size_t path_width(Path path) {
    switch (path) {
    case Path::avx512:
        return max_lanes;
    case Path::avx2:
        return avx2::width;
    case Path::scalar:
        break;
    }
    return 1;
}

// A context's running state, word-major: state[w][i] is word w of message i.
using state_rows = std::uint32_t (*)[max_lanes];

// Bit `i` of `open` is set while message i is open.
inline bool is_open(std::uint32_t open, std::size_t message) {
    return message < max_lanes && (open >> message & 1u) != 0;
}

// The rows every lane of a pass reads: an open message's own, and for a
// lane without an open message those of the first open one (its state is
// dropped). `open` must not be 0.
inline void choose_rows(std::uint32_t open, const std::uint8_t* const from[], const std::uint8_t* rows[max_lanes]) {
    const std::uint8_t* stand_in = from[std::countr_zero(open)];
    for (std::size_t i = 0; i < max_lanes; ++i) rows[i] = is_open(open, i) ? from[i] : stand_in;
}

// Hashes `blocks` blocks of every open message of `count` on `path` into
// state (`words` words per message), message i's from from[i] on: 16 lanes
// in one pass of pass16(state, rows, blocks), 8 in each pass of pass8(state,
// first, rows, blocks) that holds an open message, or one message after the
// other with scalar(digest, bytes, blocks).
template <std::size_t words, class Path, class Pass16, class Pass8, class Scalar>
void compress(Path path, std::uint32_t open, std::size_t count, state_rows state, const std::uint8_t* const from[],
              std::size_t blocks, Pass16&& pass16, Pass8&& pass8, Scalar&& scalar) {
    if (open == 0 || blocks == 0) return;
    const std::uint8_t* rows[max_lanes];
    choose_rows(open, from, rows);
    switch (path) {
    case Path::avx512:
        pass16(state, rows, blocks);
        return;
    case Path::avx2:
        for (std::size_t first = 0; first < max_lanes; first += avx2::width)
            if ((open >> first & 0xffu) != 0) pass8(state, first, rows + first, blocks);
        return;
    case Path::scalar:
        break;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!is_open(open, i)) continue;
        std::uint32_t digest[words];
        for (std::size_t w = 0; w < words; ++w) digest[w] = state[w][i];
        scalar(digest, rows[i], blocks);
        for (std::size_t w = 0; w < words; ++w) state[w][i] = digest[w];
    }
}

// Adds `length` bytes to each open message of `count` (message i's from
// data[i]), of which `fed` bytes each were fed before: whole blocks go to
// compress(rows, blocks), which hashes `blocks` blocks of every open
// message, message i's from rows[i] on; the bytes of the unfinished block
// wait in pending[i].
template <class Compress>
void feed(std::uint8_t (*pending)[block_size], std::size_t count, std::uint32_t open, std::uint64_t& fed,
          const std::uint8_t* const data[], std::size_t length, Compress&& compress) {
    if (open == 0 || length == 0) return;
    const std::uint8_t* at[max_lanes] = {};
    for (std::size_t i = 0; i < count; ++i) at[i] = is_open(open, i) ? data[i] : nullptr;
    const auto waiting = static_cast<std::size_t>(fed % block_size);
    fed += length;
    if (waiting != 0) {
        const std::size_t take = std::min(length, block_size - waiting);
        for (std::size_t i = 0; i < count; ++i) {
            if (at[i] == nullptr) continue;
            std::memcpy(pending[i] + waiting, at[i], take);
            at[i] += take;
        }
        length -= take;
        if (waiting + take < block_size) return;
        const std::uint8_t* rows[max_lanes];
        for (std::size_t i = 0; i < max_lanes; ++i) rows[i] = pending[i];
        compress(rows, 1);
    }
    const std::size_t blocks = length / block_size;
    if (blocks != 0) compress(at, blocks);
    const std::size_t rest = length % block_size;
    for (std::size_t i = 0; i < count; ++i)
        if (at[i] != nullptr && rest != 0) std::memcpy(pending[i], at[i] + blocks * block_size, rest);
}

// The order of the bit length that ends a padded message.
enum class length_order { little, big };

// Writes the last blocks of a message of `length` bytes into tail: the
// length % 64 bytes still pending, a 1 bit, zeros up to 8 bytes before a
// block's end, and the length in bits. Returns the blocks written, 1 or 2.
inline std::size_t pad(const std::uint8_t pending[block_size], std::uint64_t length, length_order order,
                       std::uint8_t tail[2 * block_size]) {
    std::memset(tail, 0, 2 * block_size);
    const auto waiting = static_cast<std::size_t>(length % block_size);
    std::memcpy(tail, pending, waiting);
    tail[waiting] = 0x80;
    const std::size_t blocks = waiting < block_size - 8 ? 1 : 2;
    std::uint64_t bits = length * 8;
    if (order == length_order::big) bits = __builtin_bswap64(bits);
    std::memcpy(tail + blocks * block_size - 8, &bits, sizeof(bits));
    return blocks;
}

}  // namespace hash_lanes
