#include "host/file_hashes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/hash/md4_lanes.h"
#include "platform/hash/sha1_lanes.h"

namespace {

// Each part of a group is read in pieces of up to this size, the pieces of
// the group's parts side by side in one buffer.
constexpr std::size_t read_size = 128 << 10;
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

// short_read means the file ended before the expected length, so it shrank after its size was
// taken.
enum class part_read { ok, failed, short_read };

// The SHA-1 of the AICH blocks of a group of parts, side by side: the
// blocks at the same offset of every part are messages of the same length
// (the last part of the file may end sooner), hashed in the lanes of one
// context per block. Block b of part i goes to blocks_of(i)[b].
class aich_group_hasher {
public:
    aich_group_hasher(std::size_t count, const std::uint64_t* lengths, sha1_hash* const* blocks)
        : _count(count), _lengths_ptr(lengths), _blocks_ptr(blocks) {}

    // The next `length` bytes of each part still open, part i's at rows[i],
    // from `position` of every part on.
    void update(const std::uint8_t* const rows[], std::uint64_t position, std::uint64_t length) {
        std::uint64_t offset = 0;
        while (offset < length) {
            const std::uint64_t at = position + offset;
            if (!_lanes) {
                _lanes.emplace(_count);
                // Parts that have ended take no part in this block.
                sha1_hash unused;
                for (std::size_t i = 0; i < _count; ++i)
                    if (_lengths_ptr[i] <= at) _lanes->finish_message(i, unused.data());
            }
            const std::uint64_t take = std::min(length - offset, aich_block_size - at % aich_block_size);
            const std::uint8_t* from[sha1_lanes_max] = {};
            for (std::size_t i = 0; i < _count; ++i)
                if (_lanes->is_open(i)) from[i] = rows[i] + offset;
            _lanes->update(from, static_cast<std::size_t>(take));
            offset += take;
            const std::uint64_t end = at + take;
            const bool block_end = end % aich_block_size == 0;
            bool open = false;
            for (std::size_t i = 0; i < _count; ++i) {
                if (!_lanes->is_open(i)) continue;
                if (block_end || _lengths_ptr[i] == end) {
                    _lanes->finish_message(i, _blocks_ptr[i][(end - 1) / aich_block_size].data());
                } else {
                    open = true;
                }
            }
            if (!open) _lanes.reset();
        }
    }

private:
    std::size_t _count;
    const std::uint64_t* _lengths_ptr;
    sha1_hash* const* _blocks_ptr;
    std::optional<sha1_lanes> _lanes;
};

// Reads exactly `length` bytes of `fd` from `start` into `buffer`. On a
// failed read `read_errno` holds the error; a file that ends early is a
// short read.
part_read read_fully(int fd, std::uint64_t start, std::size_t length, std::uint8_t* buffer, int& read_errno) {
    while (length > 0) {
        const ssize_t count = ::pread(fd, buffer, length, static_cast<off_t>(start));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            read_errno = errno;
            return part_read::failed;
        }
        if (count == 0) return part_read::short_read;
        buffer += count;
        start += static_cast<std::uint64_t>(count);
        length -= static_cast<std::size_t>(count);
    }
    return part_read::ok;
}

// Parts first .. first + count - 1 of a file of `size` bytes, hashed side by
// side: their MD4s in the lanes of one context, into part_hashes[first ..],
// and, when `blocks` is not empty, the SHA-1 of each part's AICH blocks into
// its blocks_per_part slots. Each step reads the same stretch of every part
// still open; a part that ends (the last one of the file may be shorter, or
// empty) is finished and the others go on. `buffer` holds read_size bytes
// per part.
part_read hash_group(int fd, std::uint64_t size, std::uint64_t first, std::size_t count,
                     std::vector<md4_hash>& part_hashes, std::vector<sha1_hash>& blocks, std::uint8_t* buffer,
                     int& read_errno) {
    md4_lanes lanes(count);
    std::uint64_t lengths[md4_lanes_max] = {};
    sha1_hash* part_blocks[md4_lanes_max] = {};
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t start = (first + i) * ed2k_part_size;
        lengths[i] = std::min(size - start, ed2k_part_size);
        if (!blocks.empty()) part_blocks[i] = &blocks[static_cast<std::size_t>((first + i) * blocks_per_part)];
    }
    // Empty without the AICH blocks.
    std::optional<aich_group_hasher> aich;
    if (!blocks.empty()) aich.emplace(count, lengths, part_blocks);
    std::uint64_t done = 0;
    const auto finish_ended = [&] {
        for (std::size_t i = 0; i < count; ++i) {
            if (!lanes.is_open(i) || lengths[i] != done) continue;
            lanes.finish_message(i, part_hashes[static_cast<std::size_t>(first + i)].data());
        }
    };
    finish_ended();
    const std::uint8_t* rows[md4_lanes_max] = {};
    for (;;) {
        std::uint64_t step = read_size;
        bool open = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (!lanes.is_open(i)) continue;
            open = true;
            step = std::min(step, lengths[i] - done);
        }
        if (!open) return part_read::ok;
        for (std::size_t i = 0; i < count; ++i) {
            rows[i] = nullptr;
            if (!lanes.is_open(i)) continue;
            std::uint8_t* row = buffer + i * read_size;
            const part_read read =
                read_fully(fd, (first + i) * ed2k_part_size + done, static_cast<std::size_t>(step), row, read_errno);
            if (read != part_read::ok) return read;
            rows[i] = row;
        }
        if (aich) aich->update(rows, done, step);
        lanes.update(rows, static_cast<std::size_t>(step));
        done += step;
        finish_ended();
    }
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
    // Parts are hashed in groups, one group per context and thread at a
    // time. Hashing the MD4s alone, a group fills the lanes of a pass, as a
    // pass costs the same whatever number of its lanes is used; with the
    // AICH blocks, whose SHA-1 is the larger share of the work, the groups
    // are made smaller so that every thread gets parts.
    const std::uint64_t width = md4_lanes_width(md4_lanes_best_path());
    const std::uint64_t threads_wanted = std::max(threads, 1u);
    const std::uint64_t per_group =
        with_aich ? std::clamp<std::uint64_t>((parts + threads_wanted - 1) / threads_wanted, 1, width) : width;
    const std::uint64_t groups = (parts + per_group - 1) / per_group;
    std::atomic<std::uint64_t> next{0};
    std::atomic<part_read> outcome{part_read::ok};
    std::atomic<int> failure{0};
    const auto work = [&] {
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(per_group) * read_size);
        for (std::uint64_t group = next++; group < groups && outcome == part_read::ok; group = next++) {
            const std::uint64_t first = group * per_group;
            const auto count = static_cast<std::size_t>(std::min(per_group, parts - first));
            int read_errno = 0;
            const part_read read =
                hash_group(file.fd, size, first, count, part_hashes, blocks, buffer.data(), read_errno);
            if (read != part_read::ok) {
                if (read == part_read::failed) failure = read_errno;
                outcome = read;
                return;
            }
        }
    };
    const auto count = static_cast<unsigned>(std::clamp<std::uint64_t>(threads, 1, groups));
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
