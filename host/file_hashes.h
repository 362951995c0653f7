// The eD2k and AICH hashes of a local file, from one pass over its bytes, as
// kp_host link prints them and kp_host get checks a finished download.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/aich_hash.h"
#include "runtime/kademlia_uint128.h"

struct file_hashes {
    std::uint64_t size = 0;
    kademlia_uint128 file_hash;
    // One per part from 9728000 bytes on (an exact multiple adds the hash of
    // the empty last part); empty below one part.
    std::vector<kademlia_uint128> part_hashes;
    aich_hash aich_root;
};

enum class file_hash_result {
    done,
    cannot_open,   // missing or unreadable
    not_a_file,    // a folder or another kind of file
    bad_size,      // 0 bytes, or more than a link can name
    read_failed,   // a read failed midway
    changed,       // the size changed while the file was read
};

// Hashes the file at `path`. On anything but done, `error` holds one line
// that names the file and says what is wrong.
file_hash_result hash_file(const std::string& path, file_hashes& out, std::string& error);

// The eD2k hashes of the file at `path` alone (size, file hash and part
// hashes; the AICH root stays empty), its parts hashed side by side on up to
// `threads` threads. Results and errors as hash_file.
file_hash_result hash_file_ed2k(const std::string& path, file_hashes& out, std::string& error, unsigned threads);
