// SHA-1 of several messages at once, one message per SIMD lane.
//
// The AICH blocks of a part (184320 bytes each, 53 to a full part) are
// independent messages of the same length, so their SHA-1s can run side by
// side in the lanes of one vector register: 16 lanes with AVX-512 (F and
// BW), 8 with AVX2 (a context of more messages makes two passes), one after
// the other on the hash library's scalar SHA-1 transform (SHA-NI where the
// processor has it) otherwise, and for a few messages, where that is faster.
// The digests are the same on every path.
//
// Streaming use:
//   sha1_lanes lanes(count);                 // count messages, 1 to sha1_lanes_max
//   lanes.update(data, length);             // length bytes of each open message:
//                                           //   message i's from data[i]
//   lanes.finish_message(i, digest);        // ends message i early (optional)
//   lanes.finish(digests);                  // ends every open message
//
// - update(data, length) adds length bytes to every open message, the same
//   number to each; data[i] points at message i's bytes (it may be null for
//   a message already finished, and for every i when length is 0). Any
//   lengths may be fed in any number of calls.
// - finish_message(i, out) writes message i's digest (sha1_digest_size bytes)
//   and closes it; the other messages go on. This is how messages of
//   different lengths share a context: feed them all while the shortest
//   runs, finish it, feed the rest.
// - finish(out) writes the digest of each message still open to out[i]
//   (out[i] of a closed message is left as it is) and begins `count` new
//   messages, so the context can be used again at once.
//
// The caller owns the context; it holds live state and cannot be copied.
// Different threads may use different contexts at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/hash/hash.h"

// The most messages one context hashes at once.
inline constexpr std::size_t sha1_lanes_max = 16;

// The code that runs the lanes.
enum class sha1_lanes_path {
    scalar,  // each message on the scalar SHA-1, in turn
    avx2,    // 8 messages per pass
    avx512,  // 16 messages per pass (AVX-512F and AVX-512BW)
};

// The paths this processor runs, scalar first and the fastest last.
std::vector<sha1_lanes_path> sha1_lanes_paths();

// The fastest path of sha1_lanes_paths() for many messages.
sha1_lanes_path sha1_lanes_best_path();

// The fastest path for `count` messages, what a context uses by default: a
// vector pass costs about the same whatever number of its lanes is used, and
// a few messages run faster on the scalar path.
sha1_lanes_path sha1_lanes_best_path(std::size_t count);

// The path's name: "scalar", "avx2" or "avx512".
const char* sha1_lanes_path_name(sha1_lanes_path path);

// The messages one pass of the path hashes: 1, 8 or 16. A caller that
// groups messages for a context fills it best with this many.
std::size_t sha1_lanes_width(sha1_lanes_path path);

class sha1_lanes {
public:
    // `count` messages (clamped to 1..sha1_lanes_max) on the given path, which
    // must be one of sha1_lanes_paths(); without one, on the fastest for count.
    explicit sha1_lanes(std::size_t count) : sha1_lanes(count, sha1_lanes_best_path(count)) {}
    sha1_lanes(std::size_t count, sha1_lanes_path path);
    sha1_lanes(const sha1_lanes&) = delete;
    sha1_lanes& operator=(const sha1_lanes&) = delete;

    std::size_t count() const { return _count; }
    sha1_lanes_path path() const { return _path; }
    bool is_open(std::size_t message) const { return message < _count && (_open >> message & 1u) != 0; }

    void update(const std::uint8_t* const data[], std::size_t length);
    void finish_message(std::size_t message, std::uint8_t out[sha1_digest_size]);
    void finish(std::uint8_t (*out)[sha1_digest_size]);

private:
    void restart();
    // Hashes `blocks` 64-byte blocks of every open message, message i's
    // from from[i] on.
    void compress(const std::uint8_t* const from[], std::size_t blocks);

    std::size_t _count;
    sha1_lanes_path _path;
    std::uint32_t _open = 0;
    // Bytes fed to each open message so far.
    std::uint64_t _length = 0;
    // The running state, word-major: _state[w][i] is word w of message i.
    alignas(64) std::uint32_t _state[5][sha1_lanes_max];
    // The bytes of each message's unfinished block: _length % 64 of them.
    alignas(64) std::uint8_t _pending[sha1_lanes_max][64];
};
