// The sizes and rules of part transfer: how much a part request asks for,
// how a block to upload is cut into packets, which files are sent plain, and
// how large a compressed block may be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// A part request names up to three blocks of at most this many bytes each.
inline constexpr std::size_t requested_blocks = 3;
inline constexpr std::uint32_t max_request_block_size = 61440;

// Files of this size or more are requested in the 64-bit form (to peers that
// support large files); their data goes in the 64-bit form only above it.
inline constexpr std::uint64_t large_file_threshold = 4290048000ull;
static_assert(large_file_threshold == 0xFFB4F000ull);

// Data packets carry the rest of a block when at most this many bytes
// remain, else this chunk size.
inline constexpr std::uint32_t max_last_chunk = 16383;
inline constexpr std::uint32_t data_chunk = 8192;

// The room a block to upload is compressed into; an upload block is at most
// 184320 bytes, far below it.
inline constexpr std::size_t compress_output_size = 737280;
inline constexpr int compress_level = 9;

// The bytes of the next data packet when `remaining` bytes of a block are
// still to go.
constexpr std::uint32_t next_chunk(std::uint32_t remaining) {
    return remaining > max_last_chunk ? data_chunk : remaining;
}

// The largest zlib stream that any compressor produces for `length` bytes at
// any level and strategy: the larger of deflate's bounds for blocks with
// fixed codes and for stored blocks, plus the 6 bytes of the zlib wrapper.
constexpr std::uint64_t max_deflated_size(std::uint64_t length) {
    const std::uint64_t fixed = length + (length >> 3) + (length >> 8) + (length >> 9) + 4;
    const std::uint64_t stored = length + (length >> 5) + (length >> 7) + (length >> 11) + 7;
    return (fixed > stored ? fixed : stored) + 6;
}

// True for the names of archives, whose data is sent plain: the extension
// from the last dot on, in any case, is .zip, .rar, .cbz, .cbr, .ace or .ogm.
bool is_archive_name(std::string_view name);
