#include "host/file_hashes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

// Each part is read in pieces of this size.
constexpr std::size_t read_size = 1 << 20;
// The AICH blocks of a whole part: 52 of 184320 bytes and one of 143360.
constexpr std::uint64_t blocks_per_part = (ed2k_part_size + aich_block_size - 1) / aich_block_size;
// The most threads that hash one file.
constexpr unsigned max_hash_threads = 16;

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

// The checks made of an open file before and after it is hashed: done with
// its size in `size`, or the reason it cannot be hashed.
file_hash_result check_file(int fd, const std::string& path, std::uint64_t& size, std::string& error) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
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
    size = static_cast<std::uint64_t>(info.st_size);
    if (size == 0 || size > max_link_file_size) {
        error = "'" + path + "' has " + std::to_string(size) + " bytes; an ed2k link names 1 to " +
                std::to_string(max_link_file_size) + " bytes";
        return file_hash_result::bad_size;
    }
    return file_hash_result::done;
}

enum class part_read { ok, failed, short_read };

// The hashes of one part: its MD4 and, when `blocks` is not null, the SHA-1
// of each of its AICH blocks, written to blocks[0], blocks[1], ...
class part_hasher {
public:
    explicit part_hasher(sha1_hash* blocks) : _blocks_ptr(blocks) {}

    void update(const std::uint8_t* data, std::size_t length) {
        md4_update(&_part, data, length);
        if (_blocks_ptr == nullptr) return;
        while (length > 0) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length, aich_block_size - _in_block));
            sha1_update(&_block, data, take);
            data += take;
            length -= take;
            _in_block += take;
            if (_in_block == aich_block_size) finish_block();
        }
    }

    void finish(md4_hash& part_hash) {
        md4_finish(&_part, part_hash.data());
        if (_blocks_ptr != nullptr && _in_block > 0) finish_block();
    }

private:
    void finish_block() {
        sha1_finish(&_block, _blocks_ptr->data());
        ++_blocks_ptr;
        _in_block = 0;
    }

    md4_context _part;
    sha1_context _block;
    std::uint64_t _in_block = 0;
    sha1_hash* _blocks_ptr;
};

// Hashes `length` bytes of `fd` from `start` into `hasher`. On a failed read
// `read_errno` holds the error.
part_read hash_range(int fd, std::uint64_t start, std::uint64_t length, std::uint8_t* buffer, part_hasher& hasher,
                     int& read_errno) {
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, read_size));
        const ssize_t count = ::pread(fd, buffer, want, static_cast<off_t>(start));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            read_errno = errno;
            return part_read::failed;
        }
        if (count == 0) return part_read::short_read;
        hasher.update(buffer, static_cast<std::size_t>(count));
        start += static_cast<std::uint64_t>(count);
        length -= static_cast<std::uint64_t>(count);
    }
    return part_read::ok;
}

// The AICH tree over the SHA-1 of a file's blocks (blocks_per_part slots per
// part, part after part).
class aich_tree {
public:
    explicit aich_tree(const std::vector<sha1_hash>& blocks) : _blocks(blocks) {}

    // The hash of the node over [start, start + size), the left or the right
    // child of its parent.
    sha1_hash node(std::uint64_t start, std::uint64_t size, bool left) const {
        if (size <= aich_block_size) {
            const std::uint64_t index =
                start / ed2k_part_size * blocks_per_part + start % ed2k_part_size / aich_block_size;
            return _blocks[static_cast<std::size_t>(index)];
        }
        const std::uint64_t unit = size <= ed2k_part_size ? aich_block_size : ed2k_part_size;
        const std::uint64_t units = (size + unit - 1) / unit;
        const std::uint64_t left_size = (left ? units + 1 : units) / 2 * unit;
        const sha1_hash first = node(start, left_size, true);
        const sha1_hash second = node(start + left_size, size - left_size, false);
        sha1_context context;
        sha1_update(&context, first.data(), first.size());
        sha1_update(&context, second.data(), second.size());
        sha1_hash out;
        sha1_finish(&context, out.data());
        return out;
    }

private:
    const std::vector<sha1_hash>& _blocks;
};

// The file hash and the part hashes a link names, from the MD4 of each part.
void set_link_hashes(std::vector<md4_hash> parts, file_hashes& out) {
    if (parts.size() == 1) {
        out.file_hash = parts[0];
        out.part_hashes.clear();
        return;
    }
    md4_context all;
    for (const md4_hash& hash : parts) md4_update(&all, hash.data(), hash.size());
    md4_finish(&all, out.file_hash.data());
    out.part_hashes = std::move(parts);
}

file_hash_result hash_parts(const std::string& path, file_hashes& out, std::string& error, unsigned threads,
                            bool with_aich) {
    const fd_closer file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return file_hash_result::cannot_open;
    }
    std::uint64_t size = 0;
    if (const file_hash_result checked = check_file(file.fd, path, size, error); checked != file_hash_result::done)
        return checked;

    // Part i covers [i * part size, min(size, (i + 1) * part size)); an exact
    // multiple ends with an empty part.
    const std::uint64_t parts = size / ed2k_part_size + 1;
    std::vector<md4_hash> part_hashes(static_cast<std::size_t>(parts));
    std::vector<sha1_hash> blocks(with_aich ? static_cast<std::size_t>(parts * blocks_per_part) : 0);
    std::atomic<std::uint64_t> next{0};
    std::atomic<part_read> outcome{part_read::ok};
    std::atomic<int> failure{0};
    const auto work = [&] {
        std::vector<std::uint8_t> buffer(read_size);
        for (std::uint64_t i = next++; i < parts && outcome == part_read::ok; i = next++) {
            const std::uint64_t start = i * ed2k_part_size;
            part_hasher hasher(with_aich ? &blocks[static_cast<std::size_t>(i * blocks_per_part)] : nullptr);
            int read_errno = 0;
            const part_read read =
                hash_range(file.fd, start, std::min(size - start, ed2k_part_size), buffer.data(), hasher, read_errno);
            if (read != part_read::ok) {
                if (read == part_read::failed) failure = read_errno;
                outcome = read;
                return;
            }
            hasher.finish(part_hashes[static_cast<std::size_t>(i)]);
        }
    };
    const auto count = static_cast<unsigned>(std::clamp<std::uint64_t>(threads, 1, parts));
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < count; ++i) helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers) helper.join();

    if (outcome == part_read::failed) {
        error = "reading '" + path + "' failed: " + std::strerror(failure);
        return file_hash_result::read_failed;
    }
    std::uint64_t now_size = 0;
    std::string ignored;
    if (outcome != part_read::ok || check_file(file.fd, path, now_size, ignored) != file_hash_result::done ||
        now_size != size) {
        error = "'" + path + "' changed while it was read";
        return file_hash_result::changed;
    }
    out = file_hashes{};
    out.size = size;
    set_link_hashes(std::move(part_hashes), out);
    if (with_aich) out.aich_root = aich_tree(blocks).node(0, size, true);
    return file_hash_result::done;
}

unsigned hash_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, max_hash_threads); }

}  // namespace

file_hash_result hash_file_ed2k(const std::string& path, file_hashes& out, std::string& error, unsigned threads) {
    return hash_parts(path, out, error, threads, false);
}

file_hash_result hash_file(const std::string& path, file_hashes& out, std::string& error) {
    return hash_parts(path, out, error, hash_threads(), true);
}

std::vector<file_hash_result> hash_files(const std::vector<std::string>& paths, std::vector<file_hashes>& out,
                                         std::vector<std::string>& errors, unsigned threads) {
    std::vector<file_hash_result> results(paths.size(), file_hash_result::done);
    out.assign(paths.size(), file_hashes{});
    errors.assign(paths.size(), std::string());
    if (paths.empty()) return results;
    if (threads == 0) threads = hash_threads();
    const auto workers = static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, paths.size()));
    // The threads left over go to the parts of each file.
    const unsigned per_file = std::max(1u, threads / workers);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < paths.size(); i = next++)
            results[i] = hash_parts(paths[i], out[i], errors[i], per_file, true);
    };
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < workers; ++i) helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers) helper.join();
    return results;
}
