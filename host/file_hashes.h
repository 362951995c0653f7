// The eD2k and AICH hashes of a local file, as kp_host link and share print
// them and kp_host get checks a finished download. The host computes them
// with its own code over platform/hash, so that its check of a download is
// independent of the kernel's verification.
//
// eD2k: the file is cut into parts of 9728000 bytes; each part's hash is the
// MD4 of its bytes, and a size that is an exact multiple of the part size
// adds the MD4 of an empty last part. A file of one part (below 9728000
// bytes) has that part's MD4 as its file hash and no part hashes; from there
// on the file hash is the MD4 of the part hashes one after the other.
//
// AICH: each part is cut into blocks of 184320 bytes (the last block of a
// part is shorter), each block hashed with SHA-1. The blocks are the leaves of
// a binary tree whose inner nodes hash the concatenation of their two
// children with SHA-1; the root's hash is the file's AICH root. A node that
// spans more than one part splits at a part boundary, one that lies within a
// part at a block boundary: of the n units (parts or blocks) under it, a
// node that is its parent's left child (the root counts as one) gives
// (n + 1) / 2 units to its left child, a right child gives n / 2, and the
// rest goes to the right child. A node of one block is a leaf. The empty
// part of an exact multiple has no AICH block.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hash/hash.h"

using md4_hash = std::array<std::uint8_t, md4_digest_size>;
using sha1_hash = std::array<std::uint8_t, sha1_digest_size>;

// The eD2k part and the AICH block.
inline constexpr std::uint64_t ed2k_part_size = 9728000;
inline constexpr std::uint64_t aich_block_size = 184320;
// The largest file an eD2k link names: 2^38 bytes (256 GiB).
inline constexpr std::uint64_t max_link_file_size = std::uint64_t{1} << 38;

struct file_hashes {
    std::uint64_t size = 0;
    md4_hash file_hash{};
    // One per part from 9728000 bytes on (an exact multiple adds the hash of
    // the empty last part); empty below one part.
    std::vector<md4_hash> part_hashes;
    // Zero when it was not asked for.
    sha1_hash aich_root{};
};

enum class file_hash_result {
    done,
    cannot_open,  // missing or unreadable
    not_a_file,   // a folder or another kind of file
    bad_size,     // 0 bytes, or more than a link can name
    read_failed,  // a read failed midway
    changed,      // the size changed while the file was read
};

// Hashes the file at `path`, eD2k hashes and AICH root, its parts hashed side
// by side on several threads. On anything but done, `error` holds one line
// that names the file and says what is wrong.
file_hash_result hash_file(const std::string& path, file_hashes& out, std::string& error);

// hash_file of each of `paths`, the files hashed side by side on up to
// `threads` threads (0: as many as hash_file uses; the threads beyond one
// per file hash each file's parts): one result, and
// on anything but done one error line, per path, in the order of `paths`.
std::vector<file_hash_result> hash_files(const std::vector<std::string>& paths, std::vector<file_hashes>& out,
                                         std::vector<std::string>& errors, unsigned threads);

// The eD2k hashes of the file at `path` alone (size, file hash and part
// hashes; the AICH root stays zero), its parts hashed side by side on up to
// `threads` threads. Results and errors as hash_file.
file_hash_result hash_file_ed2k(const std::string& path, file_hashes& out, std::string& error, unsigned threads);
