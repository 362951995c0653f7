#include "host/file_hashes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "emule/emule_data_manager/aich_hash_tree.h"
#include "platform/hash/hash.h"
#include "runtime/block_size.h"
#include "task/ed2k_file_link.h"

namespace {

// The file is read in pieces of this size.
constexpr std::size_t read_size = 1 << 20;

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The MD4 hashes of a file's parts as an eD2k link names them: below one
// part the file hash alone; from there on one hash per part, an exact
// multiple of the part size adding the hash of the empty last part, and
// the file hash is the MD4 of all part hashes.
class ed2k_hasher {
public:
    void update(const std::uint8_t* data, std::size_t length) {
        while (length > 0) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length, emule_part_size - _in_part));
            md4_update(&_part, data, take);
            data += take;
            length -= take;
            _in_part += take;
            _size += take;
            if (_in_part == emule_part_size) finish_part();
        }
    }

    void finish(kademlia_uint128& file_hash, std::vector<kademlia_uint128>& part_hashes) {
        if (_size < emule_part_size) {
            std::uint8_t digest[md4_digest_size];
            md4_finish(&_part, digest);
            file_hash = kademlia_uint128(digest);
            part_hashes.clear();
            return;
        }
        finish_part();
        md4_context all;
        for (const auto& hash : _parts) md4_update(&all, hash.data(), kademlia_uint128::size);
        std::uint8_t digest[md4_digest_size];
        md4_finish(&all, digest);
        file_hash = kademlia_uint128(digest);
        part_hashes = _parts;
    }

private:
    void finish_part() {
        std::uint8_t digest[md4_digest_size];
        md4_finish(&_part, digest);
        _parts.emplace_back(digest);
        _in_part = 0;
    }

    md4_context _part;
    std::uint64_t _in_part = 0;
    std::uint64_t _size = 0;
    std::vector<kademlia_uint128> _parts;
};

}  // namespace

file_hash_result hash_file(const std::string& path, file_hashes& out, std::string& error) {
    std::unique_ptr<std::FILE, file_closer> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return file_hash_result::cannot_open;
    }
    struct stat info {};
    if (::fstat(::fileno(file.get()), &info) != 0) {
        error = "cannot read '" + path + "': " + std::strerror(errno);
        return file_hash_result::cannot_open;
    }
    if (S_ISDIR(info.st_mode)) {
        error = "'" + path + "' is a folder, not a file";
        return file_hash_result::not_a_file;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "'" + path + "' is not a regular file";
        return file_hash_result::not_a_file;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size == 0 || size > ed2k_file_link::max_file_size) {
        error = "'" + path + "' has " + std::to_string(size) + " bytes; an ed2k link names 1 to " +
                std::to_string(ed2k_file_link::max_file_size) + " bytes";
        return file_hash_result::bad_size;
    }

    AICH_hash_tree tree(size);
    aich_file_hasher aich(tree);
    ed2k_hasher ed2k;
    std::vector<std::uint8_t> buffer(read_size);
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (count == 0) break;
        total += count;
        if (total > size) break;
        aich.update(buffer.data(), count);
        ed2k.update(buffer.data(), count);
    }
    if (std::ferror(file.get())) {
        error = "reading '" + path + "' failed: " + std::strerror(errno);
        return file_hash_result::read_failed;
    }
    if (total != size || !aich.finish()) {
        error = "'" + path + "' changed while it was read";
        return file_hash_result::changed;
    }
    out.size = size;
    ed2k.finish(out.file_hash, out.part_hashes);
    out.aich_root = tree.get_hash();
    return file_hash_result::done;
}
