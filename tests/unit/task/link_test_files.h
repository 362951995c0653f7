// Files cut at the eD2k part and AICH block boundaries (1, 184320, 9727999,
// 9728000, 9728001 and 3 x 9728000 + 5 bytes) in a temporary folder, and
// the hashes a link of each names: the MD4 file hash, the part hashes and
// the AICH root, computed from the file on disk with the platform hash
// library and the kernel's AICH tree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "emule/emule_data_manager/aich_hash_tree.h"
#include "platform/hash/hash.h"
#include "runtime/block_size.h"
#include "runtime/kademlia_uint128.h"
#include "unit/runtime/temp_folder.h"

struct link_test_file {
    std::string path;
    std::uint64_t size;
};

class link_test_files {
public:
    link_test_files() {
        const std::uint64_t sizes[] = {
            1, aich_block_size, emule_part_size - 1, emule_part_size, emule_part_size + 1, 3 * emule_part_size + 5};
        std::uint32_t state = 0x9E3779B9u;
        for (const std::uint64_t size : sizes) {
            link_test_file file{_folder / ("file_" + std::to_string(size) + ".bin"), size};
            std::FILE* out = std::fopen(file.path.c_str(), "wb");
            std::vector<char> chunk(1 << 16);
            for (std::uint64_t left = size; left > 0;) {
                const std::size_t count = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
                for (std::size_t i = 0; i < count; ++i) {
                    state ^= state << 13;
                    state ^= state >> 17;
                    state ^= state << 5;
                    chunk[i] = static_cast<char>(state >> 24);
                }
                std::fwrite(chunk.data(), 1, count, out);
                left -= count;
            }
            std::fclose(out);
            _files.push_back(file);
        }
    }

    const std::vector<link_test_file>& files() const { return _files; }

private:
    temp_folder _folder;
    std::vector<link_test_file> _files;
};

struct file_link_hashes {
    kademlia_uint128 file_hash;
    std::vector<kademlia_uint128> part_hashes;
    aich_hash aich_root;
    bool aich_valid = false;
};

// Below 9728000 bytes the file hash is the MD4 of the data and there are no
// part hashes; from there on each part's MD4 is a part hash, an exact
// multiple of 9728000 adds the MD4 of the empty last part, and the file
// hash is the MD4 of all part hashes.
inline file_link_hashes hash_link_file(const std::string& path) {
    file_link_hashes out;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) return out;
    std::fseek(in, 0, SEEK_END);
    const auto size = static_cast<std::uint64_t>(std::ftell(in));
    std::fseek(in, 0, SEEK_SET);

    AICH_hash_tree tree(size);
    aich_file_hasher aich(tree);
    md4_context part;
    std::vector<kademlia_uint128> parts;
    std::uint64_t in_part = 0;
    std::vector<char> buffer(1 << 16);
    std::size_t count;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
        aich.update(buffer.data(), count);
        for (std::size_t at = 0; at < count;) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(count - at, emule_part_size - in_part));
            md4_update(&part, buffer.data() + at, take);
            at += take;
            in_part += take;
            if (in_part == emule_part_size) {
                std::uint8_t digest[md4_digest_size];
                md4_finish(&part, digest);
                parts.emplace_back(digest);
                in_part = 0;
            }
        }
    }
    std::fclose(in);
    std::uint8_t digest[md4_digest_size];
    md4_finish(&part, digest);
    if (size < emule_part_size) {
        out.file_hash = kademlia_uint128(digest);
    } else {
        parts.emplace_back(digest);
        md4_context all;
        for (const auto& hash : parts) md4_update(&all, hash.data(), kademlia_uint128::size);
        md4_finish(&all, digest);
        out.file_hash = kademlia_uint128(digest);
        out.part_hashes = parts;
    }
    out.aich_valid = aich.finish();
    out.aich_root = tree.get_hash();
    return out;
}
