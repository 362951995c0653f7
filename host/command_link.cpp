#include "host/command_link.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emule/emule_data_manager/aich_hash_tree.h"
#include "platform/hash/hash.h"
#include "runtime/block_size.h"
#include "task/ed2k_file_link.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// The file is read in pieces of this size.
constexpr std::size_t read_size = 1 << 20;

int fail(const std::string& reason, int code) {
    std::fprintf(stderr, "kp_host: link: %s\n", reason.c_str());
    return code;
}

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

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

int link_command(const host_options& options) {
    if (options.arguments.size() != 1) return fail("takes one FILE; try 'kp_host link FILE'", exit_usage);
    const std::string& path = options.arguments[0];

    std::unique_ptr<std::FILE, file_closer> file(std::fopen(path.c_str(), "rb"));
    if (!file) return fail("cannot open '" + path + "': " + std::strerror(errno), exit_usage);
    struct stat info {};
    if (::fstat(::fileno(file.get()), &info) != 0) {
        return fail("cannot read '" + path + "': " + std::strerror(errno), exit_usage);
    }
    if (S_ISDIR(info.st_mode)) return fail("'" + path + "' is a folder, not a file", exit_usage);
    if (!S_ISREG(info.st_mode)) return fail("'" + path + "' is not a regular file", exit_usage);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size == 0 || size > ed2k_file_link::max_file_size) {
        return fail("'" + path + "' has " + std::to_string(size) + " bytes; an ed2k link names 1 to " +
                        std::to_string(ed2k_file_link::max_file_size) + " bytes",
                    exit_usage);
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
    if (std::ferror(file.get())) return fail("reading '" + path + "' failed: " + std::strerror(errno), exit_failure);
    if (total != size || !aich.finish()) return fail("'" + path + "' changed while it was read", exit_failure);

    kademlia_uint128 file_hash;
    std::vector<kademlia_uint128> part_hashes;
    ed2k.finish(file_hash, part_hashes);

    ed2k_file_link link(base_name(path), size, file_hash.data());
    link.set_aich_hash(tree.get_hash().data());
    link.set_part_hashes(part_hashes);
    std::uint32_t flags = ed2k_file_link::with_aich_hash;
    if (!part_hashes.empty()) flags |= ed2k_file_link::with_part_hashes;
    std::string text;
    link.to_string(text, flags);
    std::printf("%s\n", text.c_str());
    return exit_ok;
}
